/*
 * Checks the rules the domain entities keep when they are built and when they change. Ids and
 * timestamps that the caller leaves out are filled in at construction, while bad points or a bad
 * e-mail address make the constructor throw ValidationError. A change goes through a with_ method,
 * which returns a changed copy and leaves the source as it was. Ending or completing something a
 * second time gives back an equal value, so the first result stands. The session tests build their
 * data through shot_at and session_of, and the stamping tests share expect_stamped_now.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quelzo/domain_kernel/entities/app_session.hpp"
#include "quelzo/domain_kernel/entities/club.hpp"
#include "quelzo/domain_kernel/entities/match.hpp"
#include "quelzo/domain_kernel/entities/round.hpp"
#include "quelzo/domain_kernel/entities/session.hpp"
#include "quelzo/domain_kernel/entities/shot.hpp"
#include "quelzo/domain_kernel/entities/training_group.hpp"
#include "quelzo/domain_kernel/entities/user.hpp"
#include "quelzo/domain_kernel/errors.hpp"

namespace quelzo::domain_kernel {
namespace {

using namespace std::chrono_literals;

// This is 09:26:00.000053. The 53us give the sum microsecond resolution, and chrono refuses to
// convert that implicitly to a coarser integer type, so the line also holds DateTime to
// microseconds or finer.
const DateTime T0 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + 9h + 26min + 53us;

// Defaults are stamped at build time: between the instants taken before and after.
template <typename Build, typename Stamp>
void expect_stamped_now(Build build, Stamp stamp) {
  const auto before = now();
  const auto value = build();
  const auto after = now();
  // Both bounds accept equality, because the three clock readings may fall within one tick.
  EXPECT_LE(before, stamp(value));
  EXPECT_LE(stamp(value), after);
}

TEST(AppSession, DefaultsAndTheSecondName) {
  // The two names are one type, not a base and a derived class, so code may mix them freely; the
  // check happens at compile time.
  static_assert(std::is_same_v<TrainingSession, AppSession>);
  const auto shooter = Uuid::generate();
  const TrainingSession a(shooter);
  // The same shooter may hold several sessions: nothing but the generated id tells these two apart
  // for certain.
  const TrainingSession b(shooter);
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.id().version(), 4);
  EXPECT_EQ(a.shooter_id(), shooter);
  EXPECT_TRUE(a.is_active());
  expect_stamped_now([&] { return AppSession(shooter); }, [](const AppSession& s) { return s.date_start(); });
}

TEST(AppSession, EndTimeIsSetOnceOnly) {
  const AppSession open(Uuid::generate(), {.date_start = T0});
  const auto ended = open.with_end_time(T0 + 1h);
  EXPECT_TRUE(open.is_active());  // the original is untouched
  EXPECT_FALSE(ended.is_active());
  EXPECT_EQ(ended.date_end(), T0 + 1h);
  EXPECT_EQ(ended.id(), open.id());
  EXPECT_EQ(ended.date_start(), T0);

  // The end already stored wins over a later one and over the default of the current time, so both
  // calls must return a value equal to ended.
  EXPECT_EQ(ended.with_end_time(T0 + 2h), ended);
  EXPECT_EQ(ended.with_end_time(), ended);

  expect_stamped_now([&] { return open.with_end_time(); }, [](const AppSession& s) { return *s.date_end(); });
}

TEST(Match, Defaults) {
  const auto session = Uuid::generate();
  const Match match(session, GameType::MAX_POINTS_SHOTS);
  EXPECT_EQ(match.training_session_id(), session);
  EXPECT_EQ(match.game_type(), GameType::MAX_POINTS_SHOTS);
  EXPECT_EQ(match.mode(), MatchMode::SOLO);
  EXPECT_EQ(match.nb_rounds(), 1);
  EXPECT_EQ(match.status(), MatchStatus::IN_PROGRESS);
  EXPECT_EQ(match.final_score(), 0);
  // These checks ask whether the optional holds a value at all. A stored time of 0 would count as
  // present and fail, unlike final_score, whose default is a plain 0.
  EXPECT_FALSE(match.final_time());
  EXPECT_FALSE(match.is_challenge());
  EXPECT_FALSE(match.challenge_date());
  EXPECT_FALSE(match.completed_at());
  EXPECT_FALSE(match.is_completed());
  expect_stamped_now([&] { return Match(session, GameType::WARM_UP); }, [](const Match& m) { return m.created_at(); });
}

TEST(Match, CompletionSetsTheResultOnce) {
  const Match open(Uuid::generate(), GameType::FIRST_TO_50, {.nb_rounds = 3, .created_at = T0});
  // Completion sets status, score, time and completion instant together; id, round count and
  // creation time carry over from the open match.
  const auto done = open.with_completion(48, 2345, T0 + 5min);
  EXPECT_FALSE(open.is_completed());
  EXPECT_TRUE(done.is_completed());
  EXPECT_EQ(done.status(), MatchStatus::COMPLETED);
  EXPECT_EQ(done.final_score(), 48);
  EXPECT_EQ(done.final_time(), 2345);
  EXPECT_EQ(done.completed_at(), T0 + 5min);
  EXPECT_EQ(done.id(), open.id());
  EXPECT_EQ(done.nb_rounds(), 3);
  EXPECT_EQ(done.created_at(), T0);

  // A second completion never overwrites the result.
  EXPECT_EQ(done.with_completion(10, 999, T0 + 1h), done);
  EXPECT_EQ(done.with_completion(10), done);
}

// A completion that names no time falls back on the match's own: 1500 stays 1500, and a match that
// had none stays without one.
TEST(Match, CompletionWithoutTimeKeepsTheStoredTime) {
  const Match open(Uuid::generate(), GameType::FIRST_TO_50, {.final_time = 1500});
  const auto done = open.with_completion(50);
  EXPECT_EQ(done.final_time(), 1500);
  EXPECT_EQ(done.final_score(), 50);
  expect_stamped_now([&] { return open.with_completion(50); }, [](const Match& m) { return *m.completed_at(); });

  EXPECT_FALSE(Match(Uuid::generate(), GameType::MAX_POINTS_TIME).with_completion(12).final_time());
}

TEST(Match, OnlyWarmUpStaysOffTheWeb) {
  // Looping over the whole list means that a game type added later is expected to sync as well,
  // until this test says otherwise.
  for (GameType type : ALL_GAME_TYPES)
    EXPECT_EQ(Match(Uuid::generate(), type).should_sync_to_web(), type != GameType::WARM_UP) << type;
}

TEST(Match, KeepsEveryGivenField) {
  const auto id = Uuid::generate();
  const Date day = std::chrono::year{2026} / 2 / 1;
  // A match can be built already completed, result included, without going through
  // with_completion. Each option differs from its default, so one that is dropped on the way shows
  // up below.
  const Match match(Uuid::generate(), GameType::FIRST_TO_50,
                    {.id = id, .mode = MatchMode::MULTIPLAYER_LOCAL, .nb_rounds = 4, .status = MatchStatus::COMPLETED,
                     .final_score = 50, .final_time = 1234, .is_challenge = true, .challenge_date = day,
                     .created_at = T0, .completed_at = T0 + 1min});
  EXPECT_EQ(match.id(), id);
  EXPECT_EQ(match.mode(), MatchMode::MULTIPLAYER_LOCAL);
  EXPECT_EQ(match.nb_rounds(), 4);
  EXPECT_TRUE(match.is_completed());
  EXPECT_EQ(match.final_score(), 50);
  EXPECT_EQ(match.final_time(), 1234);
  EXPECT_TRUE(match.is_challenge());
  EXPECT_EQ(match.challenge_date(), day);
  EXPECT_EQ(match.created_at(), T0);
  EXPECT_EQ(match.completed_at(), T0 + 1min);
}

TEST(Round, CompletionOnlyOfAnActiveRound) {
  const auto match = Uuid::generate();
  const Round open(match, 2, {.started_at = T0});
  EXPECT_TRUE(open.is_active());
  EXPECT_EQ(open.match_id(), match);
  EXPECT_EQ(open.round_number(), 2);
  EXPECT_EQ(open.status(), RoundStatus::IN_PROGRESS);
  EXPECT_FALSE(open.ended_at());

  const auto done = open.with_completion(T0 + 90s);
  // Completing returned a new round, so the open one must still count as active afterwards.
  EXPECT_TRUE(open.is_active());
  EXPECT_FALSE(done.is_active());
  EXPECT_EQ(done.status(), RoundStatus::COMPLETED);
  EXPECT_EQ(done.ended_at(), T0 + 90s);
  EXPECT_EQ(done.started_at(), T0);

  EXPECT_EQ(done.with_completion(T0 + 1h), done);
  EXPECT_EQ(done.with_completion(), done);

  // A round stored as completed without an end stays that way.
  const Round stored(match, 1, {.status = RoundStatus::COMPLETED});
  // The status decides whether completion applies, not the missing end: ended_at is empty here,
  // yet T0 must not be filled in.
  EXPECT_EQ(stored.with_completion(T0), stored);

  expect_stamped_now([&] { return Round(match, 1); }, [](const Round& r) { return r.started_at(); });
  expect_stamped_now([&] { return open.with_completion(); }, [](const Round& r) { return *r.ended_at(); });
}

TEST(Shot, PointsMustBeZeroToTen) {
  const auto round = Uuid::generate();
  // Both ends of the range are allowed. The check sits in the constructor, so a shot with 11
  // points cannot come into being.
  for (int points : {0, 1, 5, 9, 10}) EXPECT_EQ(Shot(round, {1, 2}, points).points(), points);
  for (int points : {-1, 11, -100, 1000}) {
    SCOPED_TRACE(points);
    EXPECT_THROW(Shot(round, {1, 2}, points), ValidationError);
  }
  try {
    // FAIL is reached only when the constructor does not throw. The loop above checks the type of
    // the error, this block its exact text.
    Shot(round, {0, 0}, 11);
    FAIL() << "points 11 were accepted";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "points must be between 0 and 10, got 11");
  }
}

TEST(Shot, FieldsAndDefaults) {
  const auto round = Uuid::generate();
  const auto shooter = Uuid::generate();
  const Shot plain(round, {12.5, -3.0}, 7);
  EXPECT_EQ(plain.round_id(), round);
  EXPECT_FALSE(plain.shooter_id());
  EXPECT_EQ(plain.coordinates(), (Coordinates{12.5, -3.0}));
  // Two shots with the same round, place and points are still two shots, told apart by their
  // generated ids.
  EXPECT_NE(plain.id(), Shot(round, {12.5, -3.0}, 7).id());
  expect_stamped_now([&] { return Shot(round, {0, 0}, 1); }, [](const Shot& s) { return s.timestamp(); });

  const auto id = Uuid::generate();
  const Shot full(round, {1, 1}, 10, {.id = id, .shooter_id = shooter, .timestamp = T0});
  EXPECT_EQ(full.id(), id);
  EXPECT_EQ(full.shooter_id(), shooter);
  EXPECT_EQ(full.timestamp(), T0);
}

// Each shot gets a random round and a fixed 5 points, because the session rules tested below look
// at coordinates and not at points.
Shot shot_at(double x, double y) { return Shot(Uuid::generate(), {x, y}, 5); }

// with_shot returns a new session, so the result has to be assigned back at every step. Shots end
// up in the order of the given points, which the best-shot test relies on. A point further out
// than 100 makes this helper throw.
Session session_of(std::initializer_list<Coordinates> points) {
  Session session(Uuid::generate());
  for (const auto& p : points) session = session.with_shot(shot_at(p.x, p.y));
  return session;
}

// The threshold is inclusive: four shots are too few, the fifth makes the session valid.
TEST(Session, ValidFromFiveShots) {
  EXPECT_FALSE(session_of({}).is_valid());
  EXPECT_FALSE(session_of({{1, 1}, {2, 2}, {3, 3}, {4, 4}}).is_valid());
  EXPECT_TRUE(session_of({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}).is_valid());
}

TEST(Session, WithShotAppendsWithinDistance100) {
  const Session empty(Uuid::generate(), {.date = T0});
  // The square root of 3600 + 6400 is exactly 100, so this shot sits on the limit and must be
  // accepted.
  const auto edge = shot_at(60, 80);  // exactly 100
  const auto one = empty.with_shot(edge);
  EXPECT_TRUE(empty.shots().empty());
  ASSERT_EQ(one.shots().size(), 1u);
  EXPECT_EQ(one.shots()[0], edge);
  EXPECT_EQ(one.id(), empty.id());
  EXPECT_EQ(one.date(), T0);

  const auto second = shot_at(1, 1);
  const auto two = one.with_shot(second);
  ASSERT_EQ(two.shots().size(), 2u);
  EXPECT_EQ(two.shots()[1], second);  // appended at the end

  try {
    // The check comes before any change, so after the throw the session still holds its two shots.
    two.with_shot(shot_at(100.5, 0));
    FAIL() << "a shot beyond 100 was accepted";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "Shot too far from target (max 100 units)");
  }
  EXPECT_EQ(two.shots().size(), 2u);
}

// The score is the average distance from the centre, so a lower one is better and the points of
// the shots play no part: 5, 10 and 10 give 25 / 3, about 8.33. No shots give 0 instead of a
// division by zero.
TEST(Session, ScoreIsTheMeanDistance) {
  EXPECT_EQ(session_of({}).calculate_score(), 0.0);
  EXPECT_DOUBLE_EQ(session_of({{3, 4}, {0, 10}, {-6, -8}}).calculate_score(), (5.0 + 10.0 + 10.0) / 3.0);
}

TEST(Session, BestShotIsTheClosestAndTheEarliestAmongEquals) {
  EXPECT_FALSE(session_of({}).get_best_shot());
  // The distances are 10, 3, 3, 3 and about 70.7. Three shots tie at 3 and the one added first, at
  // index 1, has to win.
  const auto session = session_of({{10, 0}, {0, 3}, {3, 0}, {-3, 0}, {50, 50}});
  ASSERT_TRUE(session.get_best_shot());
  // The tied shots have different coordinates, so equality shows which of them was picked.
  EXPECT_EQ(*session.get_best_shot(), session.shots()[1]);
}

TEST(Session, ShotsInZoneCountTheEdge) {
  // The distances are 5, 5, 5.1, 50 and 0. A zone of 5 holds the first two and the centre shot, a
  // zone of 50 holds all five, and a zone of 0 still holds the shot at the exact centre.
  const auto session = session_of({{3, 4}, {0, 5}, {5.1, 0}, {30, 40}, {0, 0}});
  EXPECT_EQ(session.count_shots_in_zone(5.0), 3u);
  EXPECT_EQ(session.count_shots_in_zone(50.0), 5u);
  EXPECT_EQ(session.count_shots_in_zone(0.0), 1u);
}

// The accepted shape is one @ with a dot-separated local part that has no empty piece, then a
// domain of at least two labels made of letters, digits and inner hyphens. Bytes outside ASCII are
// accepted in the local part, and a domain written as an IPv4 address is refused.
TEST(UserEmail, SyntaxTable) {
  const struct {
    const char* email;
    bool valid;
  } cases[] = {
      {"a@b.co", true},
      {"first.last+tag@sub.example.org", true},
      {"o'brien@example.ie", true},
      {"UPPER@EXAMPLE.COM", true},
      {"x@xn--bcher-kva.example", true},
      {"a-b_c@my-domain.fr", true},
      {"\xC3\xA9lodie@exemple.fr", true},
      {"", false},
      {"plain", false},
      {"@example.com", false},
      {"a@", false},
      {"a@localhost", false},
      {"a..b@example.com", false},
      {".a@example.com", false},
      {"a.@example.com", false},
      {"a b@example.com", false},
      {"a@b@example.com", false},
      {"a@-example.com", false},
      {"a@example-.com", false},
      {"a@exa_mple.com", false},
      {"a@example..com", false},
      {"a@example.com.", false},
      {"a@.example.com", false},
      {"a@1.2.3.4", false},
      {"a@example.com;DROP", false},
      {"<a@example.com>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_email(c.email), c.valid) << c.email;

  // Lengths are tested at the limit and one past it: 64 characters before the @ pass and 65 fail,
  // a label of 63 passes and one of 64 fails.
  const std::string label(63, 'd');
  EXPECT_TRUE(is_valid_email(std::string(64, 'l') + "@" + label + ".com"));
  EXPECT_FALSE(is_valid_email(std::string(65, 'l') + "@example.com"));
  EXPECT_FALSE(is_valid_email("a@" + label + "d.com"));
  // Every label here is legal by itself. Only the total is too long: 2 + 4 * 63 + 3 + 4 = 261
  // characters.
  EXPECT_FALSE(is_valid_email("a@" + label + "." + label + "." + label + "." + label + ".com"));  // over 254
}

TEST(User, BuildingChecksTheEmail) {
  const User user("Anna", "anna@example.com");
  EXPECT_EQ(user.name(), "Anna");
  EXPECT_EQ(user.email(), "anna@example.com");
  EXPECT_EQ(user.role(), UserRole::USER);
  EXPECT_EQ(user.id().version(), 4);
  try {
    User("Bob", "bob-at-example.com");
    FAIL() << "a bad e-mail was accepted";
  } catch (const ValidationError& error) {
    // The text does not quote the rejected address, unlike the parse errors of the enumerations
    // and of Uuid, which do quote their input.
    EXPECT_STREQ(error.what(), "email is not a valid e-mail address");
  }
}

// The shooter, coach and admin predicates are cumulative: an admin also counts as coach and
// shooter. is_user is exact and holds for the lowest role alone, the one that cannot create
// sessions.
TEST(User, RolePredicates) {
  const struct {
    UserRole role;
    bool create, is_user, shooter, coach, admin;
  } cases[] = {
      {UserRole::USER, false, true, false, false, false},
      {UserRole::SHOOTER, true, false, true, false, false},
      {UserRole::COACH, true, false, true, true, false},
      {UserRole::ADMIN, true, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.role));
    const User user("U", "u@example.com", {.role = c.role});
    EXPECT_EQ(user.can_create_session(), c.create);
    EXPECT_EQ(user.is_user(), c.is_user);
    EXPECT_EQ(user.is_shooter(), c.shooter);
    EXPECT_EQ(user.is_coach(), c.coach);
    EXPECT_EQ(user.is_admin(), c.admin);
  }
}

TEST(User, SupervisionGoesOnlyBelowCoach) {
  auto user_with = [](UserRole role) { return User("U", "u@example.com", {.role = role}); };
  for (UserRole supervisor : ALL_USER_ROLES)
    for (UserRole other : ALL_USER_ROLES) {
      // A supervisor needs level 2 or more and the other person must be below 2. Of the 16 pairs
      // only coach or admin over user or shooter qualify, so an admin does not supervise a coach
      // despite the higher level.
      const bool expected = level(supervisor) >= 2 && level(other) < 2;
      EXPECT_EQ(user_with(supervisor).can_supervise(user_with(other)), expected) << supervisor << " over " << other;
    }
  // These pairs are spelled out without level(), so a mistake in the levels that also bent the
  // formula above would still be noticed.
  EXPECT_FALSE(user_with(UserRole::ADMIN).can_supervise(user_with(UserRole::COACH)));
  EXPECT_TRUE(user_with(UserRole::COACH).can_supervise(user_with(UserRole::SHOOTER)));
  EXPECT_TRUE(user_with(UserRole::COACH).can_supervise(user_with(UserRole::USER)));
}

TEST(ClubAndGroup, OwnershipAndMembership) {
  const auto coach = Uuid::generate();
  const auto other = Uuid::generate();
  const Club club("Biathlon Annecy", coach);
  EXPECT_EQ(club.name(), "Biathlon Annecy");
  EXPECT_TRUE(club.is_owned_by(coach));
  EXPECT_FALSE(club.is_owned_by(other));
  // Name and owner do not identify a club: building the same one twice gives two different ids.
  EXPECT_NE(club.id(), Club("Biathlon Annecy", coach).id());

  const auto group_id = Uuid::generate();
  // The optional last argument fixes the id; the club and the coach are kept as ids, and the
  // membership questions below compare against those.
  const TrainingGroup group(club.id(), "Juniors", coach, group_id);
  EXPECT_EQ(group.id(), group_id);
  EXPECT_EQ(group.name(), "Juniors");
  EXPECT_TRUE(group.is_coached_by(coach));
  EXPECT_FALSE(group.is_coached_by(other));
  EXPECT_TRUE(group.belongs_to_club(club.id()));
  EXPECT_FALSE(group.belongs_to_club(other));
}

}  // namespace
}  // namespace quelzo::domain_kernel
