/*
 * Keeps the cloud sign-in of the active profile and obtains new credentials by password or through
 * a Google callback. Activating a profile stores its token and checks it with the backend; only a
 * successful check marks the profile connected and lets get_auth_headers return a header. The
 * login methods hand credentials to their caller and leave the active profile alone. mutex_ guards
 * active_ but is not held during requests, so a generation number shows a late answer that the
 * profile has changed.
 */
#include "quelzo/application/remote_auth.hpp"

#include <exception>
#include <random>
#include <stdexcept>

#include "quelzo/logging/logging.hpp"

namespace quelzo::application {

namespace {

logging::Logger log() {
  static const auto logger = logging::get_logger("application.remote_auth");
  return logger;
}

const char* const TIMEOUT_MESSAGE = "Délai d'attente dépassé";
const char* const NOT_CONFIGURED = "Backend non configuré";

// The first match wins when a key is repeated. A missing key looks the same as an empty value;
// has_key tells the two apart.
std::string first_value(const Params& params, const std::string& key) {
  for (const auto& [name, value] : params)
    if (name == key) return value;
  return {};
}

bool has_key(const Params& params, const std::string& key) {
  for (const auto& entry : params)
    if (entry.first == key) return true;
  return false;
}

// Headers and query are left for the callers to add where they need them.
CloudRequest get(const std::string& base, std::string path, milliseconds timeout) {
  return {.method = "GET", .base_url = base, .path = std::move(path), .timeout = timeout};
}

}  // namespace

// Goes through every byte even after a difference, so the time taken does not show where two texts
// of equal length part. A length mismatch returns at once.
bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

// Four draws of 32 bits make 128 bits, written as 32 hex digits.
std::string random_sign_in_text() {
  // One source per thread, as sharing a random_device between threads would need a lock.
  thread_local std::random_device source;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (int word = 0; word < 4; ++word) {
    const std::uint32_t bits = source();
    // Highest nibble first, with leading zeros kept: 0x0A2B3C4D adds "0a2b3c4d", so the length
    // never varies.
    for (int shift = 28; shift >= 0; shift -= 4) text += HEX[(bits >> shift) & 0xF];
  }
  return text;
}

// Works on the input one character at a time, so the ampersands it adds are not escaped again.
// Both kinds of quote are replaced, which makes the result fit for quoted attributes too.
std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string callback_success_page() {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Quelzo</title></head>"
         "<body style=\"font-family: sans-serif; text-align: center; padding: 50px; background: #1a1a2e; "
         "color: white;\">"
         "<h1 style=\"color: #4ade80;\">Compte lie avec succes!</h1>"
         "<p style=\"color: #94a3b8;\">Fermeture automatique...</p>"
         "<script>setTimeout(function() { window.close(); }, 1500);</script>"
         "</body></html>";
}

// The error text can come straight from the callback's query, so it is escaped before it enters
// the page.
std::string callback_error_page(const std::string& error) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Quelzo</title></head>"
         "<body style=\"font-family: sans-serif; text-align: center; padding: 50px;\">"
         "<h1 style=\"color: #e74c3c;\">Erreur de liaison</h1>"
         "<p>" +
         html_escape(error) + "</p></body></html>";
}

RemoteAuthManager::RemoteAuthManager(RemoteAuthPorts ports, RemoteAuthOptions options)
    : ports_(std::move(ports)), options_(std::move(options)) {
  log()->info("RemoteAuthManager initialized with backend_url: {}, oauth_url: {}", options_.backend_url,
              options_.oauth_url);
}

bool RemoteAuthManager::is_connected() const {
  std::lock_guard lock(mutex_);
  return active_.connected && active_.token.has_value();
}

std::optional<std::string> RemoteAuthManager::active_profile_id() const {
  std::lock_guard lock(mutex_);
  return active_.profile_id;
}

std::optional<std::string> RemoteAuthManager::active_email() const {
  std::lock_guard lock(mutex_);
  return active_.email;
}

std::optional<nlohmann::json> RemoteAuthManager::current_user() const {
  std::lock_guard lock(mutex_);
  return active_.current_user;
}

