// The HTTP layer's share of a request, and (opt-in, it lasts over a minute) the real backend under load:
// `quelzo --backend-only` on the paced simulated camera with 10 MJPEG viewers, GET /api/status polled at 500
// requests per second and a WebSocket client timing every shot event.
//
//   QUELZO_BENCH_LOAD_SECONDS=60 bench_adapters_load --benchmark_filter=BackendUnderLoad --benchmark_repetitions=5
//
// The load run frees its own CPU affinity first (scripts/bench pins benchmarks to one core), so that the backend
// runs as it would on the user's machine.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "quelzo/adapters/http_app.hpp"
#include "quelzo/adapters/routes/status.hpp"
#include "backend/adapters/ws_test_client.hpp"
#include "quelzo/domain/state.hpp"
#include "quelzo/logging/logging.hpp"
#include "e2e/backend_process.hpp"
#include "support/temp_dir.hpp"

namespace {
using namespace quelzo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Benchmarks measure work, not the console.
const bool quiet = [] {
  logging::setup_logging({.file = std::nullopt, .console = false});
  return true;
}();

std::shared_ptr<const domain::AppState> state_with_shots(int shots) {
  auto state = domain::AppState::create_initial(domain::TargetConfig(320, 180, 90))
                   .with_frames(domain::share_frame(cv::Mat(360, 640, CV_8UC3)),
                                domain::share_frame(cv::Mat(360, 640, CV_8UC3)));
  for (int i = 0; i < shots; ++i) state = state.with_shot({{300 + i, 170}, {300 + i, 170}, 8, 1.7e9 + i, false});
  return std::make_shared<const domain::AppState>(std::move(state));
}

void BM_StatusPayload(benchmark::State& bench) {
  auto state = state_with_shots(static_cast<int>(bench.range(0)));
  for (auto _ : bench) benchmark::DoNotOptimize(adapters::routes::status_payload(*state, {}).dump());
}
BENCHMARK(BM_StatusPayload)->Arg(0)->Arg(10)->Arg(50);

// One keep-alive client's GET /api/status round trip through the whole layer (checks, layers, logging).
void BM_StatusRequest(benchmark::State& bench) {
  auto state = state_with_shots(10);
  adapters::HttpApplication app(adapters::CorsPolicy::for_product(5001, 5173, ""));
  app.router().get("/api/status").handle([&](const adapters::RouteRequest&) {
    return adapters::routes::status_payload(*state, {});
  });
  const int port = support::free_loopback_port();
  if (!app.bind("127.0.0.1", port)) {
    bench.SkipWithError("cannot bind");
    return;
  }
  std::thread server([&] { app.listen_after_bind(); });
  while (!app.is_running()) std::this_thread::sleep_for(1ms);
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  for (auto _ : bench) {
    auto res = client.Get("/api/status");
    if (!res || res->status != 200) bench.SkipWithError("request failed");
  }
  app.stop();
  server.join();
}
BENCHMARK(BM_StatusRequest)->UseRealTime();

// --- The backend under load ------------------------------------------------------------------------------------

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// CPU seconds the process has used so far (user + system).
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpu_cores_over(pid_t pid, std::chrono::seconds window) {
  const double start = process_cpu_seconds(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  return (process_cpu_seconds(pid) - start) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// A viewer that counts the parts it receives while `counting` is on.
class Viewer {
 public:
  explicit Viewer(int port) : thread_([this, port] { run(port); }) {}
  ~Viewer() {
    stop_ = true;
    thread_.join();
  }
  void set_counting(bool on) { counting_ = on; }
  std::uint64_t parts() const { return parts_; }

 private:
  void run(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10s);
    std::string tail;
    client.Get("/video_feed", [&](const char* data, std::size_t length) {
      // Boundaries may straddle two chunks: keep the last few bytes.
      std::string window = tail + std::string(data, length);
      for (std::size_t at = window.find("--frame\r\n"); at != std::string::npos; at = window.find("--frame\r\n", at + 1))
        if (counting_) ++parts_;
      tail = window.size() > 8 ? window.substr(window.size() - 8) : window;
      return !stop_.load();
    });
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> counting_{false};
  std::atomic<std::uint64_t> parts_{0};
  std::thread thread_;
};

// GET /api/status at a fixed rate on one keep-alive connection; latencies and the loop's fps as reported.
class StatusPoller {
 public:
  StatusPoller(int port, double rate) : thread_([this, port, rate] { run(port, rate); }) {}
  ~StatusPoller() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void set_recording(bool on) { recording_ = on; }
  std::vector<double> latencies_ms() const {
    std::lock_guard lock(mutex_);
    return latencies_ms_;
  }
  std::vector<double> fps_samples() const {
    std::lock_guard lock(mutex_);
    return fps_;
  }
  std::uint64_t failures() const { return failures_; }

 private:
  void run(int port, double rate) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_read_timeout(5s);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = Clock::now();
    auto next_fps = Clock::now();
    while (!stop_) {
      std::this_thread::sleep_until(next);
      next += period;
      if (Clock::now() > next + 50 * period) next = Clock::now();  // fell far behind: no burst
      const auto start = Clock::now();
      auto res = client.Get("/api/status");
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!res || res->status != 200) {
        ++failures_;
        continue;
      }
      if (!recording_) continue;
      std::lock_guard lock(mutex_);
      latencies_ms_.push_back(ms);
      if (Clock::now() >= next_fps) {
        // The processor refreshes its fps once a second.
        fps_.push_back(nlohmann::json::parse(res->body)["stats"]["fps"].get<double>());
        next_fps = Clock::now() + 1s;
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> recording_{false};
  std::atomic<std::uint64_t> failures_{0};
  mutable std::mutex mutex_;
  std::vector<double> latencies_ms_;
  std::vector<double> fps_;
  std::thread thread_;
};

// Times each "shot_detected" from the shot's own timestamp to its arrival here.
class ShotListener {
 public:
  explicit ShotListener(int port) : client_(port), thread_([this] { run(); }) {}
  ~ShotListener() {
    stop_ = true;
    thread_.join();
  }
  void set_recording(bool on) { recording_ = on; }
  std::vector<double> latencies_ms() const {
    std::lock_guard lock(mutex_);
    return latencies_ms_;
  }

 private:
  void run() {
    while (!stop_) {
      // Shots come about every 250 ms; a read that times out ends the test client's stream.
      auto text = client_.read(2000ms);
      if (!text) return;
      const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      auto event = nlohmann::json::parse(*text);
      if (event["type"] != "shot_detected" || !recording_) continue;
      std::lock_guard lock(mutex_);
      latencies_ms_.push_back((now - event["data"]["timestamp"].get<double>()) * 1000.0);
    }
  }

  quelzo::testing::WsTestClient client_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> recording_{false};
  mutable std::mutex mutex_;
  std::vector<double> latencies_ms_;
  std::thread thread_;
};

void free_cpu_affinity() {
  cpu_set_t all;
  CPU_ZERO(&all);
  for (int cpu = 0; cpu < get_nprocs_conf(); ++cpu) CPU_SET(cpu, &all);
  sched_setaffinity(0, sizeof all, &all);
}

// A shot every 53 frames (about 4 a second) on the card's disc, for ever.
constexpr const char* LOAD_SCRIPT = R"({"seed": 5, "loop": true, "frames": 53,
  "pulses": [{"frame": 10, "x": 320, "y": 131, "duration": 4, "radius": 6}]})";

void BM_BackendUnderLoad(benchmark::State& bench, int seconds) {
  free_cpu_affinity();
  for (auto _ : bench) {
    e2e::BackendProcess backend(LOAD_SCRIPT);
    if (!backend.wait_ready()) {
      bench.SkipWithError("the backend did not start");
      return;
    }
    // Set-up done: the target from the markers, then shooting mode.
    backend.client().Post("/api/aruco/apply");
    backend.client().Post("/api/calibrate");

    // What viewers cost, before the poller and a growing series of shots weigh in: one viewer, then ten.
    std::vector<std::unique_ptr<Viewer>> viewers;
    viewers.push_back(std::make_unique<Viewer>(backend.http_port()));
    std::this_thread::sleep_for(2s);
    const double one_viewer_cores = cpu_cores_over(backend.pid(), 8s);
    for (int i = 1; i < 10; ++i) viewers.push_back(std::make_unique<Viewer>(backend.http_port()));
    std::this_thread::sleep_for(2s);
    const double ten_viewer_cores = cpu_cores_over(backend.pid(), 8s);

    // The load: ten viewers, the poller at 500 requests per second and the event listener.
    backend.client().Post("/api/clear_shots");
    ShotListener shots(backend.ws_port());
    StatusPoller poller(backend.http_port(), 500.0);
    std::this_thread::sleep_for(2s);
    for (auto& v : viewers) v->set_counting(true);
    poller.set_recording(true);
    shots.set_recording(true);
    const double cpu0 = process_cpu_seconds(backend.pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double load_cores = (process_cpu_seconds(backend.pid()) - cpu0) / elapsed;
    for (auto& v : viewers) v->set_counting(false);
    poller.set_recording(false);
    shots.set_recording(false);

    std::vector<double> viewer_fps;
    for (const auto& v : viewers) viewer_fps.push_back(static_cast<double>(v->parts()) / elapsed);
    const auto status_ms = poller.latencies_ms();
    const auto fps = poller.fps_samples();
    const auto shot_ms = shots.latencies_ms();

    bench.counters["loop_fps_min"] = fps.empty() ? 0.0 : *std::min_element(fps.begin(), fps.end());
    bench.counters["loop_fps_median"] = median(fps);
    bench.counters["viewer_fps_min"] = *std::min_element(viewer_fps.begin(), viewer_fps.end());
    bench.counters["viewer_fps_median"] = median(viewer_fps);
    bench.counters["status_rate"] = static_cast<double>(status_ms.size()) / elapsed;
    bench.counters["status_p50_ms"] = percentile(status_ms, 0.50);
    bench.counters["status_p99_ms"] = percentile(status_ms, 0.99);
    bench.counters["status_failures"] = static_cast<double>(poller.failures());
    bench.counters["shots"] = static_cast<double>(shot_ms.size());
    bench.counters["shot_event_p50_ms"] = percentile(shot_ms, 0.50);
    bench.counters["shot_event_p99_ms"] = percentile(shot_ms, 0.99);
    bench.counters["cpu_cores_1_viewer"] = one_viewer_cores;
    bench.counters["cpu_cores_10_viewers"] = ten_viewer_cores;
    bench.counters["cpu_ms_per_extra_viewer_s"] = (ten_viewer_cores - one_viewer_cores) / 9.0 * 1000.0;
    bench.counters["cpu_cores_under_load"] = load_cores;
    bench.counters["nproc"] = static_cast<double>(get_nprocs());

    poller.stop();
    viewers.clear();
    backend.signal(SIGTERM);
    backend.wait_exit(15s);
  }
}

const bool load_registered = [] {
  const char* seconds = std::getenv("QUELZO_BENCH_LOAD_SECONDS");
  if (seconds == nullptr || std::atoi(seconds) < 5) return false;
  benchmark::RegisterBenchmark("BM_BackendUnderLoad", BM_BackendUnderLoad, std::atoi(seconds))
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  return true;
}();

}  // namespace
