// The calibration, profile, history, match and other read routes of the real backend (`quelzo --backend-only` on the paced simulated
// camera) over a database of 1,000 sessions and 50,000 shots: each route asked in turn on one keep-alive connection
// while the loop's frame rate is sampled. Opt-in, one run lasts about a minute:
//
//   QUELZO_BENCH_ROUTES=1 bench_adapters_routes_load --benchmark_repetitions=5 --benchmark_report_aggregates_only
//
// Counters: the p99 of each route in ms (`p99_<route>`), the slowest of them (`p99_max_ms`), the loop's lowest and
// median fps over the run. QUELZO_BENCH_BINARY=<path of another quelzo> measures another build.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/backend_process.hpp"
#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/repositories/local_user_repository.hpp"
#include "quelzo/infrastructure/repositories/match_repository.hpp"
#include "quelzo/infrastructure/repositories/round_repository.hpp"
#include "quelzo/infrastructure/repositories/shot_repository.hpp"
#include "quelzo/infrastructure/repositories/training_session_repository.hpp"
#include "quelzo/logging/logging.hpp"

namespace {
using namespace quelzo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace repo = infrastructure::repositories;

// Seeds a running backend's database from outside and then times its HTTP routes one after the
// other. At static initialization the file registers its benchmark if the environment asks for it.
// The benchmark starts the backend, seed() writes the history straight into the database file and
// returns a few ids, and routes() turns those ids into a table of named requests. A loop runs
// through the table on one connection while FpsSampler asks for the frame rate on its own thread
// and connection. The order matters: the backend must be ready before the seeding, the seeding
// committed before the first request, and the table's entries run from top to bottom.
const bool quiet = [] {
  logging::setup_logging({.file = std::nullopt, .console = false});
  return true;
}();

// Sessions are dealt out in turn, so 1,000 sessions over 10 shooters give 100 to each. routes()
// takes the shooter at index 3, so at least four are needed.
constexpr int SHOOTERS = 10;
constexpr int SESSIONS = 1'000;
constexpr int SHOTS_PER_ROUND = 25;  // two rounds a session: 50,000 shots
constexpr int FRAMED_EVERY = 10;     // every tenth shot with four frames
// With 200 samples the p99 is the 198th in order, so the two slowest requests of a route do not
// move it.
constexpr int REQUESTS_PER_ROUTE = 200;
constexpr const char* NO_SHOT_SCRIPT = R"({"seed": 5, "loop": true, "frames": 53, "pulses": []})";

// Nearest-rank percentile on a sorted copy, so the caller's order stays as it was. The rank is
// rounded up and then made zero-based: 200 values at 0.99 give rank 198, index 197; four values at
// 0.5 give index 1, the lower middle one, with no averaging. An empty list gives 0; p must be
// above 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

// Ids a route is asked about.
struct Seeded {
  std::vector<std::string> shooters;
  // All four come from the middle session (number 500), its match and the first round of that
  // match, so the shot belongs to the round.
  std::string session, match, round, shot;
};

// The whole history in one transaction.
Seeded seed(const std::filesystem::path& db_path) {
  auto database = infrastructure::LocalDatabase::open(db_path);
  auto db = database->session();
  // The backend is another process and sees these rows once they are committed, so the commit
  // below has to come before the routes are asked.
  db.begin();
  Seeded ids;
  repo::LocalUserRepository users(db);
  for (int i = 0; i < SHOOTERS; ++i) ids.shooters.push_back(users.create("Shooter " + std::to_string(i)).id);
  repo::TrainingSessionRepository sessions(db);
  repo::MatchRepository matches(db);
  repo::RoundRepository rounds(db);
  repo::ShotRepository shots(db);
  int shot_number = 0;
  for (int s = 0; s < SESSIONS; ++s) {
    const std::string& shooter = ids.shooters[s % SHOOTERS];
    const auto session = sessions.create(shooter, "{}");
    const auto match = matches.create(session.id, "max_points_shots", "solo", 2);
    for (int r = 1; r <= 2; ++r) {
      const auto round = rounds.create(match.id, r);
      std::vector<repo::NewShot> plain;
      // shot_number runs on across rounds and sessions, and the continue below still advances both
      // counters. The first round therefore has framed shots 0, 10 and 20, the second 30 and 40.
      for (int i = 0; i < SHOTS_PER_ROUND; ++i, ++shot_number) {
        if (shot_number % FRAMED_EVERY != 0) {
          plain.push_back({round.id, shooter, 300.0 + i, 120.0 + r, i % 11});
          continue;
        }
        // Framed shots are inserted one by one, because the returned id is needed, and before the
        // plain ones of their round, which wait for the bulk insert after the loop.
        const auto shot = shots.create(round.id, shooter, 300 + i, 120 + r, i % 11, std::nullopt,
                                       {{300, 120, 0.5, 40}, {301, 121, 0.9, 60}, {301, 122, 0.7, 50}, {302, 122, 0.2, 20}}, 1);
        // The first round of session 500 starts at shot 25,000, a multiple of ten, so its first
        // shot has frames and is kept; the empty check holds off shots 25,010 and 25,020. A
        // FRAMED_EVERY above 25 could leave this round without a framed shot and the id empty.
        if (s == SESSIONS / 2 && r == 1 && ids.shot.empty()) ids.shot = shot.id;
      }
      shots.create_bulk(plain);
      if (s == SESSIONS / 2 && r == 1) ids.round = round.id;
    }
    matches.finish(match.id, 250);
    if (s == SESSIONS / 2) {
      ids.session = session.id;
      ids.match = match.id;
    }
  }
  db.commit();
  db.close();
  return ids;
}

// The loop's fps as GET /api/status reports it, once a second.
class FpsSampler {
 public:
  explicit FpsSampler(int port) : thread_([this, port] { run(port); }) {}
  // The join can take up to the one-second sleep plus a request under way. The benchmark declares
  // its sampler after the backend, so this runs while the backend is still there, also on an early
  // return.
  ~FpsSampler() {
    stop_ = true;
    thread_.join();
  }
  // Returns a copy under the lock, since the thread may still be appending when the benchmark
  // reads the samples.
  std::vector<double> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  void run(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    while (!stop_) {
      // Sleeping first means the first sample comes after a second; a shorter run has none and
      // reports 0 fps.
      std::this_thread::sleep_for(1s);
      if (auto res = client.Get("/api/status"); res && res->status == 200) {
        // Locked after the answer has arrived, so a reader does not wait for the network. A failed
        // request adds no sample.
        std::lock_guard lock(mutex_);
        samples_.push_back(json::parse(res->body)["stats"]["fps"].get<double>());
      }
    }
  }
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<double> samples_;
  // Declared last because members are built in this order: the thread starts at once and uses the
  // flag, the mutex and the vector above.
  std::thread thread_;
};

struct Route {
  std::string name;
  // Numbers run from 0 to REQUESTS_PER_ROUTE - 1 and start again for the next route; most calls
  // ignore them.
  std::function<httplib::Result(httplib::Client&, int)> call;  // the request number
};

std::vector<Route> routes(const Seeded& ids) {
  // The path is captured by value, because the returned callable outlives this function and its
  // arguments.
  const auto get = [](std::string path) {
    return [path](httplib::Client& c, int) { return c.Get(path); };
  };
  const auto post = [](std::string path, std::string body = "") {
    return [path, body](httplib::Client& c, int) { return c.Post(path, body, "application/json"); };
  };
  const std::string shooter = ids.shooters[3];
  const std::string user = "/api/users/" + shooter;
  const std::string calibration = "/api/rifle/calibration/";
  // Shared by users_create, which fills it, and user_delete, which reads it; shared ownership
  // keeps it alive after this function returns.
  auto created = std::make_shared<std::vector<std::string>>();
  // An entry gets all its requests before the next one starts, so order is part of the setup:
  // calibration starts before it stops, a profile is linked before it is unlinked, and users are
  // created before they are deleted. The queries fit the seeded counts: offset 950 with limit 50
  // reaches the last of 1,000 sessions, and limit 200 covers all 100 of the one shooter.
  return {
      {"calibration_status", get(calibration + "status")},
      {"calibration_start", post(calibration + "start", R"({"user_id": ")" + shooter + R"("})")},
      {"calibration_adjust", post(calibration + "adjust", R"({"dx": 0.5, "dy": -0.5})")},
      {"calibration_set", post(calibration + "set", R"({"x": 3, "y": -2})")},
      {"calibration_set_cooldown", post(calibration + "set-cooldown", R"({"cooldown_ms": 300})")},
      {"calibration_auto", post(calibration + "auto")},
      {"calibration_remove_last_shot", post(calibration + "remove-last-shot")},
      {"calibration_zone", get(calibration + "zone")},
      {"calibration_set_zone", post(calibration + "set-zone", R"({"zone": "full"})")},
      {"calibration_analyze", post(calibration + "analyze")},
      {"calibration_box", get(calibration + "box")},
      {"calibration_set_box", post(calibration + "set-box", R"({"box": {"x": 280, "y": 100, "width": 50, "height": 50}})")},
      {"calibration_set_selected_indices", post(calibration + "set-selected-indices", R"({"indices": [0, 1, 2]})")},
      {"calibration_set_show_shots", post(calibration + "set-show-shots", R"({"show": true})")},
      {"calibration_set_validation_mode", post(calibration + "set-validation-mode", R"({"enabled": false})")},
      {"calibration_visual_state", get(calibration + "visual-state")},
      {"calibration_reset", post(calibration + "reset")},
      {"calibration_stop", post(calibration + "stop")},
      {"users", get("/api/users")},
      {"users_create", [created](httplib::Client& c, int n) {
         auto res = c.Post("/api/users", R"({"name": "Bench )" + std::to_string(n) + R"("})", "application/json");
         if (res && res->status == 200) created->push_back(json::parse(res->body)["user"]["id"]);
         return res;
       }},
      {"user", get(user)},
      {"user_update", [user](httplib::Client& c, int n) {
         // Cycles through 0 to 6, so consecutive updates carry different values.
         return c.Put(user, R"({"rifle_offset_x": )" + std::to_string(n % 7) + "}", "application/json");
       }},
      {"user_link_cloud", post(user + "/link-cloud", R"({"remote_user_id": "bench-remote", "access_token": "t"})")},
      {"user_unlink_cloud", post(user + "/unlink-cloud")},
      {"user_stats", get(user + "/stats")},
      {"user_delete", [created](httplib::Client& c, int n) {
         // Request n deletes the n-th profile created above, so each delete has a row of its own
         // to remove. The size check keeps the index in range if fewer were created.
         return c.Delete("/api/users/" + (n < static_cast<int>(created->size()) ? (*created)[n] : std::string("none")));
       }},
      {"match_status", get("/api/match/status")},
      {"match_details", get("/api/matches/" + ids.match)},
      {"shooter_matches", get("/api/shooter/" + shooter + "/matches?limit=100")},
      {"leaderboard", get("/api/leaderboard/max_points_shots")},
      {"round_complete_without_round", post("/api/round/complete")},
      {"multi_switch_without_game", post("/api/multi/switch-player", R"({"player_id": ")" + shooter + R"("})")},
      {"auth_status", get("/api/auth/status")},
      {"challenges_not_connected", get("/api/challenges/today")},
      {"recording_status", get("/api/recording/status")},
      {"recordings", get("/api/recordings")},
      {"history_sessions", get("/api/history/sessions")},
      {"history_sessions_last_page", get("/api/history/sessions?limit=50&offset=950")},
      {"history_sessions_shooter", get("/api/history/sessions?shooter_id=" + shooter + "&limit=200")},
      {"history_matches", get("/api/history/sessions/" + ids.session + "/matches")},
      {"history_rounds", get("/api/history/matches/" + ids.match + "/rounds")},
      {"history_shots", get("/api/history/rounds/" + ids.round + "/shots")},
      {"history_shots_frames", get("/api/history/rounds/" + ids.round + "/shots?include_frames=true")},
      {"history_shot_frames", get("/api/history/shots/" + ids.shot + "/frames")},
  };
}

// Must run before the backend and the sampler thread start, since both inherit the mask of the
// calling thread (pid 0 means the caller).
void free_cpu_affinity() {
  cpu_set_t all;
  CPU_ZERO(&all);
  for (int cpu = 0; cpu < get_nprocs_conf(); ++cpu) CPU_SET(cpu, &all);
  sched_setaffinity(0, sizeof all, &all);
}

void BM_RoutesOverAFullDatabase(benchmark::State& bench) {
  free_cpu_affinity();
  for (auto _ : bench) {
    e2e::BackendProcess backend(NO_SHOT_SCRIPT);
    if (!backend.wait_ready()) {
      bench.SkipWithError("the backend did not start");
      return;
    }
    const auto seeding = Clock::now();
    // The path has to be the file the backend itself uses: the data directory lies beside its
    // home, not inside it.
    const Seeded ids = seed(backend.home().parent_path() / "data" / "quelzo" / "quelzo.db");
    bench.counters["seed_s"] = std::chrono::duration<double>(Clock::now() - seeding).count();
    // Started after the seeding, so the load of writing the history does not show in the fps
    // samples.
    FpsSampler fps(backend.http_port());
    httplib::Client client("127.0.0.1", backend.http_port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // a body sent after its head would otherwise wait for the delayed ACK
    client.set_read_timeout(10s);
    double worst = 0.0;
    for (const auto& route : routes(ids)) {
      std::vector<double> ms;
      for (int n = 0; n < REQUESTS_PER_ROUTE; ++n) {
        const auto start = Clock::now();
        auto res = route.call(client, n);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // One failure ends the whole run, so a fast error answer cannot pass for a good latency.
        // Routes named for a missing game, round or connection must answer 200 too.
        if (!res || res->status != 200) {
          const std::string why = res ? std::to_string(res->status) + " " + res->body.substr(0, 200)
                                      : httplib::to_string(res.error());
          bench.SkipWithError(("request failed: " + route.name + ": " + why).c_str());
          return;
        }
      }
      const double p99 = percentile(ms, 0.99);
      bench.counters["p99_" + route.name] = p99;
      worst = std::max(worst, p99);
    }
    const auto samples = fps.samples();
    bench.counters["p99_max_ms"] = worst;
    bench.counters["loop_fps_min"] = samples.empty() ? 0.0 : *std::min_element(samples.begin(), samples.end());
    bench.counters["loop_fps_median"] = percentile(samples, 0.5);
  }
}

// The lambda runs before main, in time for the library to find the benchmark. Unset, empty or a
// value starting with 0 leaves it out.
const bool registered = [] {
  const char* on = std::getenv("QUELZO_BENCH_ROUTES");
  if (on == nullptr || *on == '\0' || *on == '0') return false;
  // One iteration, because the body starts a backend and seeds it anew, and its results are the
  // counters, not the loop time. Real time is used since the work is done in another process,
  // whose CPU time is not counted here.
  benchmark::RegisterBenchmark("BM_RoutesOverAFullDatabase", BM_RoutesOverAFullDatabase)
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  return true;
}();

}  // namespace
