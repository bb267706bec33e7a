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

#include "quelzo/application/core.hpp"
#include "support/log_capture.hpp"

namespace quelzo::application {
namespace {

using domain::AppState;
using domain::FramePtr;
using domain::ProcessingStats;
using domain::RifleSettings;
using domain::ShootingBox;
using domain::TargetConfig;
using domain::detection::Shot;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
// Start of the warning logged for a dropped event. The log capture counts messages by this text,
// so it has to match the logged wording for the totals to add up.
constexpr const char* kDropPrefix = "Event queue full, dropping ";

// An unset variable, text that is no number, zero and negative values all give 2 seconds: stod
// throws on unreadable text, and the empty handler lets control reach the default. stod reads a
// leading number, so "3s" gives 3 seconds.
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
class CountingStore : public ShotStore {
 public:
  // Reports a single-player round in progress, so shots are expected through persist_shot and
  // stored_multi has to stay 0.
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
  // Atomic, so the counts stay right whichever thread stores a shot while the test's own thread
  // reads the totals.
  std::atomic<long> stored{0};
  std::atomic<long> stored_multi{0};
};

class StateStressTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the capture is in place before core
  // exists and outlasts it, and manager refers into core, so it has to follow it.
  support::LogCapture logs{"application.state", {.replace_sinks = true, .max_kept = 1000, .counted_prefix = kDropPrefix}};
  ApplicationCore core{TargetConfig(320, 240, 100)};
  domain::StateManager& manager = core.state();

  void emit_aruco_status(const json& data) { core.events().publish(domain::make_aruco_status_event(data)); }

