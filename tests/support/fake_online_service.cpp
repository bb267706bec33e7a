/*
 * Runs an HTTP server on its own thread that plays an online service from memory. The constructor
 * fills in account ids, registers the handlers, binds the port and only then starts the listening
 * thread. A GET or POST is reduced to a call key, recorded, offered to the injected faults, and
 * otherwise answered by a chain of branches on that key. Accounts, tokens, uploads, rules and
 * recorded requests are shared between the test's thread and the server's threads under one mutex,
 * which is not recursive. Uploads form a chain of session, match, round and shot, and the
 * leaderboard is computed from it on request.
 */
#include "support/fake_online_service.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <set>
#include <random>
#include <regex>
#include <stdexcept>

namespace quelzo::support {

namespace {

using Json = nlohmann::json;

// One known route. The call text is the key that injections, recorded requests and the dispatch
// branches compare, so it must be spelled the same in all of them.
struct Route {
  const char* method;
  std::regex pattern;  // over the path as sent, so that an encoded '/' stays inside its segment
  const char* call;
};

// Built once on first use. Dispatch reads entries 10 and 12 by index to capture path segments, so
// a new route belongs at the end, or those two indexes must move with it.
const std::vector<Route>& route_table() {
  static const std::vector<Route> routes = {
      {"GET", std::regex("/api/users/me"), "GET /api/users/me"},
      {"POST", std::regex("/api/auth/jwt/login"), "POST /api/auth/jwt/login"},
      {"GET", std::regex("/api/health"), "GET /api/health"},
      {"GET", std::regex("/api/auth/google/authorize-desktop"), "GET /api/auth/google/authorize-desktop"},
      {"GET", std::regex("/fake-google/authorize"), "GET /fake-google/authorize"},
      {"POST", std::regex("/api/training/sessions"), "POST /api/training/sessions"},
      {"POST", std::regex("/api/training/matches"), "POST /api/training/matches"},
      {"POST", std::regex("/api/training/rounds"), "POST /api/training/rounds"},
      {"POST", std::regex("/api/training/shots"), "POST /api/training/shots"},
      {"GET", std::regex("/api/challenges/today"), "GET /api/challenges/today"},
      {"GET", std::regex("/api/challenges/can-play/([^/]+)"), "GET /api/challenges/can-play/{game_type}"},
      {"POST", std::regex("/api/challenges/validate"), "POST /api/challenges/validate"},
      {"GET", std::regex("/api/leaderboards/([^/]+)/([^/]+)"), "GET /api/leaderboards/{game_type}/{period}"},
  };
  return routes;
}

// Turns "a%2Fb" into "a/b". A '%' without two hex digits after it is copied as it stands, and '+'
// stays a plus, since this is for path segments and not for form data.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Keeps letters, digits and "-_.~" and writes each other byte as two hex digits: '@' is 0x40 and
// becomes "%40". The byte is made unsigned first, because a negative char would give a wrong index
// into HEX.
std::string encode(const std::string& value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    }
  }
  return out;
}

void answer(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

// Gives two digits per byte, so 8 bytes make 16 characters. It has a mutex of its own because the
// constructor calls it without the service's mutex, while the handlers call it with that mutex
// held.
std::string random_hex(std::size_t bytes) {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  static constexpr char HEX[] = "0123456789abcdef";
  std::lock_guard lock(mutex);
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto byte = static_cast<unsigned>(engine() & 0xFF);
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0F];
  }
  return out;
}

// Without a '?' find gives npos, and substr then keeps the whole target.
std::string raw_path(const std::string& target) { return target.substr(0, target.find('?')); }

// The text is 20 characters long for a four-digit year, so it fits the buffer with its terminator.
std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

// Names are compared without regard to case, as HTTP header names are. When several match, the
// first in the multimap's order wins.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
  // A header that is absent therefore reads the same as one sent empty.
  return {};
}

// The pattern must match the whole path, and the path must come without its query. "GET" with
// "/api/leaderboards/a%2Fb/week" gives the leaderboard key, because the encoded slash does not
// split the segment; decoded first, it would have one segment too many.
std::string fake_call_of(const std::string& method, const std::string& path) {
  for (const auto& route : route_table())
    if (route.method == method && std::regex_match(path, route.pattern)) return route.call;
  return method + " " + path;
}