// is_cloud_link stays true for a profile with a token even when the last check failed; the email
// is filled in only while connected.
ConnectionStatus RemoteAuthManager::get_connection_status() const {
  std::lock_guard lock(mutex_);
  ConnectionStatus status{.is_connected = active_.connected, .is_cloud_link = active_.token.has_value()};
  if (active_.connected) status.email = active_.email;
  return status;
}

// A missing and an empty token both mean local mode, which returns a default status without any
// request. With a token, the call waits for the backend's answer and returns the result of
// validate.
ConnectionStatus RemoteAuthManager::activate_profile(const std::string& profile_id,
                                                     const std::optional<std::string>& cloud_refresh_token,
                                                     const std::optional<std::string>& cloud_email) {
  {
    std::lock_guard lock(mutex_);
    const bool has_token = cloud_refresh_token.has_value() && !cloud_refresh_token->empty();
    // Members not named here go back to their defaults, so the previous profile's user does not
    // carry over. The raised generation makes checks still under way for that profile void.
    active_ = {.profile_id = profile_id,
               .token = has_token ? cloud_refresh_token : std::nullopt,
               .email = cloud_email,
               .generation = active_.generation + 1};
    if (!has_token) {
      log()->info("Profile {} activated in local mode (no RizizOdad)", profile_id);
      return {};
    }
  }
  // Called after the lock is gone, because validate locks mutex_ itself.
  return validate();
}

void RemoteAuthManager::deactivate_profile() {
  {
    std::lock_guard lock(mutex_);
    // The generation goes on counting instead of starting again; a check begun earlier could
    // otherwise match a later profile's number.
    active_ = {.generation = active_.generation + 1};
  }
  log()->info("Profile deactivated");
}

ConnectionStatus RemoteAuthManager::retry_connection() { return validate(); }

// Copies the active state under the lock, sends the request without it, and stores the outcome
// through finish. A failed check clears the user but keeps the token, so retry_connection can try
// again. Without a token there is nothing to check and a default status is returned.
ConnectionStatus RemoteAuthManager::validate() {
  std::optional<std::string> token;
  std::optional<std::string> email;
  std::string profile_id;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    token = active_.token;
    email = active_.email;
    profile_id = active_.profile_id.value_or("");
    generation = active_.generation;
  }
  if (!token) return {};
  ConnectionStatus status{.is_connected = false, .is_cloud_link = true, .email = email};
  // Takes the user on success and nullopt on failure, and sets both fields under one lock so they
  // always agree. If the check began at generation 4 and another activation has made it 5, the
  // result is dropped.
  const auto finish = [&](std::optional<nlohmann::json> user) {
    std::lock_guard lock(mutex_);
    if (active_.generation != generation) return;  // another profile became active meanwhile
    active_.connected = user.has_value();
    active_.current_user = std::move(user);
  };
  if (!is_configured()) {
    status.error = NOT_CONFIGURED;
    finish(std::nullopt);
    return status;
  }

  auto request = get(options_.backend_url, "/api/users/me", options_.timeouts.token_check);
  request.headers = get_auth_headers_for_token(*token);
  const CloudReply reply = ports_.service->send(request);
  try {
    if (reply.ok()) {
      // json_object throws on anything but an object before finish is entered; the catch then
      // reports the error, and the finish at the end marks the profile disconnected.
      finish(reply.json_object());
      log()->info("RizizOdad validated for {}", email.value_or(""));
      status.is_connected = true;
      return status;
    }
    if (reply.failure == CloudFailure::BAD_STATUS && reply.status == 401) {
      log()->warn("RizizOdad expired or invalid for {}", email.value_or(""));
      status.error = "Session expirée - veuillez re-lier votre compte";
    } else if (reply.failure == CloudFailure::BAD_STATUS) {
      status.error = "Erreur serveur (" + std::to_string(reply.status) + ")";
    } else if (reply.failure == CloudFailure::TIMEOUT) {
      status.error = TIMEOUT_MESSAGE;
    } else if (reply.connection_failed()) {
      log()->info("No internet - profile {} in offline mode", profile_id);
      status.error = "Pas de connexion internet";
    } else {
      // Failures of any other kind join the exception path, so they are logged and reported like
      // an unreadable answer.
      throw std::runtime_error(reply.error);
    }
  } catch (const std::exception& e) {
    log()->error("Connection validation error: {}", e.what());
    status.error = std::string("Erreur: ") + e.what();
  }
  finish(std::nullopt);
  return status;
}