  // The sequence number rises by one with each tagged event of a producer, which lets the
  // receiving side check the order for each producer separately.
  static json tagged(int producer, long seq) { return json{{"producer", producer}, {"seq", seq}}; }
};

TEST_F(StateStressTest, MixedWritersReadersAndOneConsumerLoseNoAcceptedEvent) {
  CountingStore store;
  core.shots().connect_store(&store);
  // Each frame is filled with one value, 1 or 2, so the reader can recognise a pixel that belongs
  // to neither.
  const FramePtr frames[2] = {domain::share_frame(cv::Mat(360, 640, CV_8UC3, cv::Scalar(1, 1, 1))),
                              domain::share_frame(cv::Mat(360, 640, CV_8UC3, cv::Scalar(2, 2, 2)))};
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(stress_duration());
  // Of the 8 threads, 6 produce: one acts as the processing thread and five as route handlers.
  constexpr int kProducers = kThreads - 2;  // plus one reader and one consumer

  std::atomic<bool> producers_done{false};
  // Plain counters are enough: each producer changes only its own element, and the sum is taken
  // after the threads have been joined.
  std::vector<long> emitted(kProducers, 0);
  std::atomic<long> shots_to_store{0};
  std::atomic<long> consistency_failures{0};
  std::atomic<long> order_failures{0};
  // Changed only by the consumer thread and read after it has been joined.
  long consumed = 0;

  auto processing = [&] {  // producer 0: what the processing thread does
    long seq = 0;
    long& count = emitted[0];
    for (long i = 0; Clock::now() < deadline; ++i) {
      manager.update([&](const AppState& s) { return s.with_frames(frames[i % 2], frames[(i + 1) % 2]); });
      // The stats are copied from the state handed to the callback, not from an earlier snapshot,
      // which would bring back an old shot count after another thread has cleared the shots.
      manager.update([&](const AppState& s) {
        ProcessingStats stats = s.stats;
        stats.fps = 200.0;
        stats.frame_count = i;
        return s.with(&AppState::stats, stats);
      });
      if (i % 4 == 0) {
        // One fired during target set-up counts in no round: the store never sees it.
        if (!core.shots().add_shot(Shot{{300, 200}, {301, 202}, 8, 1.0 + static_cast<double>(i), true}).setup)
          ++shots_to_store;
        // Counted outside the condition, because a shot fired during set-up still queues an event
        // although it does not reach the store.
        ++count;
      }
      if (i % 5 == 0) {
        emit_aruco_status(tagged(0, seq++));
        ++count;
      }
      if (i % 7 == 0) {
        core.calibration().add_calibration_shot({static_cast<int>(i % 640), 100});
        ++count;
      }
    }
  };

  auto http = [&](int id) {  // producers 1..: what route handlers do
    long seq = 0;
    long& count = emitted[id];
    for (long i = 0; Clock::now() < deadline; ++i) {
      // Adding id starts each thread at a different step of the ten-step cycle, so different
      // operations overlap. For i = 0, thread 1 enters rifle calibration while thread 2 leaves it.
      switch ((i + id) % 10) {
        case 0: core.shots().clear_shots(); ++count; break;
        case 1: core.calibration().enter_rifle_calibration(); ++count; break;
        case 2: core.calibration().exit_rifle_calibration(); ++count; break;
        // Counted only when a calibration shot was removed, since a call that finds none queues no
        // event.
        case 3: if (core.calibration().remove_last_calibration_shot()) ++count; break;
        case 4: core.calibration().set_shooting_zone(i % 20 < 10 ? "center" : "full"); ++count; break;
        case 5:
          core.calibration().set_shooting_box(i % 3 ? std::optional<ShootingBox>(ShootingBox{1, 2, 50, 60}) : std::nullopt);
          ++count;
          break;
        // These three calls are not counted, so the totals at the end agree only as long as they
        // queue no event. Toggling the mode also makes shots of the processing thread fall inside
        // and outside target set-up.
        case 6:
          core.targets().toggle_calibration_mode();
          core.calibration().set_rifle_settings(RifleSettings{1.5, -2.5, std::nullopt});
          core.calibration().set_selected_shot_indices({0, 1, 2});
          break;
        case 7:
          (void)core.calibration().compute_offset_from_calibration();
          (void)manager.get_state()->is_position_in_shooting_zone(320, 180);
          (void)manager.get_state()->is_position_in_shooting_box(10, 10);
          break;
        // Steps 8 and 9 send tagged events, which carry the numbers for the order check.
        default: emit_aruco_status(tagged(id, seq++)); ++count; break;
      }
    }
  };

  auto reader = [&] {
    while (Clock::now() < deadline) {
      // The three checks read one snapshot. Fetching the state again between them could mix two
      // states and report a failure that is none.
      const auto s = manager.get_state();
      const bool counts_match = s->stats.shot_count == static_cast<std::int64_t>(s->shots->size());
      // A last shot time has to be present exactly when the shot list is not empty.
      const bool last_time_matches = s->stats.last_shot_time.has_value() == !s->shots->empty();
      const bool frame_intact = !s->latest_frame || s->latest_frame->at<cv::Vec3b>(5, 5)[0] == 1 ||
                                s->latest_frame->at<cv::Vec3b>(5, 5)[0] == 2;
      if (!counts_match || !last_time_matches || !frame_intact) ++consistency_failures;
      (void)manager.get_state()->latest_raw_frame;
      (void)manager.get_state()->calibration_shots;
    }
  };

  auto consumer = [&] {
    std::map<int, long> last_seq;
    // Returns false when no event came within the timeout, which the final drain uses as its end.
    auto take = [&](std::chrono::milliseconds timeout) {
      auto event = core.events().take(timeout);
      if (!event) return false;
      ++consumed;
      if (event->type == domain::EVENT_ARUCO_STATUS) {
        const int producer = event->data["producer"].get<int>();
        const long seq = event->data["seq"].get<long>();
        // emplace leaves an existing entry alone, so fresh is true only for a producer's first
        // tagged event. After that the number must rise, but it may skip: 5 followed by 8 is fine
        // because 6 and 7 may have been dropped, while 8 followed by 8 is a failure.
        auto [it, fresh] = last_seq.emplace(producer, seq);
        if (!fresh) {
          if (seq <= it->second) ++order_failures;
          it->second = seq;
        }
      }
      return true;
    };
    while (!producers_done.load()) take(std::chrono::milliseconds(5));
    // The producers have ended, so the queue can only shrink and the first empty take means that
    // it is drained.
    while (take(std::chrono::milliseconds(0))) {
    }
  };

  std::vector<std::thread> producers;
  producers.emplace_back(processing);
  for (int id = 1; id < kProducers; ++id) producers.emplace_back(http, id);
  std::thread reading(reader);
  std::thread consuming(consumer);
  for (auto& t : producers) t.join();
  // Set only after the producers have been joined. Set earlier, the consumer could find the queue
  // empty for a moment and stop while events were still coming, and the totals would not match.
  producers_done = true;
  reading.join();
  consuming.join();
  // The store is a local of this test while core lives on in the fixture, so it is disconnected
  // before it goes out of scope.
  core.shots().connect_store(nullptr);

  long total_emitted = 0;
  for (long n : emitted) total_emitted += n;
  RecordProperty("events_emitted", std::to_string(total_emitted));
  RecordProperty("events_delivered", std::to_string(consumed));
  RecordProperty("events_dropped", std::to_string(logs.counted()));
  RecordProperty("shots_to_store", std::to_string(shots_to_store.load()));
  ASSERT_GT(total_emitted, 0);
  // For example, 1000 queued events with 40 drop warnings must leave exactly 960 consumed.
  EXPECT_EQ(consumed + static_cast<long>(logs.counted()), total_emitted)
      << "every event is either delivered or dropped with its warning";
  EXPECT_EQ(order_failures.load(), 0) << "events of one producer arrive in the order they were queued";
  EXPECT_EQ(consistency_failures.load(), 0) << "a snapshot's shot count always matches its shot list";
  EXPECT_EQ(store.stored.load(), shots_to_store.load());
  EXPECT_EQ(store.stored_multi.load(), 0);
}

TEST_F(StateStressTest, ProducersNeverWaitOnAFullQueue) {
  constexpr long kPerThread = 40;  // 320 events against a limit of 100, nobody consuming
  std::vector<std::thread> producers;
  for (int id = 0; id < kThreads; ++id) {
    producers.emplace_back([&, id] {
      for (long seq = 0; seq < kPerThread; ++seq) emit_aruco_status(tagged(id, seq));
    });
  }
  for (auto& t : producers) t.join();  // a producer waiting for room would hang here

  EXPECT_EQ(core.events().size(), domain::EVENT_QUEUE_MAX_SIZE);
  // One warning for each dropped event: 320 - 100 = 220.
  EXPECT_EQ(logs.counted(), kThreads * kPerThread - domain::EVENT_QUEUE_MAX_SIZE);

  // What was kept is, for each producer, the start of what it queued: only the newest events were dropped.
  std::map<int, std::vector<long>> kept;
  while (auto event = core.events().take(std::chrono::milliseconds(0))) {
    kept[event->data["producer"].get<int>()].push_back(event->data["seq"].get<long>());
  }
  std::size_t total = 0;
  for (const auto& [producer, seqs] : kept) {
    // The numbers kept must run 0, 1, 2 without a gap. With nobody consuming, the queue stays full
    // once it has filled, so after a producer's first dropped event its later ones are dropped
    // too.
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<long>(i)) << "producer " << producer;
    total += seqs.size();
  }
  EXPECT_EQ(total, domain::EVENT_QUEUE_MAX_SIZE);
}

TEST_F(StateStressTest, NothingIsLostBelowTheLimit) {
  // The division rounds down, which keeps the total at or below the limit whatever the two
  // constants are.
  constexpr long kPerThread = domain::EVENT_QUEUE_MAX_SIZE / kThreads;  // 12 each, 96 in all
  std::vector<std::thread> producers;
  for (int id = 0; id < kThreads; ++id) {
    producers.emplace_back([&, id] {
      for (long seq = 0; seq < kPerThread; ++seq) {
        // Odd numbers queue a status event and even ones add a calibration shot, one event each,
        // so both ways into the queue are used at once.
        if (seq % 2) {
          emit_aruco_status(tagged(id, seq));
        } else {
          core.calibration().add_calibration_shot({id, static_cast<int>(seq)});
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(logs.counted(), 0u);
  long received = 0;
  while (core.events().take(std::chrono::milliseconds(0))) ++received;
  EXPECT_EQ(received, kThreads * kPerThread);
  // Six of each thread's 12 numbers are even, so 8 times 6 = 48 calibration shots must be in the
  // state, which shows that no concurrent update overwrote another.
  EXPECT_EQ(manager.get_state()->calibration_shots->size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
}

}  // namespace
}  // namespace quelzo::application
