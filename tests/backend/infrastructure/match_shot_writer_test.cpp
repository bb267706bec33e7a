// Scored shots handed over by the processing thread: the hand-off never waits for the disk, the writer stores them
// in the round they were shot in, and completing a round or ending a match waits for them, so no shot is lost and a
// shot that races a change of round is stored whole before it or not at all.
#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "match_service_support.hpp"
#include "quelzo/application/event_queue.hpp"
#include "quelzo/application/shot_series.hpp"
#include "quelzo/domain/state.hpp"

namespace quelzo::infrastructure {
namespace {
using namespace application;
using namespace std::chrono_literals;
using testing::MatchServiceTest;
constexpr auto ERR = spdlog::level::err;

// While armed, holds every commit of the store until opened, and counts the commits it holds.
class CommitGate {
 public:
  void operator()() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !armed_; });
  }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void open() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }
  void wait_until_holding() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_ > 0; });
  }
  int held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  int held_ = 0;
};

class MatchShotWriter : public MatchServiceTest {
 protected:
  // A failed test may leave the disk held: the service's writer must be able to end.
  ~MatchShotWriter() override { gate->open(); }

  // A new service whose store runs `before_commit` inside every commit.
  void slow_disk(std::function<void()> before_commit, std::size_t queue_capacity = SHOT_STORAGE_QUEUE_CAPACITY) {
    service.reset();
    store = std::make_shared<testing::CountingStore>(database_, DbMatchStoreOptions{std::move(before_commit)});
    service = make_service(queue_capacity);
  }
  void gated(std::size_t queue_capacity = SHOT_STORAGE_QUEUE_CAPACITY) {
    slow_disk([gate = gate] { (*gate)(); }, queue_capacity);
  }
  int frames_of_round(const std::string& round_id) {
    int frames = 0;
    for (const auto& s : shots.get_all(round_id)) frames += static_cast<int>(s.frames.size());
    return frames;
  }
  std::string current_round() { return service->current_round_id().value(); }

  std::shared_ptr<CommitGate> gate = std::make_shared<CommitGate>();
};

// The first shot's commit is held on the disk; the processing thread's next hand-offs, and its reads of the
// position, all return while it is held.
TEST_F(MatchShotWriter, HandingOverNeverWaitsForTheDiskOrTheServiceLock) {
  gated();
  service->start_training_session(anna, std::nullopt);
  service->start_match("warm_up");
  ShotStore& intake = service->shot_store();
  gate->arm();
  ASSERT_TRUE(intake.persist_shot(handoff(1, 10, 8)));
  gate->wait_until_holding();  // the writer is inside the commit, holding the service's lock

  for (int i = 2; i <= 11; ++i) {
    EXPECT_TRUE(intake.has_active_round());
    EXPECT_FALSE(intake.is_multi_mode());
    EXPECT_TRUE(intake.persist_shot(handoff(i, i % 11, 8)));
  }
  EXPECT_EQ(gate->held(), 1);

  gate->open();
  const std::string round = current_round();
  ASSERT_TRUE(service->complete_round());
  EXPECT_EQ(shots.get_round_stats(round).count, 11);
  EXPECT_EQ(frames_of_round(round), 88);
}

// Every commit takes 50 ms, several frame budgets: the shots of a quick series all reach their round before it is
// completed, and the match's score counts them all.
TEST_F(MatchShotWriter, WithASlowDiskNoShotIsLostAndTheRoundsCountEveryShot) {
  slow_disk([] { std::this_thread::sleep_for(50ms); });
  // Shooting, not setting the target up: the shots count.
  domain::StateManager state(
      domain::AppState::create_initial(domain::TargetConfig(320, 180, 100)).with(&domain::AppState::calibration_mode, false));
  EventQueue events;
  ShotSeries series(state, events);
  series.connect_store(&service->shot_store());
  const auto shoot = [&](int n, int points) {
    for (int i = 0; i < n; ++i) {
      domain::detection::Shot shot;
      shot.detected_position = shot.adjusted_position = {300 + i, 170};
      shot.score = points;
      shot.timestamp = 1.7e9 + i;
      std::vector<FrameCandidate> frames(8, FrameCandidate{300 + i, 170, 0.8, 50});
      series.add_shot(shot, frames, 3);
    }
  };
  service->start_training_session(anna, std::nullopt);
  const MatchRecord match = service->start_match("warm_up", "solo", 2);

  const std::string first = current_round();
  shoot(12, 9);
  const auto completed = service->complete_round();
  ASSERT_TRUE(completed);
  EXPECT_EQ(shots.get_round_stats(first), (RoundStats{12, 108, 9.0, 9, 9}));
  EXPECT_EQ(frames_of_round(first), 96);
  shoot(2, 5);  // between rounds: not handed over at all
  service->start_next_round();
  const std::string second = current_round();
  shoot(5, 7);
  EXPECT_EQ(service->get_current_round_stats(), (RoundStats{5, 35, 7.0, 7, 7}));
  shoot(3, 10);
  const auto ended = service->end_match();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->final_score, 108 + 35 + 30);
  EXPECT_EQ(shots.get_round_stats(second).count, 8);
  EXPECT_EQ(count_rows("shots"), 20);
  EXPECT_EQ(count_rows("shot_frames"), 160);
  for (const auto& shot : shots.get_all(first)) EXPECT_EQ(shot.best_frame_index, 3);
  EXPECT_EQ(status_of_match(match.id), "finished");
  series.connect_store(nullptr);
}

