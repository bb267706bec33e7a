// The best-group search of the rifle calibration at growing shot counts (the HTTP thread runs it).
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "quelzo/domain/calibration_analysis.hpp"

namespace {

using quelzo::domain::RawCalibrationShot;

enum class Spread { GROUPED, TIGHT, SCATTERED, LATTICE };

// Shots one second apart (no doubles): a group around the aim point with a few strays, a very tight group with
// many equal positions, shots anywhere in the frame, or a regular grid (many groups of equal spread).
std::vector<RawCalibrationShot> make_shots(int n, Spread spread) {
  std::mt19937 rng(12345);
  std::normal_distribution<double> grouped(0.0, 12.0);
  std::normal_distribution<double> tight(0.0, 2.0);
  std::uniform_int_distribution<int> x_any(0, 639), y_any(0, 359);
  std::vector<RawCalibrationShot> shots;
  for (int i = 0; i < n; ++i) {
    int x = 0, y = 0;
    if (spread == Spread::LATTICE) {
      x = 200 + 3 * (i % 15);
      y = 100 + 3 * (i / 15);
    } else if (spread == Spread::SCATTERED || (spread == Spread::GROUPED && i % 10 == 9)) {
      x = x_any(rng);
      y = y_any(rng);
    } else {
      auto& d = spread == Spread::TIGHT ? tight : grouped;
      x = 300 + static_cast<int>(d(rng));
      y = 180 + static_cast<int>(d(rng));
    }
    shots.push_back({x, y, static_cast<std::int64_t>(i) * 1'000'000'000});
  }
  return shots;
}

void run(benchmark::State& state, Spread spread) {
  const auto shots = make_shots(static_cast<int>(state.range(0)), spread);
  for (auto _ : state) {
    benchmark::DoNotOptimize(quelzo::domain::find_best_5_shots(shots, {320, 240}));
  }
}

void BM_FindBest5Grouped(benchmark::State& state) { run(state, Spread::GROUPED); }
void BM_FindBest5Tight(benchmark::State& state) { run(state, Spread::TIGHT); }
void BM_FindBest5Scattered(benchmark::State& state) { run(state, Spread::SCATTERED); }
void BM_FindBest5Lattice(benchmark::State& state) { run(state, Spread::LATTICE); }

BENCHMARK(BM_FindBest5Grouped)->Arg(10)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindBest5Tight)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindBest5Scattered)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindBest5Lattice)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
