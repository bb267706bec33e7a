// Eight threads writing, reading and queueing at once. Run under ThreadSanitizer for the race check; the duration
// of the mixed phase comes from QUELZO_STATE_STRESS_SECONDS (default 2 s).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "quelzo/domain/state.hpp"
#include "support/log_capture.hpp"

namespace quelzo::domain {
namespace {

using detection::Shot;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
// Must match the start of the manager's warning for a dropped event. If that wording changes,
// dropped events go uncounted and the sums below no longer add up.
constexpr const char* kDropPrefix = "Event queue full, dropping ";

// Text that is no number, or one out of range, makes stod throw and falls back to the default, as
// do zero and negative values: "0.5" gives half a second, "abc" and "-1" give 2 s.
std::chrono::duration<double> stress_duration() {
  if (const char* text = std::getenv("QUELZO_STATE_STRESS_SECONDS")) {
    try {
      const double seconds = std::stod(text);
      if (seconds > 0) return std::chrono::duration<double>(seconds);
    } catch (const std::exception&) {
    }
  }
  return std::chrono::duration<double>(2.0);
}

// Stores shots like a match service with a round in progress, counting them.
class CountingStore : public MatchServiceHandoff {
 public:
  // Single mode with an active round sends each shot to persist_shot(); stored_multi must
  // therefore stay at zero.
  bool is_multi_mode() override { return false; }
  bool has_active_round() override { return true; }
  bool persist_shot(const ShotHandoff&) override {
    ++stored;
    return true;
  }
  bool persist_shot_multi(const ShotHandoff&) override {
    ++stored_multi;
    return true;
  }
  std::atomic<long> stored{0};
  std::atomic<long> stored_multi{0};
};

class StateStressTest : public ::testing::Test {
 protected:
  // Declared before the manager, so it is built first and destroyed last and covers the manager's
  // whole life.
  support::LogCapture logs{"domain.state", {.replace_sinks = true, .max_kept = 1000, .counted_prefix = kDropPrefix}};
  StateManager manager{AppState::create_initial(TargetConfig(320, 240, 100))};