FakeOnlineService::FakeOnlineService(std::vector<FakeAccount> accounts, int port, const std::string& host)
    : host_(host), accounts_(std::move(accounts)) {
  // Ids are settled before the server's thread exists. The list does not change afterwards, which
  // is why handlers may hold pointers into it.
  for (auto& account : accounts_)
    if (account.id.empty()) account.id = "user-" + random_hex(8);
  if (!accounts_.empty()) google_email_ = accounts_.front().email;
  // Handlers are registered before listening starts, so the first connection already finds them.
  routes();
  // No keep-alive: each call of the desktop opens its own connection, and a stop never waits for an idle one.
  server_.set_keep_alive_max_count(1);
  // Binding happens on the caller's thread, so a failure is thrown from here before there is a
  // thread to join, and the port is known once construction ends.
  if (port == 0) {
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) throw std::runtime_error("the fake online service cannot listen");
  } else {
    if (!server_.bind_to_port(host_, port))
      throw std::runtime_error("the fake online service cannot listen on port " + std::to_string(port));
    port_ = port;
  }
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    // Lets the constructor's wait below end when listening returns at once; waiting on
    // is_running() alone could then go on forever.
    listen_ended_ = true;
  });
  while (!server_.is_running() && !listen_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: delayed handlers are woken first, then the server is told to stop, then the
// thread is joined. Without the wake-up the join would have to sit out the injected delays.
FakeOnlineService::~FakeOnlineService() {
  {
    // The flag is set under the mutex so that a handler between testing it and going to sleep
    // cannot miss the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_.stop();
  thread_.join();
}

std::string FakeOnlineService::url() const { return "http://" + host_ + ":" + std::to_string(port_); }

// Each call adds a new token and leaves the account's earlier ones valid. An email without an
// account throws.
std::string FakeOnlineService::issue_token(const std::string& email) {
  std::lock_guard lock(mutex_);
  for (const auto& account : accounts_) {
    if (account.email != email) continue;
    const std::string token = "tok-" + random_hex(16);
    tokens_[token] = account.id;
    return token;
  }
  throw std::invalid_argument("no fake account " + email);
}

void FakeOnlineService::revoke_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_.erase(token);
}

// The email is not checked here. One without an account makes the fake sign-in end in
// access_denied.
void FakeOnlineService::set_google_account(const std::string& email) {
  std::lock_guard lock(mutex_);
  google_email_ = email;
}

// Rules are tried in the order they were added, and each starts with its own count at zero.
void FakeOnlineService::inject(const std::string& call, FakeInjection injection, int nth) {
  std::lock_guard lock(mutex_);
  rules_.push_back({call, std::move(injection), nth});
}

void FakeOnlineService::clear_injections() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

std::vector<RecordedRequest> FakeOnlineService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Takes no lock itself, since requests() locks the mutex and returns a copy. Moving out of that
// copy leaves the recorded requests untouched.
std::vector<RecordedRequest> FakeOnlineService::requests(const std::string& call) const {
  std::vector<RecordedRequest> found;
  for (auto& request : requests())
    if (request.call == call) found.push_back(std::move(request));
  return found;
}

void FakeOnlineService::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Looks up with find, so a kind with no uploads gives an empty list and no entry is created.
std::vector<Json> FakeOnlineService::uploads(const std::string& kind) const {
  std::lock_guard lock(mutex_);
  const auto it = uploads_.find(kind);
  return it == uploads_.end() ? std::vector<Json>{} : it->second;
}

// The caller must hold the mutex. One counter serves all kinds, so a session followed by its match
// get "sessions-1" and "matches-2".
std::string FakeOnlineService::next_id(const std::string& kind) { return kind + "-" + std::to_string(++counter_); }

// The caller must hold the mutex. A missing header, another scheme and an unknown or revoked token
// all give nullopt.
std::optional<std::string> FakeOnlineService::account_of(const httplib::Request& request) const {
  const std::string header = request.get_header_value("Authorization");
  if (!header.starts_with("Bearer ")) return std::nullopt;
  const auto it = tokens_.find(header.substr(7));
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

// Records the request and applies the first injection that takes it; Handled when the injection answered.
httplib::Server::HandlerResponse FakeOnlineService::before(const httplib::Request& request,
                                                           httplib::Response& response) {
  const std::string call = fake_call_of(request.method, raw_path(request.target));
  // A unique_lock, because the delay below has to release it while it waits.
  std::unique_lock lock(mutex_);
  // Recorded before any fault is applied, so requests answered by an injection show up in
  // requests() too.
  requests_.push_back({call, request.method, request.target, request.path,
                       std::multimap<std::string, std::string>(request.params.begin(), request.params.end()),
                       std::multimap<std::string, std::string>(request.headers.begin(), request.headers.end()),
                       request.body});
  // A rule that lets a call pass still counts it. With a rule for the 2nd call followed by one for
  // every call, call 1 goes to the second rule, call 2 to the first, and call 3 to the second
  // again.
  for (auto& rule : rules_) {
    if (rule.call != call) continue;
    ++rule.seen;
    if (rule.nth != 0 && rule.seen != rule.nth) continue;
    // Copied because the delay gives up the mutex, and the rules may be cleared or grow meanwhile.
    const FakeInjection injection = rule.injection;
    switch (injection.fault) {
      case FakeFault::STATUS:
        response.status = injection.status;
        response.set_content(injection.body.empty() ? Json{{"detail", "injected"}}.dump() : injection.body,
                             "application/json");
        return httplib::Server::HandlerResponse::Handled;
      case FakeFault::DELAY:
        // Other requests proceed during the wait. The predicate covers spurious wake-ups and a
        // stop that came before the wait began.
        stopping_cv_.wait_for(lock, injection.delay, [&] { return stopping_; });
        // Dispatch then answers as usual; the rules after this one are not tried.
        return httplib::Server::HandlerResponse::Unhandled;
      case FakeFault::CLOSE:
        response.status = 200;
        // The headers promise 64 bytes and the provider fails before giving one, so the client
        // sees a body cut short.
        response.set_content_provider(64, "application/json",
                                      [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return httplib::Server::HandlerResponse::Handled;
      case FakeFault::MALFORMED_JSON:
        response.status = 200;
        response.set_content("{\"id\": ", "application/json");
        return httplib::Server::HandlerResponse::Handled;
      case FakeFault::MISSING_ID:
        answer(response, 200, {{"detail", "no id here"}});
        return httplib::Server::HandlerResponse::Handled;
    }
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void FakeOnlineService::routes() {
  const auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
    // Must come before the lock below, because before() takes the same mutex.
    if (before(request, response) == httplib::Server::HandlerResponse::Handled) return;
    const std::string path = raw_path(request.target);
    const std::string call = fake_call_of(request.method, path);
    // Held until the answer is complete, so requests are answered one at a time and an upload's
    // parent check and its insertion cannot be split by another request.
    std::lock_guard lock(mutex_);
    const auto me = account_of(request);
    const auto find_account = [&](const std::string& id) -> const FakeAccount* {
      for (const auto& account : accounts_)
        if (account.id == id) return &account;
      return nullptr;
    };

    // Health and the sign-in calls stand before the token check, since their callers have no token
    // yet.
    if (call == "GET /api/health") return answer(response, 200, {{"status", "ok"}});
    if (call == "POST /api/auth/jwt/login") {
      // The credentials arrive as form fields, which httplib puts among the request's parameters,
      // not as JSON.
      const std::string email = request.get_param_value("username");
      const std::string password = request.get_param_value("password");
      for (const auto& account : accounts_) {
        if (account.email != email || account.password != password) continue;
        const std::string token = "tok-" + random_hex(16);
        tokens_[token] = account.id;
        return answer(response, 200, {{"access_token", token}, {"token_type", "bearer"}});
      }
      return answer(response, 400, {{"detail", "LOGIN_BAD_CREDENTIALS"}});
    }
    if (call == "GET /api/auth/google/authorize-desktop") {
      // The sign-in page is a route of this same service. Parameters come back decoded from
      // httplib, so they are encoded again for the new URL.
      std::string url =
          this->url() + "/fake-google/authorize?callback_port=" + encode(request.get_param_value("callback_port"));
      if (request.has_param("callback_host"))
        url += "&callback_host=" + encode(request.get_param_value("callback_host"));
      if (request.has_param("state")) url += "&state=" + encode(request.get_param_value("state"));
      return answer(response, 200, {{"authorization_url", url}});
    }
    if (call == "GET /fake-google/authorize") {
      // The browser goes back to the desktop's listener, signed in as the Google account or refused.
      const std::string host =
          request.has_param("callback_host") ? request.get_param_value("callback_host") : "127.0.0.1";
      // Ends in '?', and the state brings its own trailing '&', so the outcome can be appended
      // either way: "?state=s&token=..." or "?token=...".
      std::string location = "http://" + host + ":" + request.get_param_value("callback_port") + "/callback?";
      // The desktop's state goes back with the outcome, as the real service does.
      if (request.has_param("state")) location += "state=" + encode(request.get_param_value("state")) + "&";
      const FakeAccount* account = nullptr;
      for (const auto& candidate : accounts_)
        if (candidate.email == google_email_) account = &candidate;
      // A request can force a refusal with a deny parameter, whatever its value.
      if (request.has_param("deny") || account == nullptr) {
        location += "error=access_denied";
      } else {
        const std::string token = "tok-" + random_hex(16);
        tokens_[token] = account->id;
        location += "token=" + token + "&email=" + encode(account->email) + "&user_id=" + encode(account->id);
      }
      response.set_redirect(location);
      return;
    }
    // Everything below needs a valid token. An unknown path without one therefore gets 401, not
    // 404.
    if (!me) return answer(response, 401, {{"detail", "Unauthorized"}});
    if (call == "GET /api/users/me") {
      // Tokens are only ever given ids taken from the account list, so this lookup finds its
      // account.
      const FakeAccount* account = find_account(*me);
      return answer(response, 200, {{"id", account->id}, {"email", account->email}, {"is_active", true}});
    }

    // Parsing without exceptions yields a discarded value for bad JSON, which is not an object and
    // so gets the 422 below. A GET may have an empty body, so only POST is checked.
    Json body = Json::parse(request.body, nullptr, false);
    if (request.method == "POST" && !body.is_object())
      return answer(response, 422, {{"detail", "body is not a JSON object"}});
    // Checks the required keys, then the parent, and only then stores, so a refused upload leaves
    // no row and uses up no id. The parent key must also be among the required keys, since the
    // parent check reads it from the body.
    const auto upload = [&](const std::string& kind, std::vector<std::string> keys, const char* parent_key,
                            const char* parent_kind) {
      for (const auto& key : keys)
        if (!body.contains(key)) return answer(response, 422, {{"detail", "missing " + key}});
      if (parent_key != nullptr) {
        const auto& parents = uploads_[parent_kind];
        const bool known =
            std::any_of(parents.begin(), parents.end(), [&](const Json& row) { return row["id"] == body[parent_key]; });
        if (!known) return answer(response, 404, {{"detail", std::string(parent_key) + " not found"}});
      }
      Json row = body;
      // Replaces any id the client sent. The row returned is the row stored, so the client can use
      // its id as the parent of the next upload.
      row["id"] = next_id(kind);
      uploads_[kind].push_back(row);
      // Only matches need a time, which the leaderboard reports as achieved_at.
      if (kind == "matches") uploaded_at_[row["id"].get<std::string>()] = utc_now();
      return answer(response, 201, row);
    };
    if (call == "POST /api/training/sessions") return upload("sessions", {"shooter_id"}, nullptr, nullptr);
    if (call == "POST /api/training/matches")
      return upload("matches", {"training_session_id", "game_type"}, "training_session_id", "sessions");
    if (call == "POST /api/training/rounds")
      return upload("rounds", {"match_id", "round_number"}, "match_id", "matches");
    if (call == "POST /api/training/shots")
      return upload("shots", {"round_id", "x", "y", "points"}, "round_id", "rounds");
    if (call == "GET /api/challenges/today")
      return answer(response, 200, {{"id", "challenge-today"}, {"game_type", "max_points_shots"}, {"nb_rounds", 1}});
    // The captures point into the path string, so it has to outlive them; a temporary would not
    // do.
    std::smatch parts;
    if (call == "GET /api/challenges/can-play/{game_type}" && std::regex_match(path, parts, route_table()[10].pattern))
      return answer(response, 200, {{"game_type", percent_decode(parts[1])}, {"can_play", true}});
    if (call == "POST /api/challenges/validate") {
      const auto& matches = uploads_["matches"];
      const bool known = std::any_of(matches.begin(), matches.end(), [&](const Json& row) {
        // The contains test comes first because [] on a missing key would add a null to the body.
        return body.contains("match_id") && row["id"] == body["match_id"];
      });
      if (!known) return answer(response, 404, {{"detail", "Match not found"}});
      return answer(response, 200, {{"valid", true}, {"match_id", body["match_id"]}});
    }
    if (call == "GET /api/leaderboards/{game_type}/{period}" &&
        std::regex_match(path, parts, route_table()[12].pattern)) {
      // Decoded only after matching, so a slash inside a segment survives as part of its value.
      const std::string game_type = percent_decode(parts[1]);
      const std::string period = percent_decode(parts[2]);
      static const std::set<std::string> periods = {"today", "week", "alltime", "daily", "weekly", "monthly", "all_time"};
      if (!periods.contains(period)) return answer(response, 400, {{"detail", "Invalid period"}});
      // Each account's best uploaded match of the game type, its score the sum of its shots' points. Every upload
      // of this in-memory service is from today, so each period holds them all.
      const auto rows_of = [&](const char* kind, const char* key, const Json& id) {
        std::vector<Json> rows;
        for (const auto& row : uploads_[kind])
          if (row.value(key, Json()) == id) rows.push_back(row);
        return rows;
      };
      std::map<std::string, Json> best;  // account id -> entry
      for (const auto& match : uploads_["matches"]) {
        if (match.value("game_type", "") != game_type) continue;
        const auto sessions = rows_of("sessions", "id", match["training_session_id"]);
        if (sessions.empty() || !sessions.front().contains("shooter_id")) continue;
        // The match belongs to the shooter named in its session, not to the account whose token
        // uploaded it. Shooters that are not accounts are left out.
        const FakeAccount* owner = find_account(sessions.front()["shooter_id"].get<std::string>());
        if (owner == nullptr) continue;
        int score = 0;
        for (const auto& round : rows_of("rounds", "match_id", match["id"]))
          for (const auto& shot : rows_of("shots", "round_id", round["id"])) score += shot["points"].get<int>();
        const auto known = best.find(owner->id);
        // Matches are visited in upload order, so on equal scores the earlier one stays with its
        // time: after a 30, another 30 changes nothing and a 31 replaces it.
        if (known != best.end() && known->second["best_score"].get<int>() >= score) continue;
        best[owner->id] = {{"user_id", owner->id},
                           {"username", owner->email.substr(0, owner->email.find('@'))},
                           {"best_score", score},
                           {"achieved_at", uploaded_at_[match["id"].get<std::string>()]}};
      }
      std::vector<Json> entries;
      for (auto& [id, entry] : best) entries.push_back(std::move(entry));
      // The entries arrive in order of account id, and the stable sort keeps that order among
      // equal scores, so the result is repeatable.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const Json& a, const Json& b) { return a["best_score"].get<int>() > b["best_score"].get<int>(); });
      const std::size_t limit = request.has_param("limit") ? std::stoul(request.get_param_value("limit")) : 50;
      if (entries.size() > limit) entries.resize(limit);
      // Ranks are plain positions after sorting and cutting: scores 90, 90 and 70 get 1, 2 and 3.
      for (std::size_t i = 0; i < entries.size(); ++i) entries[i]["rank"] = i + 1;
      return answer(response, 200, {{"game_type", game_type}, {"period", period}, {"entries", entries}});
    }
    answer(response, 404, {{"detail", "Not Found"}});
  };
  // Both methods take any path, so a call to an unknown route is also recorded and can be given an
  // injection under its own path.
  server_.Get(".*", dispatch);
  server_.Post(".*", dispatch);
}

}  // namespace quelzo::support
