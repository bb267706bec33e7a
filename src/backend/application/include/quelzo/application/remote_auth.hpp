#pragma once
// Which profile is active for cloud calls, the check of its token, and the two ways of obtaining a token: e-mail
// and password, and browser sign-in through a one-request local callback listener. It stores nothing: credentials
// go back to the caller, which keeps them on a profile. No operation throws; failures are French messages.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "quelzo/application/online_service.hpp"
#include "quelzo/application/outcome.hpp"

namespace quelzo::application {

using std::chrono::milliseconds;

inline constexpr int OAUTH_CALLBACK_PORT = 9876;

struct CloudCredentials {
  std::string remote_user_id;
  std::string email;
  std::string access_token;

  friend bool operator==(const CloudCredentials&, const CloudCredentials&) = default;
};

struct ConnectionStatus {
  bool is_connected = false;   // validated with the cloud service
  bool is_cloud_link = false;  // the active profile has a token
  std::optional<std::string> email = std::nullopt;
  std::optional<std::string> error = std::nullopt;  // French, for the user

  friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// Each call's time-out and the longest wait for the sign-in callback; tests shorten them.
struct CloudTimeouts {
  milliseconds token_check{5'000};      // GET /api/users/me of the active profile or a shooter
  milliseconds after_login{10'000};     // GET /api/users/me after a password login, and on the sign-in base
  milliseconds login{10'000};           // POST /api/auth/jwt/login
  milliseconds health{3'000};           // GET /api/health
  milliseconds authorize{10'000};       // GET /api/auth/google/authorize-desktop
  milliseconds upload{10'000};          // each POST /api/training/...
  milliseconds proxy{10'000};           // challenges and leaderboards
  milliseconds callback_wait{120'000};  // the sign-in callback
};

// One answer of the callback listener.
struct CallbackAnswer {
  int status = 404;
  std::string content_type;  // empty: no body
  std::string body;
  bool ends_wait = true;  // false: the request did not belong to the sign-in, which goes on waiting
};

// Serves HTTP requests on every interface at the port (address reuse allowed, no access log), answering each with
// answer(query of the request), until an answer ends the wait, the wait passes or `abandoned` (when given) turns
// true; true when an answer ended it. Throws std::runtime_error when the port cannot be opened.
class CallbackListener {
 public:
  virtual ~CallbackListener() = default;
  virtual bool serve(int port, milliseconds wait, const std::function<CallbackAnswer(const Params&)>& answer,
                     const std::function<bool()>& abandoned) = 0;
};

// Opens a URL in the system's browser, without waiting for it; never throws.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual void open(const std::string& url) = 0;
};

struct RemoteAuthPorts {
  std::shared_ptr<OnlineService> service;
  std::shared_ptr<CallbackListener> listener;
  std::shared_ptr<BrowserOpener> browser;
};

struct RemoteAuthOptions {
  std::string backend_url;  // the API base; empty: not configured
  std::string oauth_url;    // the sign-in base; empty: browser sign-in not configured
  CloudTimeouts timeouts = {};
};

// The refusal of a callback that does not bring the sign-in's state back.
inline constexpr const char* FOREIGN_CALLBACK_MESSAGE = "Cette demande de connexion est inconnue ou terminée";
// Random text for a sign-in's state and id: 128 bits from the system's source, in hexadecimal.
std::string random_sign_in_text();
// Whether two secrets are equal, in a time that does not tell where they differ.
bool same_text(const std::string& a, const std::string& b);

// The two pages of the sign-in callback.
std::string callback_success_page();
std::string callback_error_page(const std::string& error);
// &, <, >, " and ' as entities.
std::string html_escape(const std::string& text);

class RemoteAuthManager {
 public:
  using Headers = std::map<std::string, std::string>;

  RemoteAuthManager(RemoteAuthPorts ports, RemoteAuthOptions options);

  const std::string& backend_url() const { return options_.backend_url; }
  const std::string& oauth_url() const { return options_.oauth_url; }
  const CloudTimeouts& timeouts() const { return options_.timeouts; }
  bool is_configured() const { return !options_.backend_url.empty(); }
  bool is_connected() const;
  std::optional<std::string> active_profile_id() const;
  std::optional<std::string> active_email() const;
  std::optional<nlohmann::json> current_user() const;

  ConnectionStatus get_connection_status() const;
  ConnectionStatus activate_profile(const std::string& profile_id,
                                    const std::optional<std::string>& cloud_refresh_token,
                                    const std::optional<std::string>& cloud_email);
  void deactivate_profile();
  ConnectionStatus retry_connection();
  bool can_reach_backend();

  // Does not change the active profile. The password is neither logged nor kept.
  Outcome<CloudCredentials> login_with_password(const std::string& email, const std::string& password);
  // `state` goes to the service, which hands it back in the callback; empty: none is sent.
  Outcome<std::string> get_google_auth_url(int callback_port = OAUTH_CALLBACK_PORT,
                                           const std::optional<std::string>& callback_host = std::nullopt,
                                           const std::string& state = "");
  // Blocks its own thread only; touches none of the active-profile fields. Only a callback that brings `state`
  // back counts: any other is answered with the error page and the wait goes on. `abandoned` ends the wait early
  // (the sign-in was given up), as "Aucun token reçu".
  Outcome<CloudCredentials> wait_for_google_callback(int callback_port, const std::string& state,
                                                     const std::function<bool()>& abandoned = {});
  Outcome<CloudCredentials> login_with_google(int callback_port = OAUTH_CALLBACK_PORT);

  // "Bearer <token>" while connected, else empty.
  Headers get_auth_headers() const;
  static Headers get_auth_headers_for_token(const std::string& token);

 private:
  // The active profile's fields; `generation` changes at every activation and deactivation, so that a validation
  // that ran without the lock writes its outcome only for the profile it checked.
  struct Active {
    std::optional<std::string> profile_id = std::nullopt;
    std::optional<std::string> token = std::nullopt;
    std::optional<std::string> email = std::nullopt;
    std::optional<nlohmann::json> current_user = std::nullopt;
    bool connected = false;
    std::uint64_t generation = 0;
  };

  ConnectionStatus validate();

  RemoteAuthPorts ports_;
  RemoteAuthOptions options_;
  mutable std::mutex mutex_;
  Active active_;
};

}  // namespace quelzo::application
