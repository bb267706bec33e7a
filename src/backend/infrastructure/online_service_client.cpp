#include "quelzo/infrastructure/online_service_client.hpp"

#include <httplib.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "quelzo/logging/logging.hpp"

extern char** environ;

namespace quelzo::infrastructure {
using application::CloudFailure;
using application::CloudReply;
using application::CloudRequest;
using application::encode_path_segment;
using application::Params;
using Clock = std::chrono::steady_clock;

namespace {

logging::Logger log() {
  static const auto logger = logging::get_logger("infrastructure.online_service");
  return logger;
}

struct BaseUrl {
  std::string origin;  // scheme://host[:port]
  std::string host;
  std::string prefix;  // the base's own path, without a trailing '/'
};

std::optional<BaseUrl> split_base(const std::string& base) {
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  const std::string scheme = base.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const auto path_start = base.find('/', scheme_end + 3);
  BaseUrl url;
  url.origin = base.substr(0, path_start);
  url.prefix = path_start == std::string::npos ? "" : base.substr(path_start);
  while (!url.prefix.empty() && url.prefix.back() == '/') url.prefix.pop_back();
  std::string authority = url.origin.substr(scheme_end + 3);
  if (authority.starts_with('[')) {
    url.host = authority.substr(1, authority.find(']') - 1);
  } else {
    url.host = authority.substr(0, authority.find(':'));
  }
  if (url.host.empty()) return std::nullopt;
  return url;
}

std::string encode_params(const Params& params) {
  std::string text;
  for (const auto& [name, value] : params) {
    if (!text.empty()) text += '&';
    text += encode_path_segment(name) + "=" + encode_path_segment(value);
  }
  return text;
}

bool resolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  return error == 0;
}

CloudReply transport_failure(httplib::Error error, const BaseUrl& url, std::chrono::milliseconds timeout,
                             Clock::duration elapsed) {
  const std::string limit = std::to_string(timeout.count()) + " ms";
  // The client reports a read that timed out as a read error: the time spent tells the two apart.
  if (error == httplib::Error::ConnectionTimeout ||
      ((error == httplib::Error::Read || error == httplib::Error::Write) && elapsed >= timeout))
    return {.failure = CloudFailure::TIMEOUT, .error = "no answer from " + url.host + " within " + limit};
  if (error == httplib::Error::Connection) {
    if (!resolves(url.host))
      return {.failure = CloudFailure::NAME_RESOLUTION, .error = "cannot resolve host " + url.host};
    return {.failure = CloudFailure::CONNECTION_REFUSED, .error = "cannot connect to " + url.origin};
  }
  if (error == httplib::Error::Read)
    return {.failure = CloudFailure::OTHER, .error = "connection closed by " + url.host};
  return {.failure = CloudFailure::OTHER, .error = "request to " + url.host + " failed: " + httplib::to_string(error)};
}

}  // namespace

CloudReply HttpOnlineService::send(const CloudRequest& request) {
  const auto url = split_base(request.base_url);
  if (!url) return {.failure = CloudFailure::OTHER, .error = "invalid service URL"};
  httplib::Client client(url->origin);
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(request.timeout);
  client.set_read_timeout(request.timeout);
  client.set_write_timeout(request.timeout);

  httplib::Headers headers(request.headers.begin(), request.headers.end());
  std::string target = url->prefix + request.path;
  if (!request.query.empty()) target += "?" + encode_params(request.query);

  const auto start = Clock::now();
  httplib::Result result = [&] {
    if (request.method == "GET") return client.Get(target, headers);
    if (request.json) return client.Post(target, headers, request.json->dump(), "application/json");
    if (request.form)
      return client.Post(target, headers, encode_params(*request.form), "application/x-www-form-urlencoded");
    return client.Post(target, headers, std::string(), "application/json");
  }();
  const auto elapsed = Clock::now() - start;

  // The path only: no header, query or body is logged, as they may hold tokens or passwords.
  const std::string call = request.method + " " + request.base_url + request.path;
  if (!result) {
    CloudReply reply = transport_failure(result.error(), *url, request.timeout, elapsed);
    log()->debug("{} failed: {}", call, reply.error);
    return reply;
  }
  log()->debug("{} -> {}", call, result->status);
  const bool success = result->status >= 200 && result->status < 300;
  return {.failure = success ? CloudFailure::NONE : CloudFailure::BAD_STATUS,
          .status = result->status,
          .body = result->body};
}

bool HttpCallbackListener::serve_one(int port, std::chrono::milliseconds wait,
                                     const std::function<application::CallbackAnswer(const Params&)>& answer) {
  httplib::Server server;
  // Address reuse only: a second listener on the same port must fail, not share it.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.set_keep_alive_max_count(1);
  std::mutex mutex;
  std::condition_variable served_cv;
  bool served = false;
  const auto handle = [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    if (served) {  // only the first request counts; one racing it gets nothing
      response.status = 404;
      return;
    }
    const auto reply = answer(Params(request.params.begin(), request.params.end()));
    response.status = reply.status;
    if (!reply.content_type.empty()) response.set_content(reply.body, reply.content_type);
    served = true;
    served_cv.notify_all();
  };
  server.Get(".*", handle);
  server.Post(".*", handle);
  if (!server.bind_to_port("0.0.0.0", port)) throw std::runtime_error("cannot listen on port " + std::to_string(port));
  std::atomic<bool> ended{false};
  std::thread thread([&] {
    server.listen_after_bind();
    ended = true;
  });
  // stop() before the loop runs would be lost.
  while (!server.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool got_request = false;
  {
    std::unique_lock lock(mutex);
    got_request = served_cv.wait_for(lock, wait, [&] { return served; });
  }
  server.stop();
  thread.join();
  return got_request;
}

void XdgBrowserOpener::open(const std::string& url) {
  // The address comes from the service: only web addresses, never something xdg-open could read as an option.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    log()->warn("Not opening a browser for an address that is not http(s)");
    return;
  }
  std::string opener;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (opener.empty() && !dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / "xdg-open";
    if (::access(candidate.c_str(), X_OK) == 0) opener = candidate.string();
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  if (opener.empty()) {
    log()->warn("No xdg-open found; open this address in a browser: {}", url);
    return;
  }
  std::string arg0 = "xdg-open";
  std::string arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, opener.c_str(), nullptr, nullptr, argv, environ) != 0) {
    log()->warn("Could not start xdg-open; open this address in a browser: {}", url);
    return;
  }
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace quelzo::infrastructure
