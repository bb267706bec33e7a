// Every call of the sign-in and the upload against every way it can fail: the status or message each ends with. A
// call whose answer is not read (health, token check, shot) succeeds on any 2xx body.
// Run with DEBUG logging, whose lines must hold neither a token nor a password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "backend/infrastructure/cloud_test_support.hpp"

namespace quelzo::infrastructure::testing {
namespace {

// The values index FAILURE_NAMES and Row::outcomes; FAILURES, kept last, sizes both and ends the
// test's loop. A new failure goes before it and needs a name, a case in inject and a cell at the
// same position in every row: a row left one short still compiles, and its last cell is then an
// empty expected string.
enum Failure { TIMEOUT, REFUSED, S401, S400, S404, S500, MALFORMED, NO_ID, FAILURES };
const char* const FAILURE_NAMES[FAILURES] = {"timeout", "refused", "401", "400", "404", "500", "malformed", "no id"};

// name picks the operation in run and must match a literal there. call is the method, a space and
// the path, which is also the key RefusingService looks up.
struct Row {
  std::string name;
  std::string call;  // the call that fails
  // Lets a later call fail after earlier ones went through: the uploaded match has 2 rounds of 2
  // shots, so 2 hits the second round and 3 the third of four shots. It has no effect on REFUSED,
  // which refuses every occurrence.
  int nth;           // its occurrence within the operation
  std::string outcomes[FAILURES];
};

// The 500 ms is the value short_timeouts sets; the two change together.
const std::string TIMEOUT_TEXT = "Erreur: no answer from 127.0.0.1 within 500 ms";
// The upload cells join the result of sync_match and the sync status stored for the match. A
// failed health or token check leaves the match pending, while a failed record upload marks it as
// an error.
const std::string PENDING = "false pending_sync";
const std::string FAILED = "false sync_error";
const std::string SYNCED = "true synced";

// clang-format off
const std::vector<Row> MATRIX = {
    {"activation", "GET /api/users/me", 1,
     {"offline: Délai d'attente dépassé", "offline: Pas de connexion internet",
      "offline: Session expirée - veuillez re-lier votre compte", "offline: Erreur serveur (400)",
      "offline: Erreur serveur (404)", "offline: Erreur serveur (500)",
      "offline: Erreur: the answer is not a JSON object", "connected"}},
    {"reachability", "GET /api/health", 1,
     {"false", "false", "false", "false", "false", "false", "true", "true"}},
    {"password login", "POST /api/auth/jwt/login", 1,
     {"Délai d'attente dépassé", "Impossible de contacter le serveur", "Erreur 401", "injected", "Erreur 404",
      "Erreur 500", "Erreur: the answer is not a JSON object", "Erreur: the answer has no 'access_token'"}},
    {"user after password login", "GET /api/users/me", 1,
     {"Impossible de récupérer les infos utilisateur", "Impossible de récupérer les infos utilisateur",
      "Impossible de récupérer les infos utilisateur", "Impossible de récupérer les infos utilisateur",
      "Impossible de récupérer les infos utilisateur", "Impossible de récupérer les infos utilisateur",
      "Impossible de récupérer les infos utilisateur", "Impossible de récupérer les infos utilisateur"}},
    {"Google sign-in address", "GET /api/auth/google/authorize-desktop", 1,
     {TIMEOUT_TEXT, "Erreur: cannot connect to DEAD", "Impossible d'obtenir l'URL d'autorisation Google",
      "Impossible d'obtenir l'URL d'autorisation Google", "Impossible d'obtenir l'URL d'autorisation Google",
      "Impossible d'obtenir l'URL d'autorisation Google", "Erreur: the answer is not a JSON object",
      "URL d'autorisation invalide"}},
    {"user after the callback", "GET /api/users/me", 1,
     {"linked as ", "linked as ", "linked as ", "linked as ", "linked as ", "linked as ", "linked as ",
      "linked as "}},
    {"upload reachability", "GET /api/health", 1, {PENDING, PENDING, PENDING, PENDING, PENDING, PENDING, SYNCED, SYNCED}},
    {"upload token check", "GET /api/users/me", 1, {PENDING, PENDING, PENDING, PENDING, PENDING, PENDING, SYNCED, SYNCED}},
    {"session upload", "POST /api/training/sessions", 1, {FAILED, FAILED, FAILED, FAILED, FAILED, FAILED, FAILED, FAILED}},
    {"match upload", "POST /api/training/matches", 1, {FAILED, FAILED, FAILED, FAILED, FAILED, FAILED, FAILED, FAILED}},
    {"round upload", "POST /api/training/rounds", 2, {FAILED, FAILED, FAILED, FAILED, FAILED, FAILED, FAILED, FAILED}},
    {"shot upload", "POST /api/training/shots", 3, {FAILED, FAILED, FAILED, FAILED, FAILED, FAILED, SYNCED, SYNCED}},
};
// clang-format on

class CloudFailureMatrix : public CloudTest {
 protected:
  // Runs the operation of the row and says how it ended.
  std::string run(const Row& row) {
    if (row.name == "activation") {
      const auto status = auth.activate_profile("p1", fake.issue_token(ANN_EMAIL), ANN_EMAIL);
      if (status.is_connected) return "connected";
      // value_or keeps an offline status without a message comparable: it shows as a failed
      // expectation instead of reading an empty optional.
      return "offline: " + status.error.value_or("<none>");
    }
    if (row.name == "reachability") return auth.can_reach_backend() ? "true" : "false";
    if (row.name == "password login" || row.name == "user after password login") {
      const auto result = auth.login_with_password(ANN_EMAIL, ANN_PASSWORD);
      return result ? "linked as " + result->remote_user_id : result.error();
    }
    if (row.name == "Google sign-in address") {
      const auto result = auth.get_google_auth_url(9876, "10.0.0.2");
      return result ? *result : result.error();
    }
    if (row.name == "user after the callback") {
      const int port = support::free_loopback_port();
      const auto token = fake.issue_token(ANN_EMAIL);
      // wait_for_google_callback blocks, so it runs on another thread while this one plays the
      // browser; send_callback retries until the port listens. The sign-in holds even when the
      // user call fails, which is why the row expects "linked as " with an empty id.
      auto waiting = std::async(std::launch::async, [&] { return auth.wait_for_google_callback(port, "s1"); });
      send_callback(port, "/cb?state=s1&token=" + token);
      const auto result = waiting.get();
      return result ? "linked as " + result->remote_user_id : result.error();
    }
    // The remaining rows all upload. A new match for each run keeps the status left by an earlier
    // cell out of this one. A row name that matches no branch above ends up here too.
    const auto match_id = finished_match(ann, 2, 2);
    const bool synced = sync.sync_match(match_id);
    return std::string(synced ? "true " : "false ") + match_sync_status(match_id);
  }

