#include "quelzo/domain/calibration_analysis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "quelzo/domain_kernel/enum_names.hpp"

namespace quelzo::domain {
namespace {

constexpr domain_kernel::EnumNames<GroupingQuality, 4> GROUPING_QUALITY_NAMES{{
    {GroupingQuality::EXCELLENT, "excellent"},
    {GroupingQuality::GOOD, "good"},
    {GroupingQuality::FAIR, "fair"},
    {GroupingQuality::POOR, "poor"},
}};

constexpr int GROUP_SIZE = 5;
constexpr std::int64_t NS_PER_MS = 1'000'000;
// Pixel coordinates far beyond any camera frame; below this the exact spread sums fit in 64 bits.
constexpr int MAX_ABS_COORDINATE = 1 << 20;

// Compared without std::abs, which has no value for the most negative int.
constexpr bool in_range(int coordinate) {
  return coordinate >= -MAX_ABS_COORDINATE && coordinate <= MAX_ABS_COORDINATE;
}

// Exhaustive search for the five shots with the smallest spread, in lexicographic order of their positions,
// pruned by a lower bound so it does not visit all C(n, 5) groups.
//
// For a group of n points, the sum of squared pairwise distances equals n times the sum of squared distances
// from the group's mean, so that pair sum orders groups exactly like the spread, and it is an integer. Growing a
// partial group S by a point q adds at least c_S(q) = sum over S of |q - p|^2 to it (plus the pairs among the
// points still to come, which are >= 0). A branch whose pair sum plus the smallest possible additions cannot beat
// the best group so far is skipped. Since groups are visited in lexicographic order, a later group only replaces
// the best when strictly smaller, exactly as a plain enumeration would.
class BestGroupSearch {
 public:
  explicit BestGroupSearch(const std::vector<CalibrationShot>& shots) : n_(static_cast<int>(shots.size())) {
    x_.reserve(n_);
    y_.reserve(n_);
    q_.reserve(n_);
    for (const auto& s : shots) {
      if (!in_range(s.x) || !in_range(s.y)) {
        throw std::invalid_argument("calibration shot coordinates out of range");
      }
      x_.push_back(s.x);
      y_.push_back(s.y);
      q_.push_back(static_cast<std::int64_t>(s.x) * s.x + static_cast<std::int64_t>(s.y) * s.y);
    }
  }

  std::array<int, GROUP_SIZE> run() {
    seed_with_nearest_neighbours();
    visit(0, -1, Partial{});
    return best_;
  }

 private:
  struct Partial {
    std::int64_t pair_sum = 0;
    std::int64_t sum_x = 0;
    std::int64_t sum_y = 0;
    std::int64_t sum_q = 0;
  };

  std::int64_t d2(int i, int j) const {
    const std::int64_t dx = x_[i] - x_[j];
    const std::int64_t dy = y_[i] - y_[j];
    return dx * dx + dy * dy;
  }

  // What adding point j to a partial group of k points adds to its pair sum.
  std::int64_t added(const Partial& p, int k, int j) const {
    return k * q_[j] - 2 * (x_[j] * p.sum_x + y_[j] * p.sum_y) + p.sum_q;
  }

  // A bound that cannot lead to a group the enumeration would choose. Before a group has been found the limit is
  // the value of the seed group, which the enumeration itself reaches (or an equal, earlier one), so equality
  // must still be explored.
  bool cannot_win(std::int64_t lower_bound) const {
    return found_ ? lower_bound >= limit_ : lower_bound > limit_;
  }

  void consider(std::int64_t pair_sum) {
    if (found_ ? pair_sum < limit_ : pair_sum <= limit_) {
      limit_ = pair_sum;
      best_ = current_;
      found_ = true;
    }
  }