// Sends no authorization header and leaves active_ as it is; without a configured backend the
// answer is false and no request goes out.
bool RemoteAuthManager::can_reach_backend() {
  if (!is_configured()) return false;
  return ports_.service->send(get(options_.backend_url, "/api/health", options_.timeouts.health)).ok();
}

// Makes two requests: the first trades email and password for a token, the second uses that token
// to learn the user id. Both must succeed, as credentials without an id are refused here.
Outcome<CloudCredentials> RemoteAuthManager::login_with_password(const std::string& email,
                                                                 const std::string& password) {
  using Result = Outcome<CloudCredentials>;
  if (!is_configured()) return Result::refused(NOT_CONFIGURED);
  try {
    const CloudReply reply = ports_.service->send({.method = "POST",
                                                   .base_url = options_.backend_url,
                                                   .path = "/api/auth/jwt/login",
                                                   .form = Params{{"username", email}, {"password", password}},
                                                   .timeout = options_.timeouts.login});
    if (reply.ok()) {
      // A missing or empty token throws, which the outer catch turns into a refusal.
      const std::string token = required_text(reply.json_object(), "access_token");
      auto me = get(options_.backend_url, "/api/users/me", options_.timeouts.after_login);
      me.headers = get_auth_headers_for_token(token);
      const CloudReply user = ports_.service->send(me);
      // This inner try gives an unusable user answer the fixed message below instead of the
      // exception's text. The email returned is the one passed in, not one read from the answer.
      try {
        if (user.ok()) return CloudCredentials{required_text(user.json_object(), "id"), email, token};
      } catch (const std::exception&) {  // an answer without an id is no user
      }
      return Result::refused("Impossible de récupérer les infos utilisateur");
    }
    if (reply.failure == CloudFailure::BAD_STATUS && reply.status == 400) {
      if (reply.body.find("LOGIN_BAD_CREDENTIALS") != std::string::npos)
        return Result::refused("Email ou mot de passe incorrect");
      // The last argument turns parse exceptions off: a body that is not JSON gives a discarded
      // value, is_object is false, and the general message follows.
      const auto answer = nlohmann::json::parse(reply.body, nullptr, false);
      if (answer.is_object() && answer.contains("detail") && !answer["detail"].is_null())
        return Result::refused(answer["detail"].is_string() ? answer["detail"].get<std::string>()
                                                            : answer["detail"].dump());
      return Result::refused("Erreur de connexion");
    }
    if (reply.failure == CloudFailure::BAD_STATUS) return Result::refused("Erreur " + std::to_string(reply.status));
    if (reply.failure == CloudFailure::TIMEOUT) return Result::refused(TIMEOUT_MESSAGE);
    if (reply.connection_failed()) return Result::refused("Impossible de contacter le serveur");
    throw std::runtime_error(reply.error);
  } catch (const std::exception& e) {
    log()->error("Login error: {}", e.what());
    return Result::refused(std::string("Erreur: ") + e.what());
  }
}

// Asks the OAuth server for the address to open in the browser. A non-empty state travels with the
// request, and wait_for_google_callback needs the same text back in the callback.
Outcome<std::string> RemoteAuthManager::get_google_auth_url(int callback_port,
                                                            const std::optional<std::string>& callback_host,
                                                            const std::string& state) {
  using Result = Outcome<std::string>;
  if (options_.oauth_url.empty()) return Result::refused("OAuth non configuré");
  try {
    auto request = get(options_.oauth_url, "/api/auth/google/authorize-desktop", options_.timeouts.authorize);
    request.query = {{"callback_port", std::to_string(callback_port)}};
    if (callback_host) request.query.emplace_back("callback_host", *callback_host);
    if (!state.empty()) request.query.emplace_back("state", state);
    const CloudReply reply = ports_.service->send(request);
    // A bad status gets a fixed message, while other failures pass their own text through the
    // exception path.
    if (reply.failure == CloudFailure::BAD_STATUS)
      return Result::refused("Impossible d'obtenir l'URL d'autorisation Google");
    if (!reply.ok()) throw std::runtime_error(reply.error);
    const auto answer = reply.json_object();
    const auto url = answer.find("authorization_url");
    if (url == answer.end() || !url->is_string() || url->get_ref<const std::string&>().empty())
      return Result::refused("URL d'autorisation invalide");
    return url->get<std::string>();
  } catch (const std::exception& e) {
    log()->error("Error getting Google auth URL: {}", e.what());
    return Result::refused(std::string("Erreur: ") + e.what());
  }
}

