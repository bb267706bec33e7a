#include "quelzo/adapters/middleware.hpp"

#include <algorithm>
#include <cctype>

namespace quelzo::adapters {
namespace {

constexpr const char* ALLOWED_METHODS = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
constexpr const char* PREFLIGHT_MAX_AGE = "600";

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The host part of a Host header ("[::1]:5001", "10.0.0.5:5001", "localhost").
std::string host_name(const std::string& host_header) {
  if (starts_with(host_header, "[")) {
    const auto close = host_header.find(']');
    return close == std::string::npos ? host_header : host_header.substr(1, close - 1);
  }
  return host_header.substr(0, host_header.find(':'));
}

bool is_ip_literal_or_localhost(const std::string& host) {
  if (host == "localhost") return true;
  if (host.find(':') != std::string::npos) return true;  // IPv6 literal
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](unsigned char c) { return std::isdigit(c) || c == '.'; });
}

}  // namespace

// --- CorsPolicy ----------------------------------------------------------------------------------------------

CorsPolicy::CorsPolicy(std::vector<std::string> allowed_origins)
    : origins_(allowed_origins.begin(), allowed_origins.end()) {}

CorsPolicy CorsPolicy::for_product(int http_port, int frontend_dev_port, const std::string& local_ip) {
  std::vector<std::string> hosts{"localhost", "127.0.0.1"};
  if (!local_ip.empty() && local_ip != "localhost" && local_ip != "127.0.0.1") hosts.push_back(local_ip);
  std::vector<std::string> origins;
  for (const auto& host : hosts)
    for (int port : {http_port, frontend_dev_port}) origins.push_back("http://" + host + ":" + std::to_string(port));
  return CorsPolicy(std::move(origins));
}

bool CorsPolicy::is_allowed_origin(const std::string& origin) const { return origins_.count(origin) > 0; }

bool CorsPolicy::allows(const httplib::Request& req) const {
  if (!req.has_header("Origin")) return true;
  const std::string origin = req.get_header_value("Origin");
  if (is_allowed_origin(origin)) return true;
  const std::string host = req.get_header_value("Host");
  return !host.empty() && origin == "http://" + host && is_ip_literal_or_localhost(host_name(host));
}

bool CorsPolicy::handle_preflight(const httplib::Request& req, httplib::Response& res) const {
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

void CorsPolicy::add_headers(const httplib::Request& req, httplib::Response& res) const {
  if (!req.has_header("Origin")) return;
  res.set_header("Vary", "Origin");
  if (!allows(req)) return;
  res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
  res.set_header("Access-Control-Allow-Credentials", "true");
}

// --- CacheControlMiddleware ------------------------------------------------------------------------------------

void CacheControlMiddleware::apply(const httplib::Request& req, httplib::Response& res) {
  if (ends_with(req.path, ".html") || req.path == "/") {
    res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
    res.set_header("Pragma", "no-cache");
    res.set_header("Expires", "0");
  } else if (starts_with(req.path, "/assets/")) {
    res.set_header("Cache-Control", "public, max-age=31536000, immutable");
  }
}

// --- RequestLoggingMiddleware ----------------------------------------------------------------------------------

RequestLoggingMiddleware::RequestLoggingMiddleware() : log_(logging::get_logger("adapters.http_api")) {}

std::string RequestLoggingMiddleware::client_ip(const httplib::Request& req) {
  return req.remote_addr.empty() ? "unknown" : req.remote_addr;
}

void RequestLoggingMiddleware::before(const httplib::Request& req) const {
  if (starts_with(req.path, "/assets/") || req.path == "/video") return;
  log_->debug("HTTP {} {} from {}", req.method, req.path, client_ip(req));
}

void RequestLoggingMiddleware::after(const httplib::Request& req, const httplib::Response& res) const {
  if (res.status >= 400) log_->warn("HTTP {}: {} {} from {}", res.status, req.method, req.path, client_ip(req));
}

}  // namespace quelzo::adapters
