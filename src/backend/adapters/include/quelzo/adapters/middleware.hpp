#pragma once
// The request layers of the HTTP application. cpp-httplib has no layer chain, so each layer is a pair of hooks
// that the application calls from its pre-routing hook (before the routes), its post-routing hook (before the
// answer's headers go out) and its logger (after the answer was written). Order, outermost first: request logging,
// cache control, cross-origin handling, then the routes.
#include <set>
#include <string>
#include <vector>

#include <httplib.h>

#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters {

// Which browser origins may use the API: the product's own pages only. Browsers attach an Origin header to every
// cross-origin request and to same-origin POSTs; requests without one (curl, the launcher, tests) are not
// browser-driven and always pass.
class CorsPolicy {
 public:
  explicit CorsPolicy(std::vector<std::string> allowed_origins);

  // "http://<host>:<port>" for each of localhost, 127.0.0.1 and the local-network address, on the backend's port
  // and on the front end's development server port.
  static CorsPolicy for_product(int http_port, int frontend_dev_port, const std::string& local_ip);

  bool is_allowed_origin(const std::string& origin) const;
  // True without an Origin header, for an allowed origin, and for a page served by this backend under an IP
  // address or localhost (same origin: the Origin names the Host the request went to). Same-origin under a DNS
  // name is not trusted: that is what a rebinding page looks like.
  bool allows(const httplib::Request& req) const;

  // Answers a pre-flight (OPTIONS with Origin and Access-Control-Request-Method): 204 with the grant, or 403.
  // False when the request is no pre-flight.
  bool handle_preflight(const httplib::Request& req, httplib::Response& res) const;
  // Grants an allowed origin read access to the answer (origin echoed, credentials allowed).
  void add_headers(const httplib::Request& req, httplib::Response& res) const;

  const std::set<std::string>& allowed_origins() const { return origins_; }

 private:
  std::set<std::string> origins_;
};

// Pages and "/" are never cached (a new front end shows at once); "/assets/" files carry content hashes in their
// names and are cached for a year. The rule looks only at the path.
class CacheControlMiddleware {
 public:
  static void apply(const httplib::Request& req, httplib::Response& res);
};

// A debug line for each request as it comes in (not for assets or "/video"), a warning for every answer of
// status 400 or more.
class RequestLoggingMiddleware {
 public:
  RequestLoggingMiddleware();
  void before(const httplib::Request& req) const;
  void after(const httplib::Request& req, const httplib::Response& res) const;
  static std::string client_ip(const httplib::Request& req);

 private:
  logging::Logger log_;
};

}  // namespace quelzo::adapters