// The listener passes incoming queries to answer, which notes a token or an error in the locals it
// captures; they are judged only after serve returns. An empty state refuses every callback, so
// callers must pass the one they used for the authorization URL.
Outcome<CloudCredentials> RemoteAuthManager::wait_for_google_callback(int callback_port, const std::string& state,
                                                                      const std::function<bool()>& abandoned) {
  using Result = Outcome<CloudCredentials>;
  try {
    std::string token;
    std::string email;
    std::string user_id;
    std::optional<std::string> error;
    log()->info("Waiting for OAuth callback on port {}...", callback_port);
    const auto answer = [&](const Params& query) {
      // A request that does not bring this sign-in's state back is someone else's: it changes nothing.
      if (state.empty() || !same_text(first_value(query, "state"), state))
        return CallbackAnswer{400, "text/html", callback_error_page(FOREIGN_CALLBACK_MESSAGE), false};
      if (!first_value(query, "token").empty()) {
        token = first_value(query, "token");
        email = first_value(query, "email");
        user_id = first_value(query, "user_id");
        return CallbackAnswer{200, "text/html", callback_success_page()};
      }
      // Tests for the key and not its value, since an error parameter that is empty still counts
      // as an error.
      if (has_key(query, "error")) {
        error = first_value(query, "error");
        return CallbackAnswer{400, "text/html", callback_error_page(*error)};
      }
      return CallbackAnswer{404, "", ""};
    };
    ports_.listener->serve(callback_port, options_.timeouts.callback_wait, answer, abandoned);
    // Judged before the token, so a noted error refuses the sign-in even if a token was noted too.
    if (error) return Result::refused("Erreur Google: " + *error);
    // Also the outcome when serve returns without any callback having matched.
    if (token.empty()) return Result::refused("Aucun token reçu");
    // The callback may come without a user id; the token is then used to ask for it. Unlike in
    // login_with_password, a failed lookup leaves the id empty and does not refuse the sign-in.
    if (user_id.empty() && !options_.oauth_url.empty()) {
      auto me = get(options_.oauth_url, "/api/users/me", options_.timeouts.after_login);
      me.headers = get_auth_headers_for_token(token);
      const CloudReply reply = ports_.service->send(me);
      try {
        if (reply.ok()) {
          const auto user = reply.json_object();
          user_id = required_text(user, "id");
          if (email.empty() && user.contains("email") && user["email"].is_string()) email = user["email"];
        }
      } catch (const std::exception&) {  // the account is linked without its id; the lookup is only a help
      }
    }
    return CloudCredentials{user_id, email, token};
  } catch (const std::exception& e) {
    log()->error("Google OAuth callback error: {}", e.what());
    return Result::refused(std::string("Erreur: ") + e.what());
  }
}

// One fresh state is made per attempt and given to both the URL request and the wait, which ties
// the callback to this sign-in. If no URL can be had, the refusal is passed on and no browser
// opens.
Outcome<CloudCredentials> RemoteAuthManager::login_with_google(int callback_port) {
  const std::string state = random_sign_in_text();
  const auto url = get_google_auth_url(callback_port, std::nullopt, state);
  if (!url) return Outcome<CloudCredentials>::refused(url.error());
  log()->info("Opening browser for Google authentication...");
  ports_.browser->open(*url);
  return wait_for_google_callback(callback_port, state);
}

// Empty until a check has succeeded, so a profile that is linked but offline sends no token.
RemoteAuthManager::Headers RemoteAuthManager::get_auth_headers() const {
  std::lock_guard lock(mutex_);
  if (!active_.connected || !active_.token) return {};
  return get_auth_headers_for_token(*active_.token);
}

RemoteAuthManager::Headers RemoteAuthManager::get_auth_headers_for_token(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

}  // namespace quelzo::application
