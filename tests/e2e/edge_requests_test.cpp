// Requests at the edges of what the routes take, on the real backend: each answer, with the stored rows and the
// recording files compared before and after; recordings across match changes; the camera the backend opens for
// each way the launcher can start it.
#include <functional>
#include <map>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "route_calls.hpp"

namespace quelzo::e2e {
namespace {
using nlohmann::json;

// A dark card after a few frames, never a shot: nothing is stored but what the requests store.
const char* NO_SHOTS = R"({"pulses": [], "frames": 100, "loop": false})";

// Every stored row (table -> rows, each column by name), every file under the recordings folder (path -> its JSON
// for the JSON files, its size for the videos, "dir" for a folder), and the shooting zone the live state holds.
struct Stored {
  json rows;
  json files;
  json zone;
  bool operator==(const Stored&) const = default;
};

void PrintTo(const Stored& s, std::ostream* os) {
  *os << json({{"rows", s.rows}, {"files", s.files}, {"zone", s.zone}}).dump(1);
}

Stored stored(BackendProcess& backend) {
  Stored s{json::object(), json::object(), call(backend, "GET", "/api/rifle/calibration/zone")["zone"]};
  SQLite::Database db(backend.data_dir() / "quelzo.db", SQLite::OPEN_READONLY);
  for (const char* table : {"local_users", "training_sessions", "multi_matches", "matches", "rounds", "shots",
                            "shot_frames"}) {
    SQLite::Statement rows(db, std::string("SELECT * FROM ") + table + " ORDER BY rowid");
    s.rows[table] = json::array();
    while (rows.executeStep()) {
      json row = json::object();
      for (int i = 0; i < rows.getColumnCount(); ++i)
        row[rows.getColumnName(i)] = rows.getColumn(i).isNull() ? json(nullptr) : json(rows.getColumn(i).getString());
      s.rows[table].push_back(std::move(row));
    }
  }
  const fs::path recordings = backend.data_dir() / "recordings";
  for (const auto& entry : fs::recursive_directory_iterator(recordings)) {
    const std::string name = fs::relative(entry.path(), recordings).string();
    if (entry.is_directory())
      s.files[name] = "dir";
    else if (entry.path().extension() == ".json")
      s.files[name] = json::parse(BackendProcess::read_file(entry.path()));
    else
      s.files[name] = entry.file_size();
  }
  return s;
}

// The row of `table` whose id is `id`.
json row_of(const Stored& s, const char* table, const std::string& id) {
  for (const auto& row : s.rows[table])
    if (row["id"] == id) return row;
  return nullptr;
}

// Every key of `expected` has its value in `actual`.
void expect_holds(const json& actual, const json& expected) {
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(actual.value(key, json()), value) << key << " in " << actual.dump();
}

TEST(EdgeRequests, EachIsAnsweredAsItsRowSaysAndStoresOnlyWhatItSays) {
  BackendProcess backend(NO_SHOTS);
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  const std::string ada = call(backend, "POST", "/api/users", R"({"name": "Ada"})")["user"]["id"];
  call(backend, "POST", "/api/training/start", R"({"shooter_id": ")" + ada + R"("})");
  const std::string first = call(backend, "POST", "/api/match/start", R"({"game_type": "warm_up"})")["match_id"];
  ASSERT_EQ(call(backend, "POST", "/api/rifle/calibration/set-zone", R"({"zone": "center"})")["zone"], "center");
  // A folder "a" holding "b": what "a/b" would name if the id's slash took effect.
  fs::create_directories(backend.data_dir() / "recordings" / "a" / "b");
  std::ofstream(backend.data_dir() / "recordings" / "a" / "b" / "keep.txt") << "x";

  const auto match_row = [](const json& answer, const Stored& after) {
    return row_of(after, "matches", answer.value("match_id", ""));
  };
  using Check = std::function<void(const json& answer, const Stored& before, const Stored& after)>;
  const Check nothing_stored = [](const json&, const Stored& before, const Stored& after) { EXPECT_EQ(after, before); };
  const Check zone_full = [](const json&, const Stored& before, const Stored& after) {
    EXPECT_EQ(after.zone, "full");
    EXPECT_EQ(after.rows, before.rows);
    EXPECT_EQ(after.files, before.files);
  };
  const auto stores_rounds = [&](const char* nb_rounds) {
    return [&, nb_rounds](const json& answer, const Stored& before, const Stored& after) {
      EXPECT_EQ(after.rows["matches"].size(), before.rows["matches"].size() + 1);
      EXPECT_EQ(match_row(answer, after).value("nb_rounds", json()), nb_rounds);
      EXPECT_EQ(after.files, before.files);
      EXPECT_EQ(after.zone, before.zone);
    };
  };
  struct Case {
    std::string method, path, body;
    int status;     // 422: refused by the route's checks
    json answer;    // keys the answer holds, when 200
    Check stores;
  };
  const std::string users = "/api/users/" + ada;
  const std::vector<Case> cases = {
      // The shooting zone: null is a value, and not a zone; only a missing zone means "full".
      {"POST", "/api/rifle/calibration/set-zone", R"({"zone": null})", 200,
       {{"status", "error"}, {"message", "Invalid zone: null. Must be 'full' or 'center'"}}, nothing_stored},
      {"POST", "/api/rifle/calibration/set-zone", "{}", 200, {{"message", "Zone set"}, {"zone", "full"}}, zone_full},
      // An encoded slash stays inside its segment: the route answers, and "a/b" is no plain recording name.
      {"DELETE", "/api/recordings/a%2Fb", "", 200, {{"status", "error"}, {"message", "Recording not found"}},
       nothing_stored},
      {"GET", "/api/challenges/can-play/a%2Fb", "", 200,
       {{"status", "error"}, {"message", "Non connecté au cloud - RizizOdad requis pour les challenges"}}, nothing_stored},
      // Any number of rounds an int holds is stored as given; beyond it, refused.
      {"POST", "/api/match/start", R"({"game_type": "warm_up", "nb_rounds": 0})", 200, {{"message", "Match started"}},
       stores_rounds("0")},
      {"POST", "/api/match/start", R"({"game_type": "warm_up", "nb_rounds": 1001})", 200, {{"message", "Match started"}},
       stores_rounds("1001")},
      {"POST", "/api/match/start", R"({"game_type": "warm_up", "nb_rounds": 2147483648})", 422, nullptr, nothing_stored},
      {"POST", "/api/multi/start", R"({"player_ids": ["a", "b"], "game_type": "warm_up", "nb_rounds": -2147483649})",
       422, nullptr, nothing_stored},
      // A time is never negative, and never beyond an int.
      {"POST", "/api/match/end", R"({"final_time": -5})", 422, nullptr, nothing_stored},
      {"POST", "/api/match/end", R"({"final_time": 2147483648})", 422, nullptr, nothing_stored},
      // Read limits of any size: all of Ada's three matches, whatever the sign.
      {"GET", "/api/shooter/" + ada + "/matches?limit=2000000", "", 200, nullptr, nothing_stored},
      {"GET", "/api/shooter/" + ada + "/matches?limit=-5000000000", "", 200, nullptr, nothing_stored},
      {"GET", "/api/leaderboard/warm_up?limit=2000000&nb_rounds=-2000000", "", 200,
       {{"leaderboard", json::array()}, {"game_type", "warm_up"}}, nothing_stored},
      {"GET", "/api/leaderboard/warm_up?nb_rounds=5000000000", "", 200,
       {{"leaderboard", json::array()}, {"game_type", "warm_up"}}, nothing_stored},
      // Profile fields of the wrong type would not read back as their type.
      {"POST", "/api/users", R"({"name": 7})", 422, nullptr, nothing_stored},
      {"POST", "/api/users", R"({"name": "X", "avatar_color": 3})", 422, nullptr, nothing_stored},
      {"PUT", users, R"({"name": ["Ada"]})", 422, nullptr, nothing_stored},
      {"PUT", users, R"({"is_biathlete": "yes"})", 422, nullptr, nothing_stored},
      {"PUT", users, R"({"rifle_offset_x": "12"})", 422, nullptr, nothing_stored},
      {"PUT", users, R"({"laser_cooldown_ms": 2.5})", 422, nullptr, nothing_stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    const Stored before = stored(backend);
    const Answer answer = send(backend, c.method, c.path, c.body);
    ASSERT_EQ(answer.status, c.status) << answer.body.dump();
    if (c.status == 422) {
      EXPECT_TRUE(answer.body.contains("detail")) << answer.body.dump();
    }
    if (c.answer.is_object()) expect_holds(answer.body, c.answer);
    c.stores(answer.body, before, stored(backend));
  }
  EXPECT_EQ(call(backend, "GET", "/api/shooter/" + ada + "/matches?limit=2000000")["matches"].size(), 3u);
  EXPECT_EQ(call(backend, "GET", "/api/shooter/" + ada + "/matches?limit=-5000000000")["matches"].size(), 3u);
  EXPECT_EQ(row_of(stored(backend), "matches", first)["status"], "finished");
}

TEST(EdgeRequests, ARoundBelongsToItsOwnMatchAndAnEndedMatchTakesNoMoreRounds) {
  BackendProcess backend(NO_SHOTS);
  ASSERT_TRUE(backend.wait_ready()) << backend.err();
  const std::string ada = call(backend, "POST", "/api/users", R"({"name": "Ada"})")["user"]["id"];
  call(backend, "POST", "/api/recording/enable");
  call(backend, "POST", "/api/training/start", R"({"shooter_id": ")" + ada + R"("})");
  const auto record_some_frames = [&] {
    const auto round = call(backend, "POST", "/api/recording/start-round");
    ASSERT_EQ(round["started"], true) << round.dump();
    ASSERT_TRUE(within(10s, [&] { return call(backend, "GET", "/api/recording/status")["frame_count"] > 20; }));
  };

  // Match A's round is still being recorded when match B starts: it is stopped into A's folder, with A's id.
  const std::string a = call(backend, "POST", "/api/match/start", R"({"game_type": "warm_up"})")["match_id"];
  record_some_frames();
  const std::string b = call(backend, "POST", "/api/match/start", R"({"game_type": "warm_up"})")["match_id"];
  Stored after = stored(backend);
  std::set<std::string> names;
  for (const auto& [name, _] : after.files.items()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{a, a + "/round_01.avi", a + "/round_01_metadata.json", b}));
  expect_holds(after.files[a + "/round_01_metadata.json"], {{"match_id", a}, {"round_number", 1}});
  EXPECT_GT(after.files[a + "/round_01_metadata.json"]["total_frames"].get<int>(), 20);

  // B's own round, and B's summary lists only what lies in B's folder.
  record_some_frames();
  EXPECT_EQ(call(backend, "POST", "/api/match/end")["match_id"], b);
  after = stored(backend);
  const json summary = after.files[b + "/match_metadata.json"];
  expect_holds(summary, {{"match_id", b}, {"total_rounds", 1}});
  ASSERT_EQ(summary["rounds"].size(), 1u);
  EXPECT_TRUE(after.files.contains(b + "/" + summary["rounds"][0]["video_file"].get<std::string>()));
  expect_holds(after.files[b + "/round_01_metadata.json"], {{"match_id", b}});
  // A was replaced without being finalised: its files stay, unlisted.
  const auto listed = call(backend, "GET", "/api/recordings")["recordings"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["match_id"], b);

  // Match C ends before any round was recorded: a round start is then refused and records nothing, and C's
  // successor records into its own folder.
  const std::string c = call(backend, "POST", "/api/match/start", R"({"game_type": "warm_up"})")["match_id"];
  EXPECT_EQ(call(backend, "POST", "/api/match/end")["match_id"], c);
  const Stored before = stored(backend);
  EXPECT_EQ(call(backend, "POST", "/api/recording/start-round"),
            json({{"status", "error"}, {"message", "No active match for recording"}}));
  EXPECT_EQ(call(backend, "GET", "/api/recording/status")["is_recording"], false);
  EXPECT_EQ(stored(backend), before);
  const std::string d = call(backend, "POST", "/api/match/start", R"({"game_type": "warm_up"})")["match_id"];
  record_some_frames();
  EXPECT_EQ(call(backend, "POST", "/api/match/end")["match_id"], d);
  after = stored(backend);
  EXPECT_FALSE(after.files.contains(c + "/round_01.avi"));
  EXPECT_TRUE(after.files.contains(d + "/round_01.avi"));
  EXPECT_EQ(after.files[d + "/match_metadata.json"]["total_rounds"], 1);
}

// The camera each start opens, read from the backend's log: a search (its outcome logged, a camera or none), or
// the index given, without a search. The processing never starts without a camera, so the backend may end.
TEST(EdgeRequests, TheBackendSearchesForACameraOnlyWhenNoneWasChosen) {
  struct Case {
    const char* start;
    std::map<std::string, std::string> env;
    const char* opened;  // "Initializing camera <n>", or nullptr for a search
  };
  const Case cases[] = {
      {"development tree, no camera chosen", {}, nullptr},
      {"development tree, camera 2 chosen", {{"CAMERA_INDEX", "2"}}, "Initializing camera 2 at"},
      {"packaged, no camera chosen", {{"QUELZO_BACKEND_CAMERA_INDEX", "0"}}, "Initializing camera 0 at"},
      {"packaged, camera 3 chosen", {{"QUELZO_BACKEND_CAMERA_INDEX", "3"}, {"CAMERA_INDEX", "3"}},
       "Initializing camera 3 at"},
  };
  const auto searched = [](const std::string& log) {
    return log.find("No cameras detected. Please connect a camera and try again.") != std::string::npos ||
           log.find("Selected camera: ") != std::string::npos || log.find("Selected external camera: ") != std::string::npos;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto env = c.env;
    env["QUELZO_VIDEO_SOURCE"] = "";  // the camera
    BackendProcess backend(NO_SHOTS, env);
    const auto camera_chosen = [&] {
      const std::string log = backend.err();
      return searched(log) || log.find("Initializing camera ") != std::string::npos;
    };
    ASSERT_TRUE(within(20s, camera_chosen)) << backend.err();
    const std::string log = backend.err();
    if (c.opened) {
      EXPECT_NE(log.find(c.opened), std::string::npos) << log;
      EXPECT_FALSE(searched(log)) << log;
    } else {
      EXPECT_TRUE(searched(log)) << log;
    }
  }
}

}  // namespace
}  // namespace quelzo::e2e