// The processing thread hands shots over while the routes complete and start rounds as fast as they can: each shot
// is stored whole in the round that was in progress when it was handed over, or not at all; none handed over during
// a round is lost, and none lands in a round completed before it was handed over.
TEST_F(MatchShotWriter, AShotRacingACompletedRoundIsStoredWholeBeforeOrNotAtAll) {
  constexpr int SHOTS = 600;
  constexpr int FRAMES = 8;
  service = make_service(SHOTS);  // the backlog a slow disk builds up is not refused
  service->start_training_session(anna, std::nullopt);
  const MatchRecord match = service->start_match("warm_up", "solo", 1'000'000);

  // Per sequence number: `begun` before the position is read, `handed` once the hand-off returned.
  std::atomic<int> begun{0};
  std::atomic<int> handed{0};
  std::thread processing([&] {
    ShotStore& intake = service->shot_store();
    for (int seq = 1; seq <= SHOTS; ++seq) {
      begun = seq;
      try {
        if (intake.has_active_round()) intake.persist_shot(handoff(seq, seq % 11, FRAMES));
      } catch (const std::exception& error) {
        ADD_FAILURE() << "shot " << seq << ": " << error.what();
      }
      handed = seq;
      std::this_thread::sleep_for(2ms);
    }
  });
  // Shots after `started` saw the round in progress; those up to `completing` were handed over before it was
  // completed; those after `completed` came once it was.
  struct Window {
    int round_number, started, completing, completed;
  };
  std::vector<Window> windows;
  for (int k = 1; handed < SHOTS; ++k) {
    Window w{k, begun, 0, 0};
    while (handed < std::min(w.started + 3, SHOTS)) std::this_thread::yield();
    w.completing = handed;
    service->complete_round();
    w.completed = begun;
    windows.push_back(w);
    service->start_next_round();
  }
  processing.join();
  service->end_match();

  std::map<int, int> round_of;  // sequence number -> round number
  for (const auto& round : rounds.get_all(match.id)) {
    for (const auto& shot : shots.get_all(round.id)) {
      EXPECT_EQ(shot.frames.size(), static_cast<std::size_t>(FRAMES)) << "shot " << shot.coordinates_x;
      const int seq = static_cast<int>(shot.coordinates_x);
      EXPECT_TRUE(round_of.emplace(seq, round.round_number).second) << "stored twice: " << seq;
    }
  }
  ASSERT_GE(windows.size(), 5u);
  for (const Window& w : windows) {
    for (int seq = w.started + 1; seq <= w.completing; ++seq)
      EXPECT_EQ(round_of.count(seq) ? round_of[seq] : 0, w.round_number) << "shot " << seq << " lost";
    for (const auto& [seq, round] : round_of) {
      if (round == w.round_number) {
        EXPECT_LE(seq, w.completed) << "shot " << seq << " after round " << round;
      }
    }
  }
  int previous = 0;
  for (const auto& [seq, round] : round_of) {
    EXPECT_GE(round, previous) << "shot " << seq << " stored out of order";
    previous = round;
  }
  EXPECT_EQ(count_rows("shot_frames"), FRAMES * count_rows("shots"));
}

TEST_F(MatchShotWriter, AFullQueueRefusesTheShotWithoutWaiting) {
  gated(2);
  service->start_training_session(anna, std::nullopt);
  service->start_match("warm_up");
  ShotStore& intake = service->shot_store();
  gate->arm();
  intake.persist_shot(handoff(1, 5));
  gate->wait_until_holding();
  EXPECT_TRUE(intake.persist_shot(handoff(2, 5)));
  EXPECT_TRUE(intake.persist_shot(handoff(3, 5)));
  EXPECT_THAT([&] { intake.persist_shot(handoff(4, 5)); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("Shot storage queue full (2 shots waiting)")));
  gate->open();
  const std::string round = current_round();
  service->complete_round();
  EXPECT_EQ(shots.get_round_stats(round).count, 3);
}

// What the storage said, as the screens hear it.
class StorageTold {
 public:
  void operator()(const StorageHealth& health) {
    std::lock_guard lock(mutex_);
    told_.push_back(health);
  }
  std::vector<StorageHealth> all() {
    std::lock_guard lock(mutex_);
    return told_;
  }

 private:
  std::mutex mutex_;
  std::vector<StorageHealth> told_;
};

