#pragma once
// The calibration, profile and history groups served over a live state and a database in a temporary folder, with
// a picture of both for telling that a refused request changed nothing.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_fixture.hpp"
#include "quelzo/adapters/routes/calibration_routes.hpp"
#include "quelzo/adapters/routes/history_routes.hpp"
#include "quelzo/adapters/routes/user_routes.hpp"
#include "quelzo/infrastructure/db_stores.hpp"
#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/match_store.hpp"
#include "quelzo/infrastructure/online_service_client.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::adapters::testing {

struct Answer {
  int status = 0;
  nlohmann::ordered_json body;
};

// One request of a bad-input table and what must come back: a refusal with its "detail" (422), or an error
// envelope with this message.
struct BadRequest {
  std::string method;
  std::string path;
  std::optional<std::string> body;  // absent: none sent
  int status = 422;
  std::string message = {};  // the error envelope's, when status is 200
};

inline std::string describe(const BadRequest& r) {
  return r.method + " " + r.path.substr(0, 120) + " " + (r.body ? r.body->substr(0, 120) : std::string("<no body>"));
}

class RouteGroups : public ::testing::Test {
 protected:
  RouteGroups()
      : database(infrastructure::LocalDatabase::open(tmp.path() / "data" / "quelzo.db")),
        profiles([db = database] { return db->session(); }),
        history([db = database] { return db->session(); }),
        matches({.store = std::make_shared<infrastructure::DbMatchStore>(database)}),
        core(domain::TargetConfig(320, 240, 100, 120.0, false)),
        auth({std::make_shared<infrastructure::HttpOnlineService>(), std::make_shared<infrastructure::HttpCallbackListener>(),
              nullptr},
             {}),
        app(CorsPolicy::for_product(5001, 5173, ""), HttpLimits{}) {
    routes::setup_calibration_routes(app.router(), core, profiles);
    routes::setup_user_routes(app.router(), profiles, history, auth, matches);
    routes::setup_history_routes(app.router(), history);
  }

  // Served from the first request on, so that a test may register groups of its own before.
  Answer send(const std::string& method, const std::string& path, const std::optional<std::string>& body = {}) {
    if (!served) served = std::make_unique<ServedApp>(app);
    auto client = served->client();
    httplib::Result res = [&] {
      const std::string text = body.value_or("");
      if (method == "GET") return client.Get(path);
      if (method == "DELETE") return client.Delete(path, text, "application/json");
      if (method == "PUT") return client.Put(path, text, "application/json");
      return client.Post(path, text, "application/json");
    }();
    if (!res) throw std::runtime_error("no answer from " + method + " " + path);
    return {res->status, nlohmann::ordered_json::parse(res->body)};
  }
  Answer get(const std::string& path) { return send("GET", path); }
  Answer post(const std::string& path, const std::optional<std::string>& body = {}) { return send("POST", path, body); }

  // Every row of every table, in rowid order.
  std::string db_picture() {
    SQLite::Database raw(database->path(), SQLite::OPEN_READONLY);
    std::string picture;
    for (const char* table : {"local_users", "training_sessions", "multi_matches", "matches", "rounds", "shots",
                              "shot_frames"}) {
      SQLite::Statement rows(raw, std::string("SELECT * FROM ") + table + " ORDER BY rowid");
      picture += std::string(table) + ":\n";
      while (rows.executeStep()) {
        for (int i = 0; i < rows.getColumnCount(); ++i) picture += rows.getColumn(i).getString() + "|";
        picture += "\n";
      }
    }
    return picture;
  }

  // What the live state holds that these groups change.
  nlohmann::ordered_json state_picture() const {
    const auto s = core.state().get_state();
    nlohmann::ordered_json p;
    p["shots"] = s->shots->size();
    p["calibration_mode"] = s->calibration_mode;
    p["rifle"] = s->rifle_settings ? nlohmann::ordered_json{s->rifle_settings->offset_x, s->rifle_settings->offset_y,
                                                            s->rifle_settings->cooldown_ns.value_or(-1)}
                                   : nlohmann::ordered_json(nullptr);
    p["rifle_calibration_mode"] = s->rifle_calibration_mode;
    p["validation"] = s->rifle_validation_mode;
    p["calibration_shots"] = nlohmann::ordered_json::array();
    for (const auto& c : *s->calibration_shots) p["calibration_shots"].push_back(c.to_dict());
    p["selected"] = *s->selected_shot_indices;
    p["show"] = s->show_calibration_shots;
    p["auto_detect"] = s->aruco_auto_detect;
    p["zone"] = domain::to_string(s->shooting_zone);
    p["box"] = s->shooting_box ? s->shooting_box->to_dict() : nlohmann::ordered_json(nullptr);
    return p;
  }

  std::vector<std::string> drain_events() {
    std::vector<std::string> types;
    while (auto e = core.events().take(std::chrono::seconds(0))) types.push_back(e->type);
    return types;
  }

  // Each request is refused as its row says and leaves the database, the live state and the events as they were.
  void expect_refused_without_change(const std::vector<BadRequest>& table) {
    drain_events();
    for (const auto& r : table) {
      SCOPED_TRACE(describe(r));
      const std::string db_before = db_picture();
      const auto state_before = state_picture();
      const Answer answer = send(r.method, r.path, r.body);
      EXPECT_EQ(answer.status, r.status);
      if (r.status != 200) {
        EXPECT_TRUE(answer.body.contains("detail")) << answer.body.dump();
      } else {
        EXPECT_EQ(answer.body.value("status", ""), "error") << answer.body.dump();
        EXPECT_EQ(answer.body.value("message", ""), r.message);
      }
      EXPECT_EQ(db_picture(), db_before);
      EXPECT_EQ(state_picture(), state_before);
      EXPECT_EQ(drain_events(), std::vector<std::string>{});
    }
  }

  support::TempDir tmp;
  std::shared_ptr<infrastructure::LocalDatabase> database;
  infrastructure::DbProfileStore profiles;
  infrastructure::DbHistoryRecords history;
  application::MatchService matches;
  application::ApplicationCore core;
  application::RemoteAuthManager auth;  // not configured: the cloud-link tests make their own
  HttpApplication app;
  std::unique_ptr<ServedApp> served;
};

// Texts a bad-input table sends where an id or a name goes.
inline const std::string LONG_TEXT(100'000, 'x');
inline const std::string LONG_ID(4'000, 'x');  // longer paths are refused by the server itself (414)
inline const std::string QUOTED_ID = "%22%27%3B%20DROP%20TABLE%20local_users%3B--";  // "'; DROP TABLE local_users;--
inline const std::string PATH_ID = "..%2F..%2Fetc%2Fpasswd";                         // ../../etc/passwd

}  // namespace quelzo::adapters::testing
