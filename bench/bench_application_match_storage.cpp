// The real loop on the paced simulator while a round is played and every scored shot is stored, on a disk whose
// commits take the given time: through the match service's writer (what the backend does) and, for comparison,
// stored on the processing thread itself. Reports the lowest and mean fps statistic and the shots seen, stored and
// counted by the round's statistics.
//
// Opt-in, as each run lasts the given seconds:
//   QUELZO_BENCH_STORAGE_LOOP_SECONDS=30 bench_application_match_storage
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <opencv2/core.hpp>

#include "quelzo/application/match_service.hpp"
#include "quelzo/application/video_pipeline.hpp"
#include "quelzo/infrastructure/debug_frames.hpp"
#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/match_store.hpp"
#include "quelzo/infrastructure/repositories/local_user_repository.hpp"
#include "quelzo/infrastructure/simulated_camera.hpp"
#include "paced_loop.hpp"
#include "support/temp_dir.hpp"

namespace {
using namespace quelzo;

// Stores each shot before the hand-off returns, on the processing thread.
class StoreOnTheLoop final : public application::ShotStore {
 public:
  explicit StoreOnTheLoop(application::MatchService& service) : service_(service) {}
  bool offer(const application::ShotHandoff& shot) override {
    return service_
        .persist_shot(shot.x, shot.y, shot.points, std::chrono::floor<std::chrono::microseconds>(shot.timestamp),
                      shot.frame_candidates, shot.best_frame_index)
        .has_value();
  }

 private:
  application::MatchService& service_;
};

// 210 frames per second, a 4-frame pulse about every quarter of a second on the target, debug saver on.
void BM_PacedLoopStoringShots(benchmark::State& bench, int seconds, int commit_ms, bool on_the_loop) {
  cv::setNumThreads(0);
  support::TempDir dir;
  domain::SimulatorScript script;
  std::vector<domain::SimulatedPulse> pulses;
  for (int k = 0; k < 20; ++k)
    pulses.push_back({1 + 52 * k + 20, 4, 290.0 + 3.0 * k, 110.0 + 2.0 * k, k % 3 == 0 ? 10.0 : 5.0});
  script.pulses = pulses;
  script.loop = true;
  script.frames = 1050;

  for (auto _ : bench) {
    auto database = infrastructure::LocalDatabase::open(dir.path() / "quelzo.db");
    std::string shooter;
    {
      auto db = database->session();
      shooter = infrastructure::repositories::LocalUserRepository(db).create("Bench").id;
    }
    const auto delay = std::chrono::milliseconds(commit_ms);
    application::MatchService service(
        {.store = std::make_shared<infrastructure::DbMatchStore>(
             database, infrastructure::DbMatchStoreOptions{[delay] { std::this_thread::sleep_for(delay); }}),
         .sync = nullptr});
    service.start_training_session(shooter, std::nullopt);
    const auto match = service.start_match("max_points_shots");
    StoreOnTheLoop blocking(service);

    auto camera = std::make_shared<infrastructure::SimulatedCamera>(script, /*paced=*/true);
    infrastructure::DebugFrameSaver saver({.root = dir.path() / "debug"});
    const domain::TargetConfig target(camera->target_center().x, camera->target_center().y, camera->target_radius());
    auto core = std::make_shared<application::ApplicationCore>(
        target, application::CorePorts{.frames = camera, .debug_frames = &saver});
    core->state().set(&domain::AppState::calibration_mode, false);
    core->shots().connect_store(on_the_loop ? static_cast<application::ShotStore*>(&blocking)
                                            : &service.shot_store());
    application::VideoProcessor processor(core);

    const paced::LoopRun run = paced::run_loop(*core, processor, seconds);
    core->shots().connect_store(nullptr);
    service.complete_round();
    const auto details = service.get_match_details(match.id);
    saver.flush();

    paced::report(bench, run);
    bench.counters["shots"] = static_cast<double>(core->state().get_state()->shots->size());
    bench.counters["round_count"] = (*details)["rounds"][0]["stats"]["count"].get<double>();
  }
}

const bool storage_loop_registered = [] {
  const char* seconds = std::getenv("QUELZO_BENCH_STORAGE_LOOP_SECONDS");
  if (seconds == nullptr || std::atoi(seconds) < 3) return false;
  const int s = std::atoi(seconds);
  for (const int commit_ms : {0, 50}) {
    for (const bool on_the_loop : {false, true}) {
      const std::string name = std::string("BM_PacedLoopStoringShots/commit_ms:") + std::to_string(commit_ms) +
                               (on_the_loop ? "/on_the_loop" : "/writer");
      benchmark::RegisterBenchmark(name.c_str(), BM_PacedLoopStoringShots, s, commit_ms, on_the_loop)
          ->Iterations(1)
          ->Unit(benchmark::kSecond)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
