#pragma once
// The request layers of the HTTP application, and the rules the WebSocket server shares with them. The application
// calls each layer's hooks around the routes; order, outermost first: request logging, the Host rule, cache control,
// cross-origin handling, then the routes.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quelzo/adapters/http_server.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters {

// The host part of a Host header ("[::1]:5001" -> "::1", "10.0.0.5:5001" -> "10.0.0.5", "localhost" -> "localhost").
std::string host_name(std::string_view host_header);

// Which names a request may give in its Host header: an IP address, "localhost", this machine's name and its
// ".local" name. A browser names the site it loaded there, so a page under a foreign DNS name that resolves to this
// machine (DNS rebinding) is refused before it reads anything. Requests without Host (no browser) pass.
class HostPolicy {
 public:
  explicit HostPolicy(std::vector<std::string> machine_names);
  // localhost plus the host name this machine reports and its ".local" form.
  static HostPolicy for_this_machine();

  bool allows(std::string_view host_header) const;

 private:
  std::set<std::string> names_;  // lower case
};

// Which browser origins may use the API: the product's own pages only. Browsers attach an Origin header to every
// cross-origin request, to same-origin POSTs and to WebSocket handshakes; requests without one (curl, the launcher,
// tests) are not browser-driven and always pass.
class CorsPolicy {
 public:
  // `page_port`: the port of the backend's own pages, trusted under any IP address of this machine.
  explicit CorsPolicy(std::vector<std::string> allowed_origins, std::optional<int> page_port = std::nullopt);

  // "http://<host>:<port>" for each of localhost, 127.0.0.1 and the local-network address, on the backend's port
  // and, when given, on the front end's development server port.
  static CorsPolicy for_product(int http_port, std::optional<int> frontend_dev_port, const std::string& local_ip);

  bool is_allowed_origin(const std::string& origin) const;
  // For a request that carries `origin` and names `host_header`: an allowed origin, or a page of this backend
  // opened under an IP address or localhost (the Origin names the Host the request went to, or that host on the
  // backend's own port, for the WebSocket port). Same-origin under a DNS name is not trusted: that is what a
  // rebinding page looks like.
  bool allows_origin(std::string_view origin, std::string_view host_header) const;
  // True without an Origin header, else allows_origin.
  bool allows(const HttpRequest& req) const;

  // Answers a pre-flight (OPTIONS with Origin and Access-Control-Request-Method): 204 with the grant, or 403.
  // False when the request is no pre-flight.
  bool handle_preflight(const HttpRequest& req, HttpResponse& res) const;
  // Grants an allowed origin read access to the answer (origin echoed, credentials allowed).
  void add_headers(const HttpRequest& req, HttpResponse& res) const;

  const std::set<std::string>& allowed_origins() const { return origins_; }

 private:
  std::set<std::string> origins_;
  std::optional<int> page_port_;
};

// Which requests from other machines need this installation's pairing code: every state-changing one (POST, PUT,
// PATCH, DELETE), and with `reads_too` every request. Requests from this machine (a loopback address) never do.
// The code comes in the cookie PAIRING_COOKIE, the header PAIRING_HEADER or, on the page the QR code opens, the
// query parameter PAIRING_PARAM; that page gets the cookie, so that the browser sends it with every later request
// and WebSocket handshake to this machine.
inline constexpr const char* PAIRING_COOKIE = "quelzo_pairing";
inline constexpr const char* PAIRING_HEADER = "X-Quelzo-Pairing";
inline constexpr const char* PAIRING_PARAM = "pairing";
inline constexpr const char* PAIRING_REQUIRED =
    "This device is not paired: scan the QR code shown by Quelzo on the PC (Appareil non appairé : scannez le QR "
    "code affiché par Quelzo sur le PC)";

bool is_loopback_address(std::string_view address);

class PairingPolicy {
 public:
  // `code` gives the current code (it may be renewed while the server runs).
  PairingPolicy(std::function<std::string()> code, bool reads_too);

  bool allows(const HttpRequest& req) const;
  // For the WebSocket handshake, judged as a read: the peer's address and the request's Cookie and PAIRING_HEADER.
  bool allows_handshake(std::string_view remote_addr, std::string_view cookie, std::string_view header) const;
  // Sets the cookie on the answer to a request that brought the right code in its query.
  void remember(const HttpRequest& req, HttpResponse& res) const;

 private:
  bool holds_code(std::string_view cookie, std::string_view header, std::string_view query) const;

  std::function<std::string()> code_;
  bool reads_too_;
};

// Pages and "/" are never cached (a new front end shows at once); "/assets/" files carry content hashes in their
// names and are cached for a year. The rule looks only at the path.
class CacheControlMiddleware {
 public:
  static void apply(const HttpRequest& req, HttpResponse& res);
};

// A debug line for each request as it comes in (not for assets or "/video"), a warning for every answer of
// status 400 or more. The client's method and path are written through .
class RequestLoggingMiddleware {
 public:
  RequestLoggingMiddleware();
  void before(const HttpRequest& req) const;
  void after(const HttpRequest& req, const HttpResponse& res) const;
  static std::string client_ip(const HttpRequest& req);

 private:
  logging::Logger log_;
};

}  // namespace quelzo::adapters