  void visit(int k, int last, const Partial& p) {
    if (k == GROUP_SIZE) {
      consider(p.pair_sum);
      return;
    }
    const int remaining = GROUP_SIZE - k;
    if (k > 0 && remaining > 1) {
      // The `remaining` smallest additions among the points that may still follow.
      std::array<std::int64_t, GROUP_SIZE> smallest;
      smallest.fill(std::numeric_limits<std::int64_t>::max());
      for (int q = last + 1; q < n_; ++q) {
        std::int64_t c = added(p, k, q);
        if (c >= smallest[remaining - 1]) continue;
        int at = remaining - 1;
        while (at > 0 && smallest[at - 1] > c) {
          smallest[at] = smallest[at - 1];
          --at;
        }
        smallest[at] = c;
      }
      std::int64_t bound = p.pair_sum;
      for (int i = 0; i < remaining; ++i) bound += smallest[i];
      if (cannot_win(bound)) return;
    }
    for (int j = last + 1; j <= n_ - remaining; ++j) {
      const std::int64_t pair_sum = p.pair_sum + (k == 0 ? 0 : added(p, k, j));
      if (cannot_win(pair_sum)) continue;
      current_[k] = j;
      visit(k + 1, j, Partial{pair_sum, p.sum_x + x_[j], p.sum_y + y_[j], p.sum_q + q_[j]});
    }
  }

  // A good first limit: each point with its four nearest neighbours.
  void seed_with_nearest_neighbours() {
    std::vector<std::pair<std::int64_t, int>> by_distance(n_);
    limit_ = std::numeric_limits<std::int64_t>::max();
    for (int i = 0; i < n_; ++i) {
      for (int j = 0; j < n_; ++j) by_distance[j] = {d2(i, j), j};
      std::nth_element(by_distance.begin(), by_distance.begin() + (GROUP_SIZE - 1), by_distance.end());
      std::array<int, GROUP_SIZE> group;
      for (int g = 0; g < GROUP_SIZE; ++g) group[g] = by_distance[g].second;
      std::int64_t pair_sum = 0;
      for (int a = 0; a < GROUP_SIZE; ++a) {
        for (int b = a + 1; b < GROUP_SIZE; ++b) pair_sum += d2(group[a], group[b]);
      }
      limit_ = std::min(limit_, pair_sum);
    }
  }