  // The producer and its running number let the receiving side check order for each producer
  // separately.
  static json tagged(int producer, long seq) { return json{{"producer", producer}, {"seq", seq}}; }
};

TEST_F(StateStressTest, MixedWritersReadersAndOneConsumerLoseNoAcceptedEvent) {
  CountingStore store;
  manager.set_match_service(&store);
  // Each image is filled with one value, 1 or 2, so the reader can tell an intact frame from one
  // pixel.
  const FramePtr frames[2] = {share_frame(cv::Mat(360, 640, CV_8UC3, cv::Scalar(1, 1, 1))),
                              share_frame(cv::Mat(360, 640, CV_8UC3, cv::Scalar(2, 2, 2)))};
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(stress_duration());
  constexpr int kProducers = kThreads - 2;  // plus one reader and one consumer

  std::atomic<bool> producers_done{false};
  // Each producer writes only its own element and the total is read after the joins, so plain
  // longs are enough. The same holds for consumed, which only the consumer thread changes.
  std::vector<long> emitted(kProducers, 0);
  std::atomic<long> shots_added{0};
  std::atomic<long> consistency_failures{0};
  std::atomic<long> order_failures{0};
  long consumed = 0;

  auto processing = [&] {  // producer 0: what the processing thread does
    long seq = 0;
    long& count = emitted[0];
    for (long i = 0; Clock::now() < deadline; ++i) {
      manager.set_frames(frames[i % 2], frames[(i + 1) % 2]);
      // Starts from the stats of the snapshot passed in, so shot_count and last_shot_time stay in
      // step with the shot list. Filling in a fresh ProcessingStats, or reading the stats before
      // update(), could overwrite what another thread's clear_shots() has just stored and trip the
      // reader's checks.
      manager.update([&](const AppState& s) {
        ProcessingStats stats = s.stats;
        stats.fps = 200.0;
        stats.frame_count = i;
        return s.with_stats(stats);
      });
      // The divisors 4, 5 and 7 mix the calls: 140 iterations give 35 shots, 28 status events and
      // 20 calibration shots. Each call counts as one event, whether it is queued or dropped.
      if (i % 4 == 0) {
        manager.add_shot(Shot{{300, 200}, {301, 202}, 8, 1.0 + static_cast<double>(i), true});
        ++shots_added;
        ++count;
      }
      if (i % 5 == 0) {
        manager.emit_aruco_status(tagged(0, seq++));
        ++count;
      }
      if (i % 7 == 0) {
        manager.add_calibration_shot({static_cast<int>(i % 640), 100});
        ++count;
      }
    }
  };

  auto http = [&](int id) {  // producers 1..: what route handlers do
    long seq = 0;
    long& count = emitted[id];
    for (long i = 0; Clock::now() < deadline; ++i) {
      // Adding the id staggers the threads: at i = 0 thread 1 enters calibration while thread 2
      // leaves it and thread 3 removes a shot.
      switch ((i + id) % 10) {
        case 0: manager.clear_shots(); ++count; break;
        case 1: manager.enter_rifle_calibration(); ++count; break;
        case 2: manager.exit_rifle_calibration(); ++count; break;
        // Counted only when a shot was removed; with an empty list no event is expected.
        case 3: if (manager.remove_last_calibration_shot()) ++count; break;
        // Each thread comes here every tenth iteration, so the zone alternates: thread 1 arrives
        // at i = 3, 13, 23 and sets center, full, center.
        case 4: manager.set_shooting_zone(i % 20 < 10 ? "center" : "full"); ++count; break;
        case 5:
          manager.set_shooting_box(i % 3 ? std::optional<ShootingBox>(ShootingBox{1, 2, 50, 60}) : std::nullopt);
          ++count;
          break;
        // Left out of the count on purpose: the final sum holds only if these three calls queue no
        // event.
        case 6:
          manager.toggle_calibration_mode();
          manager.set_rifle_settings(RifleSettings{1.5, -2.5, std::nullopt});
          manager.set_selected_shot_indices({0, 1, 2});
          break;
        case 7:
          (void)manager.compute_offset_from_calibration();
          (void)manager.is_position_in_shooting_zone(320, 180);
          (void)manager.is_position_in_shooting_box(10, 10);
          break;
        default: manager.emit_aruco_status(tagged(id, seq++)); ++count; break;
      }
    }
  };

  auto reader = [&] {
    while (Clock::now() < deadline) {
      // One snapshot serves the three checks below; fetching it anew for each would compare fields
      // from different moments.
      const auto s = manager.get_state();
      const bool counts_match = s->stats.shot_count == static_cast<std::int64_t>(s->shots->size());
      const bool last_time_matches = s->stats.last_shot_time.has_value() == !s->shots->empty();
      // A null frame passes, since the reader may run before the first set_frames().
      const bool frame_intact = !s->latest_frame || s->latest_frame->at<cv::Vec3b>(5, 5)[0] == 1 ||
                                s->latest_frame->at<cv::Vec3b>(5, 5)[0] == 2;
      if (!counts_match || !last_time_matches || !frame_intact) ++consistency_failures;
      (void)manager.get_latest_raw_frame();
      (void)manager.get_calibration_shots();
    }
  };

  auto consumer = [&] {
    std::map<int, long> last_seq;
    auto take = [&](std::chrono::milliseconds timeout) {
      auto event = manager.get_event(timeout);
      if (!event) return false;
      ++consumed;
      if (event->type == EVENT_ARUCO_STATUS) {
        const int producer = event->data["producer"].get<int>();
        const long seq = event->data["seq"].get<long>();
        // A producer's first event only sets the starting point. After that numbers must rise, but
        // gaps are fine because dropped events leave them: 3, 5, 9 passes, 3, 3 fails.
        auto [it, fresh] = last_seq.emplace(producer, seq);
        if (!fresh) {
          if (seq <= it->second) ++order_failures;
          it->second = seq;
        }
      }
      return true;
    };
    while (!producers_done.load()) take(std::chrono::milliseconds(5));
    // The producers have been joined by now, so nothing more is queued and the first empty result
    // means the queue is drained.
    while (take(std::chrono::milliseconds(0))) {
    }
  };

  std::vector<std::thread> producers;
  producers.emplace_back(processing);
  for (int id = 1; id < kProducers; ++id) producers.emplace_back(http, id);
  std::thread reading(reader);
  std::thread consuming(consumer);
  for (auto& t : producers) t.join();
  // Set only after the joins; any earlier and the consumer could stop with events still to come.
  producers_done = true;
  reading.join();
  consuming.join();
  // The store is a local of this test while the manager belongs to the fixture and outlives it, so
  // the pointer is taken back first.
  manager.set_match_service(nullptr);

  long total_emitted = 0;
  for (long n : emitted) total_emitted += n;
  RecordProperty("events_emitted", std::to_string(total_emitted));
  RecordProperty("events_delivered", std::to_string(consumed));
  RecordProperty("events_dropped", std::to_string(logs.counted()));
  RecordProperty("shots_added", std::to_string(shots_added.load()));
  // Without this, a run that emitted nothing would pass the sum below as 0 = 0.
  ASSERT_GT(total_emitted, 0);
  EXPECT_EQ(consumed + static_cast<long>(logs.counted()), total_emitted)
      << "every event is either delivered or dropped with its warning";
  EXPECT_EQ(order_failures.load(), 0) << "events of one producer arrive in the order they were queued";
  EXPECT_EQ(consistency_failures.load(), 0) << "a snapshot's shot count always matches its shot list";
  EXPECT_EQ(store.stored.load(), shots_added.load());
  EXPECT_EQ(store.stored_multi.load(), 0);
}

TEST_F(StateStressTest, ProducersNeverWaitOnAFullQueue) {
  constexpr long kPerThread = 40;  // 320 events against a limit of 100, nobody consuming
  std::vector<std::thread> producers;
  for (int id = 0; id < kThreads; ++id) {
    producers.emplace_back([&, id] {
      for (long seq = 0; seq < kPerThread; ++seq) manager.emit_aruco_status(tagged(id, seq));
    });
  }
  for (auto& t : producers) t.join();  // a producer waiting for room would hang here

  EXPECT_EQ(manager.queued_event_count(), domain::EVENT_QUEUE_MAX_SIZE);
  // 8 x 40 = 320 events less the 100 kept leaves 220 warnings.
  EXPECT_EQ(logs.counted(), kThreads * kPerThread - domain::EVENT_QUEUE_MAX_SIZE);

  // What was kept is, for each producer, the start of what it queued: only the newest events were dropped.
  std::map<int, std::vector<long>> kept;
  while (auto event = manager.get_event(std::chrono::milliseconds(0))) {
    kept[event->data["producer"].get<int>()].push_back(event->data["seq"].get<long>());
  }
  std::size_t total = 0;
  for (const auto& [producer, seqs] : kept) {
    // With nobody consuming, a full queue stays full, so each producer's kept numbers run from 0
    // without a gap: 0, 1, 2 passes, 0, 2 does not. Dropping the oldest events instead would make
    // them start higher.
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<long>(i)) << "producer " << producer;
    total += seqs.size();
  }
  // Also covers a producer with nothing kept, which has no entry in the map.
  EXPECT_EQ(total, domain::EVENT_QUEUE_MAX_SIZE);
}

TEST_F(StateStressTest, NothingIsLostBelowTheLimit) {
  constexpr long kPerThread = domain::EVENT_QUEUE_MAX_SIZE / kThreads;  // 12 each, 96 in all
  std::vector<std::thread> producers;
  for (int id = 0; id < kThreads; ++id) {
    producers.emplace_back([&, id] {
      for (long seq = 0; seq < kPerThread; ++seq) {
        // Odd numbers send a status event and even ones add a calibration shot, so both kinds
        // share the queue: six of each per thread.
        if (seq % 2) {
          manager.emit_aruco_status(tagged(id, seq));
        } else {
          manager.add_calibration_shot({id, static_cast<int>(seq)});
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(logs.counted(), 0u);
  long received = 0;
  while (manager.get_event(std::chrono::milliseconds(0))) ++received;
  EXPECT_EQ(received, kThreads * kPerThread);
  // Half of 96 is 48 shots. Halving works because the count per thread is even; with 13 each,
  // seven would be shots.
  EXPECT_EQ(manager.get_calibration_shots()->size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
}

}  // namespace
}  // namespace quelzo::domain
