/*
 * Decides which HTTP requests and WebSocket handshakes are admitted, and which extra headers and
 * log lines their answers get. One check looks at the Host name, one at the browser's Origin, one
 * at a pairing code expected from other machines; each returns its verdict and leaves acting on it
 * to the caller, except the preflight, which is answered here. The Origin check relies on the same
 * Host parsing as the Host check. A pairing code that arrives in the query is turned into a
 * cookie, which the later checks then read.
 */
#include "quelzo/adapters/middleware.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>

#include "quelzo/application/remote_auth.hpp"

namespace quelzo::adapters {
namespace {

constexpr const char* ALLOWED_METHODS = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
constexpr const char* PREFLIGHT_MAX_AGE = "600";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a shorter text and
  // make substr throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

bool is_ip_literal_or_localhost(const std::string& host) { return host == "localhost" || is_ip_address(host); }

}  // namespace

// Drops the port and the IPv6 brackets: "[::1]:8000" gives "::1" and "localhost:8000" gives
// "localhost". A bracket that is never closed leaves the text as it is, which then parses as no
// address.
std::string host_name(std::string_view host_header) {
  if (starts_with(host_header, "[")) {
    const auto close = host_header.find(']');
    return std::string(close == std::string_view::npos ? host_header : host_header.substr(1, close - 1));
  }
  return std::string(host_header.substr(0, host_header.find(':')));
}

// --- HostPolicy ----------------------------------------------------------------------------------------------

HostPolicy::HostPolicy(std::vector<std::string> machine_names) {
  names_.insert("localhost");
  for (const auto& name : machine_names)
    if (!name.empty()) names_.insert(lower(name));
}

HostPolicy HostPolicy::for_this_machine() {
  char buffer[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the name even if it was
  // cut. On failure only localhost and IP literals remain allowed.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return HostPolicy({});
  const std::string name = lower(buffer);
  const std::string short_name = name.substr(0, name.find('.'));
  // A host called "Range.lan" yields "range.lan", "range.lan.local", "range" and "range.local".
  return HostPolicy({name, name + ".local", short_name, short_name + ".local"});
}

// A missing Host passes, and so does any IP literal, whether or not it belongs to this machine. A
// foreign domain name that resolves here is refused, because the browser sends that name as Host.
bool HostPolicy::allows(std::string_view host_header) const {
  if (host_header.empty()) return true;
  std::string name = lower(host_name(host_header));
  if (!name.empty() && name.back() == '.') name.pop_back();  // "localhost." is localhost
  return names_.count(name) > 0 || is_ip_address(name);
}

// --- CorsPolicy ----------------------------------------------------------------------------------------------

CorsPolicy::CorsPolicy(std::vector<std::string> allowed_origins, std::optional<int> page_port)
    : origins_(allowed_origins.begin(), allowed_origins.end()), page_port_(page_port) {}

// Each host is paired with each port that is given: ports 8000 and 5173 with local_ip "localhost"
// make four origins, a distinct local_ip makes six.
CorsPolicy CorsPolicy::for_product(int http_port, std::optional<int> frontend_dev_port, const std::string& local_ip) {
  std::vector<std::string> hosts{"localhost", "127.0.0.1"};
  if (!local_ip.empty() && local_ip != "localhost" && local_ip != "127.0.0.1") hosts.push_back(local_ip);
  std::vector<std::string> origins;
  for (const auto& host : hosts)
    for (const std::optional<int> port : {std::optional<int>(http_port), frontend_dev_port})
      if (port) origins.push_back("http://" + host + ":" + std::to_string(*port));
  return CorsPolicy(std::move(origins), http_port);
}

bool CorsPolicy::is_allowed_origin(const std::string& origin) const { return origins_.count(origin) > 0; }

bool CorsPolicy::allows_origin(std::string_view origin, std::string_view host_header) const {
  if (origins_.count(std::string(origin)) > 0) return true;
  const std::string host = host_name(host_header);
  if (host_header.empty() || !is_ip_literal_or_localhost(host)) return false;
  if (origin == "http://" + std::string(host_header)) return true;
  if (!page_port_) return false;
  // host_name removed the brackets an IPv6 origin carries, so they are put back before comparing.
  const std::string page_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return origin == "http://" + page_host + ":" + std::to_string(*page_port_);
}

bool CorsPolicy::allows(const HttpRequest& req) const {
  if (!req.has_header("Origin")) return true;
  return allows_origin(req.get_header_value("Origin"), req.get_header_value("Host"));
}

// True means the answer is complete, whether granted or refused; false leaves the response
// untouched for normal handling.
bool CorsPolicy::handle_preflight(const HttpRequest& req, HttpResponse& res) const {
  if (req.method != "OPTIONS" || !req.has_header("Origin") || !req.has_header("Access-Control-Request-Method"))
    return false;
  if (!allows(req)) {
    res.status = 403;
    res.set_content("Disallowed CORS origin", "text/plain");
    return true;
  }
  res.status = 204;
  add_headers(req, res);
  res.set_header("Access-Control-Allow-Methods", ALLOWED_METHODS);
  if (req.has_header("Access-Control-Request-Headers"))
    res.set_header("Access-Control-Allow-Headers", req.get_header_value("Access-Control-Request-Headers"));
  res.set_header("Access-Control-Max-Age", PREFLIGHT_MAX_AGE);
  return true;
}

void CorsPolicy::add_headers(const HttpRequest& req, HttpResponse& res) const {
  if (!req.has_header("Origin")) return;
  // Set before the verdict, so that a cache keeps refused and allowed origins' answers apart too.
  res.set_header("Vary", "Origin");
  if (!allows(req)) return;
  // The origin is echoed because browsers reject "*" on requests with credentials.
  res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
  res.set_header("Access-Control-Allow-Credentials", "true");
}

// --- PairingPolicy -------------------------------------------------------------------------------------------

bool is_loopback_address(std::string_view address) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return false;
  // An IPv4 client on a dual-stack socket appears as an IPv4-mapped IPv6 address, for which the
  // IPv6 loopback test is false, so the inner IPv4 address is tested.
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6()).is_loopback();
  return parsed.is_loopback();
}

