#include "quelzo/adapters/routes/auth_routes.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "quelzo/adapters/response_utils.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters::routes {
namespace {

using namespace std::chrono_literals;
using application::ConnectionStatus;
using application::CloudCredentials;
namespace asio = boost::asio;

Json status_object(const ConnectionStatus& s) {
  return {{"connected", s.is_connected}, {"has_cloud_link", s.is_cloud_link}, {"email", or_null(s.email)},
          {"error", or_null(s.error)}};
}

Json credentials_object(const CloudCredentials& c) {
  return {{"remote_user_id", c.remote_user_id}, {"email", c.email}, {"access_token", c.access_token}};
}

// The field's text when present and not empty.
// True when a TCP socket could be bound on every interface at the port, address reuse allowed.
bool port_free(int port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (ec) return false;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind({asio::ip::address_v4::any(), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

// Ends a callback listener that still waits on the port: it serves exactly one request, and one without a token ends
// its wait as a sign-in that received none.
void knock(int port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  if (ec) return;
  asio::write(socket, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")), ec);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  char buffer[512];
  while (!ec) socket.read_some(asio::buffer(buffer), ec);
}

// The outcome of the latest browser sign-in, read and written under one lock. Each start is a new generation: a
// listener of an earlier one still waiting is ended first, and its late outcome is not written.
class PendingSignIn {
 public:
  Json snapshot() const {
    std::lock_guard lock(mutex_);
    return {{"status", status_}, {"result", result_}};
  }

  // Ends the listener of an earlier sign-in that still waits, giving it up to `patience`.
  void stop_earlier(int port, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (listening_ && std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      knock(port);
      lock.lock();
      ended_.wait_for(lock, 200ms, [this] { return !listening_; });
    }
  }

  std::uint64_t start() {
    std::lock_guard lock(mutex_);
    status_ = "pending";
    result_ = nullptr;
    listening_ = true;
    return ++generation_;
  }

  void finish(std::uint64_t generation, const application::Outcome<CloudCredentials>& outcome) {
    std::lock_guard lock(mutex_);
    if (generation == generation_) {
      listening_ = false;
      status_ = outcome ? "success" : "error";
      result_ = outcome ? credentials_object(*outcome) : Json(outcome.error().empty() ? "Erreur" : outcome.error());
    }
    ended_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::uint64_t generation_ = 0;
  std::string status_ = "idle";
  Json result_ = nullptr;
  bool listening_ = false;  // the newest generation's listener still waits
};

}  // namespace

void setup_auth_routes(Router& router, application::RemoteAuthManager& auth, application::ProfileStore& profiles,
                       AuthRouteOptions options) {
  auto log = logging::get_logger("adapters.routes.auth_routes");
  application::RemoteAuthManager* manager = &auth;
  application::ProfileStore* store = &profiles;
  auto pending = std::make_shared<PendingSignIn>();

  router.get("/api/auth/status").handle([manager](const RouteRequest&) {
    Json answer = status_object(manager->get_connection_status());
    answer["active_profile_id"] = or_null(manager->active_profile_id());
    answer["backend_configured"] = manager->is_configured();
    return answer;
  });

  router.post("/api/profile/activate")
      .body(Body::object()
                .field(Param::text("profile_id").optional())
                .field(Param::text("cloud_refresh_token").optional())
                .field(Param::text("cloud_email").optional()))
      .handle([manager, store, log](const RouteRequest& req) {
        const auto profile_id = given_text(req.body, "profile_id");
        if (!profile_id) return error_response("profile_id is required");
        auto token = given_text(req.body, "cloud_refresh_token");
        auto email = given_text(req.body, "cloud_email");
        // Clients never receive the stored token, so without one in the body the profile's own is used.
        if (!token) {
          if (const auto profile = store->get(*profile_id)) {
            token = profile->cloud_refresh_token;
            if (!email) email = profile->cloud_email;
          }
        }
        const auto status = manager->activate_profile(*profile_id, token, email);
        log->info("Profile {} activated: connected={}", *profile_id, status.is_connected);
        return status_object(status);
      });

  router.post("/api/profile/deactivate").handle([manager](const RouteRequest&) {
    manager->deactivate_profile();
    return success_response("Profile deactivated");
  });

  router.post("/api/profile/retry-connection").handle([manager](const RouteRequest&) {
    return status_object(manager->retry_connection());
  });

  router.post("/api/rizizodad/login")
      .body(Body::object().field(Param::text("email").optional()).field(Param::text("password").optional()))
      .handle([manager](const RouteRequest& req) {
        const auto email = given_text(req.body, "email");
        const auto password = given_text(req.body, "password");
        if (!email || !password) return Json{{"success", false}, {"message", "Email et mot de passe requis"}};
        const auto login = manager->login_with_password(*email, *password);
        if (!login)
          return Json{{"success", false}, {"message", login.error().empty() ? "Erreur" : login.error()}};
        return Json{{"success", true}, {"message", "Connexion réussie"}, {"credentials", credentials_object(*login)}};
      });

  router.get("/api/rizizodad/google").handle([manager, pending, options](const RouteRequest&) {
    if (!manager->is_configured()) return Json{{"success", false}, {"message", "Backend non configuré"}};
    pending->stop_earlier(options.callback_port, 2s);
    if (!port_free(options.callback_port)) std::this_thread::sleep_for(1s);
    const auto url = manager->get_google_auth_url(options.callback_port, options.local_ip);
    if (!url) return Json{{"success", false}, {"message", url.error()}};
    const std::uint64_t generation = pending->start();
    // Detached: a sign-in still waiting must not keep the process alive; the pending result outlives the routes.
    std::thread([manager, pending, generation, port = options.callback_port] {
      const auto outcome = manager->wait_for_google_callback(port);
      pending->finish(generation, outcome);
    }).detach();
    return Json{{"success", true}, {"auth_url", *url}, {"message", "Ouvrez le lien pour vous connecter"}};
  });

  router.get("/api/rizizodad/google/status").handle([pending](const RouteRequest&) { return pending->snapshot(); });
}

}  // namespace quelzo::adapters::routes