  void inject(const Row& row, Failure failure) {
    // The fake and the client live through the whole matrix and keep injections and refusals
    // apart, so both are cleared, or the previous cell's failure would leak into this one.
    fake.clear_injections();
    http->clear();
    switch (failure) {
      case TIMEOUT:
        // The answer comes after 1500 ms, three times the client's 500 ms limit.
        return fake.inject(row.call, {.fault = FakeFault::DELAY, .delay = PAST_TIMEOUT}, row.nth);
      case REFUSED:
        return http->refuse(row.call);
      case S401:
        return fake.inject(row.call, {.status = 401}, row.nth);
      case S400:
        return fake.inject(row.call, {.status = 400}, row.nth);
      case S404:
        return fake.inject(row.call, {.status = 404}, row.nth);
      case S500:
        return fake.inject(row.call, {.status = 500}, row.nth);
      case MALFORMED:
        return fake.inject(row.call, {.fault = FakeFault::MALFORMED_JSON}, row.nth);
      case NO_ID:
        return fake.inject(row.call, {.fault = FakeFault::MISSING_ID}, row.nth);
      case FAILURES:
        return;
    }
  }

  std::string ann = linked_profile("Ann", ANN_EMAIL, ANN_ID);
};

TEST_F(CloudFailureMatrix, EveryCallAndFailureEndsInItsStatusAndMessageAndNoSecretIsLogged) {
  std::vector<std::unique_ptr<LogCapture>> logs;
  // Loggers may outlive the test, so their levels are noted here and put back at the end; the
  // checks in between are EXPECTs, which do not leave the function early.
  std::vector<std::pair<logging::Logger, spdlog::level::level_enum>> levels;
  for (const auto* component : {"application.remote_auth", "application.sync_service", "infrastructure.online_service"}) {
    logs.push_back(std::make_unique<LogCapture>(component));
    const auto logger = logging::get_logger(component);
    levels.emplace_back(logger, logger->level());
    logger->set_level(spdlog::level::debug);
  }

  for (const auto& row : MATRIX) {
    for (int f = 0; f < FAILURES; ++f) {
      SCOPED_TRACE(row.name + " / " + FAILURE_NAMES[f]);
      inject(row, static_cast<Failure>(f));
      std::string expected = row.outcomes[f];
      // Only the refused Google sign-in cell holds DEAD: the message names the dead address, whose
      // port is picked when the fixture is built and so cannot stand in the table.
      if (const auto at = expected.find("DEAD"); at != std::string::npos) expected.replace(at, 4, http->dead_base());
      EXPECT_EQ(run(row), expected);
    }
  }

  // The debug lines name the calls, never a token or the password.
  std::vector<std::string> tokens = {ANN_PASSWORD, *users.get_by_id(ann)->cloud_refresh_token, "tok-"};
  std::size_t debug_lines = 0;
  for (const auto& log : logs) {
    for (const auto& secret : tokens) EXPECT_FALSE(log->contains_text(secret)) << secret;
    debug_lines += log->messages(spdlog::level::debug).size();
  }
  // Without at least one captured debug line the search for secrets would pass on empty logs.
  EXPECT_GT(debug_lines, 0u);
  for (const auto& [logger, level] : levels) logger->set_level(level);
}

}  // namespace
}  // namespace quelzo::infrastructure::testing