namespace {

// The value of one cookie in a Cookie header, or empty.
std::string_view cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto end = header.find(';');
    std::string_view pair = header.substr(0, end);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The "=" right after the name keeps a longer cookie name with the same beginning from
    // matching. The result is a view into the header, which must outlive it.
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    // Without this exit, npos + 1 would wrap to 0 and the loop would never end.
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return {};
}

bool changes_state(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

PairingPolicy::PairingPolicy(std::function<std::string()> code, bool reads_too)
    : code_(std::move(code)), reads_too_(reads_too) {}

// One match among the three places is enough. The code is fetched on every call, so code_ must
// hold a callable; an empty code admits nobody.
bool PairingPolicy::holds_code(std::string_view cookie, std::string_view header, std::string_view query) const {
  const std::string code = code_();
  if (code.empty()) return false;
  for (const auto given : {cookie_value(cookie, PAIRING_COOKIE), header, query})
    if (!given.empty() && application::same_text(std::string(given), code)) return true;
  return false;
}

bool PairingPolicy::allows(const HttpRequest& req) const {
  // Loopback clients never need the code; others need it for state-changing methods, and for reads
  // only when reads_too_ is set.
  if (is_loopback_address(req.remote_addr)) return true;
  if (!reads_too_ && !changes_state(req.method)) return true;
  return holds_code(req.get_header_value("Cookie"), req.get_header_value(PAIRING_HEADER),
                    req.get_param_value(PAIRING_PARAM));
}

bool PairingPolicy::allows_handshake(std::string_view remote_addr, std::string_view cookie,
                                     std::string_view header) const {
  if (is_loopback_address(remote_addr) || !reads_too_) return true;
  return holds_code(cookie, header, {});
}

void PairingPolicy::remember(const HttpRequest& req, HttpResponse& res) const {
  // Only a query value that matched the code is written into the cookie. Cookies ignore ports, so
  // the browser also sends it with handshakes to another port of the same host.
  if (!req.has_param(PAIRING_PARAM) || !holds_code({}, {}, req.get_param_value(PAIRING_PARAM))) return;
  res.set_header("Set-Cookie", std::string(PAIRING_COOKIE) + "=" + req.get_param_value(PAIRING_PARAM) +
                                   "; Path=/; Max-Age=31536000; SameSite=Strict; HttpOnly");
}

// --- CacheControlMiddleware ------------------------------------------------------------------------------------

void CacheControlMiddleware::apply(const HttpRequest& req, HttpResponse& res) {
  if (ends_with(req.path, ".html") || req.path == "/") {
    res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
    res.set_header("Pragma", "no-cache");
    res.set_header("Expires", "0");
  } else if (starts_with(req.path, "/assets/")) {
    // Cached for a year without revalidation, so a changed asset needs a new file name to be seen.
    res.set_header("Cache-Control", "public, max-age=31536000, immutable");
  }
}

// --- RequestLoggingMiddleware ----------------------------------------------------------------------------------

RequestLoggingMiddleware::RequestLoggingMiddleware() : log_(logging::get_logger("adapters.http_api")) {}

std::string RequestLoggingMiddleware::client_ip(const HttpRequest& req) {
  return req.remote_addr.empty() ? "unknown" : req.remote_addr;
}

void RequestLoggingMiddleware::before(const HttpRequest& req) const {
  if (starts_with(req.path, "/assets/") || req.path == "/video") return;
  log_->debug("HTTP {} {} from {}", req.method, req.path, client_ip(req));
}

void RequestLoggingMiddleware::after(const HttpRequest& req, const HttpResponse& res) const {
  // Failures are logged for the paths that before() skips as well.
  if (res.status >= 400)
    log_->warn("HTTP {}: {} {} from {}", res.status, req.method, req.path, client_ip(req));
}

}  // namespace quelzo::adapters
