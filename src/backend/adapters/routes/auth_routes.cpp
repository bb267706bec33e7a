#include "quelzo/adapters/routes/auth_routes.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quelzo/adapters/response_utils.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::adapters::routes {
namespace {

using namespace std::chrono_literals;
using application::ConnectionStatus;
using application::CloudCredentials;
namespace asio = boost::asio;

// A finished sign-in's result is kept this long for its owner.
constexpr std::chrono::minutes SIGN_IN_RESULT_LIFETIME{5};

Json status_object(const ConnectionStatus& s) {
  return {{"connected", s.is_connected}, {"has_cloud_link", s.is_cloud_link}, {"email", or_null(s.email)},
          {"error", or_null(s.error)}};
}

Json credentials_object(const CloudCredentials& c) {
  return {{"remote_user_id", c.remote_user_id}, {"email", c.email}, {"access_token", c.access_token}};
}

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

// The latest browser sign-in, read and written under one lock. Each start is a new generation: the listener of an
// earlier one sees itself abandoned and ends, and its late outcome is not written. The credentials go only to the
// client that started the sign-in (it holds the sign-in's id), once, and are forgotten SIGN_IN_RESULT_LIFETIME
// after the end in any case.
class PendingSignIn {
 public:
  struct Ticket {
    std::uint64_t generation;
    std::string id;
    std::string state;
  };

  // Ownerless clients see the status and the e-mail of a success only.
  Json snapshot(const std::string& sign_in_id) {
    std::lock_guard lock(mutex_);
    const bool ended = status_ == "success" || status_ == "error";
    if (ended && std::chrono::steady_clock::now() - ended_at_ > SIGN_IN_RESULT_LIFETIME) forget();
    if (!id_.empty() && application::same_text(sign_in_id, id_)) {
      Json answer = {{"status", status_}, {"result", result_}};
      if (ended) forget();
      return answer;
    }
    Json result = nullptr;
    if (status_ == "success") result = {{"email", result_["email"]}};
    return {{"status", status_}, {"result", result}};
  }

  // Abandons an earlier sign-in and waits up to `patience` for its listener to have closed the port.
  void abandon_earlier(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    ++generation_;
    listeners_ended_.wait_for(lock, patience, [this] { return listeners_ == 0; });
  }

  Ticket start() {
    std::lock_guard lock(mutex_);
    status_ = "pending";
    result_ = nullptr;
    id_ = application::random_sign_in_text();
    ++listeners_;
    return {++generation_, id_, application::random_sign_in_text()};
  }

  bool abandoned(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return generation != generation_;
  }

  void finish(std::uint64_t generation, const application::Outcome<CloudCredentials>& outcome) {
    std::lock_guard lock(mutex_);
    --listeners_;
    listeners_ended_.notify_all();
    if (generation != generation_) return;
    status_ = outcome ? "success" : "error";
    result_ = outcome ? credentials_object(*outcome) : Json(outcome.error().empty() ? "Erreur" : outcome.error());
    ended_at_ = std::chrono::steady_clock::now();
  }

 private:
  void forget() {
    status_ = "idle";
    result_ = nullptr;
    id_.clear();
  }

  mutable std::mutex mutex_;
  std::condition_variable listeners_ended_;
  std::uint64_t generation_ = 0;
  std::size_t listeners_ = 0;  // callback listeners still open, of any generation
  std::string status_ = "idle";
  Json result_ = nullptr;
  std::string id_;  // of the latest sign-in while its result is kept
  std::chrono::steady_clock::time_point ended_at_;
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
      .handle_in_background([manager, store, log](const RouteRequest& req) {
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

  router.post("/api/profile/retry-connection").handle_in_background([manager](const RouteRequest&) {
    return status_object(manager->retry_connection());
  });

  router.post("/api/rizizodad/login")
      .body(Body::object().field(Param::text("email").optional()).field(Param::text("password").optional()))
      .handle_in_background([manager](const RouteRequest& req) {
        const auto email = given_text(req.body, "email");
        const auto password = given_text(req.body, "password");
        if (!email || !password) return Json{{"success", false}, {"message", "Email et mot de passe requis"}};
        const auto login = manager->login_with_password(*email, *password);
        if (!login)
          return Json{{"success", false}, {"message", login.error().empty() ? "Erreur" : login.error()}};
        return Json{{"success", true}, {"message", "Connexion réussie"}, {"credentials", credentials_object(*login)}};
      });

  router.get("/api/rizizodad/google").handle_in_background([manager, pending, options](const RouteRequest&) {
    if (!manager->is_configured()) return Json{{"success", false}, {"message", "Backend non configuré"}};
    pending->abandon_earlier(2s);
    if (!port_free(options.callback_port)) std::this_thread::sleep_for(1s);
    const auto ticket = pending->start();
    const auto url = manager->get_google_auth_url(options.callback_port, options.local_ip, ticket.state);
    if (!url) {
      pending->finish(ticket.generation, application::Outcome<CloudCredentials>::refused(url.error()));
      return Json{{"success", false}, {"message", url.error()}};
    }
    // Detached: a sign-in still waiting must not keep the process alive; the pending result outlives the routes.
    std::thread([manager, pending, ticket, port = options.callback_port] {
      const auto outcome = manager->wait_for_google_callback(port, ticket.state,
                                                             [&] { return pending->abandoned(ticket.generation); });
      pending->finish(ticket.generation, outcome);
    }).detach();
    return Json{{"success", true},
                {"auth_url", *url},
                {"message", "Ouvrez le lien pour vous connecter"},
                {"sign_in_id", ticket.id}};
  });

  router.get("/api/rizizodad/google/status")
      .query(Param::text("sign_in_id").fallback(""))
      .handle([pending](const RouteRequest& req) {
        return pending->snapshot(req.query["sign_in_id"].get<std::string>());
      });
}

}  // namespace quelzo::adapters::routes