template <typename Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 1000 && !predicate(); ++i) std::this_thread::sleep_for(5ms);
  return predicate();
}

TEST_F(MatchShotWriter, ShotsTheDatabaseRefusesForNowAreKeptAndStoredInOrderOnceItTakesThemAgain) {
  auto told = std::make_shared<StorageTold>();
  service.reset();
  service = std::make_unique<MatchService>(MatchServicePorts{.store = store,
                                                             .sync = sync,
                                                             .shot_queue_capacity = 3,
                                                             .storage_changed = [told](const StorageHealth& h) { (*told)(h); },
                                                             .storage_retry_interval = 20ms});
  service->start_training_session(anna, std::nullopt);
  service->start_match("warm_up");
  const std::string round = current_round();
  ShotStore& intake = service->shot_store();

  store->refusing_shots = true;
  for (int points = 1; points <= 3; ++points) intake.persist_shot(handoff(points, points));
  ASSERT_TRUE(eventually([&] { return !service->storage_health().ok; }));
  // Kept, not lost: the operations go on, the queue's bound holds and its overflow is counted.
  service->flush();
  EXPECT_EQ(count_rows("shots"), 0);
  EXPECT_THROW(intake.persist_shot(handoff(4, 4)), std::runtime_error);
  const StorageHealth failing = service->storage_health();
  EXPECT_EQ(failing, (StorageHealth{.ok = false, .reason = "disk_full", .message = "The disk is full", .queued = 3,
                                    .overflowed = 1}));

  store->refusing_shots = false;
  ASSERT_TRUE(eventually([&] { return service->storage_health().ok; }));
  std::vector<int> stored;
  for (const auto& shot : shots.get_all(round)) stored.push_back(shot.points);
  EXPECT_EQ(stored, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(service->storage_health(), (StorageHealth{.ok = true, .queued = 0, .overflowed = 1}));

  // Said once as it started, once for the overflow, once as it ended; the retries in between said nothing.
  const auto all = told->all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_FALSE(all[0].ok);
  EXPECT_EQ(all[1].overflowed, 1u);
  EXPECT_TRUE(all[2].ok);
  EXPECT_EQ(log.count_prefix(ERR, "Shots kept until the database takes them: The disk is full"), 1u);
  EXPECT_EQ(log.count_prefix(ERR, "Failed to persist shot"), 0u);
}

TEST_F(MatchShotWriter, AShotThatCannotBeStoredIsLoggedAndTheNextOnesAreStored) {
  service->start_training_session(anna, std::nullopt);
  const MatchRecord match = service->start_match("warm_up", "solo", 2);
  raw().exec("DELETE FROM rounds WHERE match_id = '" + match.id + "'");
  service->shot_store().persist_shot(handoff(1, 5, 8));
  service->flush();
  EXPECT_EQ(log.count_prefix(ERR, "Failed to persist shot: FOREIGN KEY"), 1u);
  EXPECT_EQ(count_rows("shot_frames"), 0);

  service->start_next_round();
  service->shot_store().persist_shot(handoff(2, 6, 8));
  service->shot_store().persist_shot(handoff(3, 7, 8));
  // Ending the service stores what is still queued.
  service.reset();
  EXPECT_EQ(count_rows("shots"), 2);
  EXPECT_EQ(count_rows("shot_frames"), 16);
}

TEST_F(MatchShotWriter, InAMultiPlayerGameTheSeriesHandsShotsToTheActivePlayer) {
  // Shooting, not setting the target up: the shots count.
  domain::StateManager state(
      domain::AppState::create_initial(domain::TargetConfig(320, 180, 100)).with(&domain::AppState::calibration_mode, false));
  EventQueue events;
  ShotSeries series(state, events);
  series.connect_store(&service->shot_store());
  domain::detection::Shot shot;
  shot.adjusted_position = {310, 175};
  shot.score = 8;
  shot.timestamp = 1.7e9;

  const MultiGameStart game = service->start_multi_game({anna, ben}, "warm_up");
  EXPECT_TRUE(service->shot_store().is_multi_mode());
  series.add_shot(shot);
  service->switch_active_player(ben);
  series.add_shot(shot.with_score(6));
  service->flush();
  const auto round_of = [&](const std::string& player) {
    return rounds.get_latest(game.player_data.at(player).match_id).value().id;
  };
  ASSERT_EQ(shots.get_all(round_of(anna)).size(), 1u);
  EXPECT_EQ(shots.get_all(round_of(anna)).front().shooter_id, anna);
  ASSERT_EQ(shots.get_all(round_of(ben)).size(), 1u);
  EXPECT_EQ(shots.get_all(round_of(ben)).front().points, 6);
  EXPECT_EQ(shots.get_all(round_of(ben)).front().shooter_id, ben);
  series.connect_store(nullptr);
}

}  // namespace
}  // namespace quelzo::infrastructure