  int n_;
  std::vector<std::int64_t> x_, y_, q_;
  std::array<int, GROUP_SIZE> current_{};
  std::array<int, GROUP_SIZE> best_{};
  std::int64_t limit_ = 0;
  bool found_ = false;
};

std::vector<CalibrationShot> sorted_by_time(std::vector<CalibrationShot> shots) {
  std::stable_sort(shots.begin(), shots.end(),
                   [](const CalibrationShot& a, const CalibrationShot& b) { return a.timestamp_ns < b.timestamp_ns; });
  return shots;
}

}  // namespace

std::string_view to_string(GroupingQuality quality) { return domain_kernel::name_of(GROUPING_QUALITY_NAMES, quality); }

nlohmann::ordered_json ShootingBox::to_dict() const {
  nlohmann::ordered_json j;
  j["x"] = x;
  j["y"] = y;
  j["width"] = width;
  j["height"] = height;
  return j;
}

nlohmann::ordered_json AnalysisResult::to_dict() const {
  nlohmann::ordered_json j;
  j["selected_indices"] = selected_indices;
  j["excluded_indices"] = excluded_indices;
  j["suggested_offset"] = {{"x", suggested_offset.first}, {"y", suggested_offset.second}};
  j["suggested_cooldown_ms"] = suggested_cooldown_ms;
  j["suggested_box"] = suggested_box ? suggested_box->to_dict() : nlohmann::ordered_json(nullptr);
  j["grouping_quality"] = std::string(to_string(grouping_quality));
  j["std_deviation"] = std_deviation;
  return j;
}

double calculate_std_deviation(const std::vector<CalibrationShot>& shots) {
  if (shots.size() < 2) return 0.0;
  const auto [mx, my] = calculate_centroid(shots);
  double sum = 0.0;
  for (const auto& s : shots) sum += (s.x - mx) * (s.x - mx) + (s.y - my) * (s.y - my);
  return std::sqrt(sum / static_cast<double>(shots.size()));
}

std::pair<double, double> calculate_centroid(const std::vector<CalibrationShot>& shots) {
  if (shots.empty()) return {0.0, 0.0};
  double sx = 0.0;
  double sy = 0.0;
  for (const auto& s : shots) {
    sx += s.x;
    sy += s.y;
  }
  const auto n = static_cast<double>(shots.size());
  return {sx / n, sy / n};
}

std::vector<CalibrationShot> filter_temporal_doubles(const std::vector<CalibrationShot>& shots, int min_interval_ms) {
  std::vector<CalibrationShot> kept;
  const std::int64_t min_interval_ns = static_cast<std::int64_t>(min_interval_ms) * NS_PER_MS;
  for (const auto& shot : sorted_by_time(shots)) {
    // Measured from the last kept shot, so a burst of close doubles cannot walk the window forward.
    if (kept.empty() || shot.timestamp_ns - kept.back().timestamp_ns >= min_interval_ns) kept.push_back(shot);
  }
  return kept;
}

ShootingBox calculate_bounding_box(const std::vector<CalibrationShot>& shots, double margin_percent) {
  if (shots.empty()) return {0, 0, 100, 100};
  int min_x = shots.front().x, max_x = min_x, min_y = shots.front().y, max_y = min_y;
  for (const auto& s : shots) {
    min_x = std::min(min_x, s.x);
    max_x = std::max(max_x, s.x);
    min_y = std::min(min_y, s.y);
    max_y = std::max(max_y, s.y);
  }
  const int width = max_x - min_x;
  const int height = max_y - min_y;
  const int margin_x = static_cast<int>(width * margin_percent);
  const int margin_y = static_cast<int>(height * margin_percent);
  return {min_x - margin_x, min_y - margin_y, std::max(width + 2 * margin_x, 50), std::max(height + 2 * margin_y, 50)};
}

int suggest_cooldown(const std::vector<CalibrationShot>& shots) {
  if (shots.size() < 2) return 1500;
  const auto sorted = sorted_by_time(shots);
  const std::size_t gaps = sorted.size() - 1;
  std::size_t short_gaps = 0;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const double gap_ms = static_cast<double>(sorted[i].timestamp_ns - sorted[i - 1].timestamp_ns) / 1e6;
    if (gap_ms < 500.0) ++short_gaps;
  }
  if (static_cast<double>(short_gaps) > 0.3 * static_cast<double>(gaps)) return 2000;
  if (short_gaps > 0) return 1500;
  return 1000;
}

GroupingQuality grouping_quality_from_std(double std_deviation) {
  if (std_deviation < 10) return GroupingQuality::EXCELLENT;
  if (std_deviation < 20) return GroupingQuality::GOOD;
  if (std_deviation < 35) return GroupingQuality::FAIR;
  return GroupingQuality::POOR;
}

AnalysisResult find_best_5_shots(const std::vector<RawCalibrationShot>& shots,
                                 const detection::ShotCoord& target_center) {
  std::vector<CalibrationShot> all;
  all.reserve(shots.size());
  for (std::size_t i = 0; i < shots.size(); ++i) {
    all.push_back({shots[i].x, shots[i].y, shots[i].timestamp_ns, static_cast<int>(i)});
  }
  const auto remaining = filter_temporal_doubles(all, 300);

  std::vector<CalibrationShot> selected;
  if (remaining.size() < GROUP_SIZE) {
    selected = remaining;
  } else {
    for (int position : BestGroupSearch(remaining).run()) selected.push_back(remaining[position]);
  }

  AnalysisResult result;
  std::vector<bool> is_selected(shots.size(), false);
  for (const auto& s : selected) {
    result.selected_indices.push_back(s.index);
    is_selected[s.index] = true;
  }
  for (std::size_t i = 0; i < shots.size(); ++i) {
    if (!is_selected[i]) result.excluded_indices.push_back(static_cast<int>(i));
  }
  const auto [cx, cy] = calculate_centroid(selected);
  result.suggested_offset = {target_center.x - cx, target_center.y - cy};
  result.std_deviation = calculate_std_deviation(selected);
  result.grouping_quality = grouping_quality_from_std(result.std_deviation);
  result.suggested_box = calculate_bounding_box(selected, 0.2);
  result.suggested_cooldown_ms = suggest_cooldown(all);
  return result;
}

}  // namespace quelzo::domain
