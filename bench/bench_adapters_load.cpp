// The HTTP layer's share of a request, and (opt-in, each lasts a minute or more) the real backend under load,
// `quelzo --backend-only` on the paced simulated camera, loopback only:
// - BackendUnderLoad: 10 MJPEG viewers, GET /api/status polled at 500 requests per second and a WebSocket client
//   timing every shot event and the game state each stored shot changes;
// - SlowClients: 1,000 connections that send nothing and 200 that trickle one byte of a request head a second,
//   while GET /api/status is asked on fresh connections;
// - ManyViewers: 100 MJPEG viewers and GET /api/status at 100 requests per second;
// - IdleEventClients: 1,000 WebSocket clients that only listen, while one more times every shot event (the client
//   limit raised to 1,100 through QUELZO_WS_MAX_CLIENTS).
// Each ends with a SIGTERM under its load and times the exit.
//
//   QUELZO_BENCH_LOAD_SECONDS=60 bench_adapters_load --benchmark_filter=Backend --benchmark_repetitions=5
//
// QUELZO_BENCH_BINARY=<path of another quelzo> measures another build. The load runs free their own CPU affinity
// first (scripts/bench pins benchmarks to one core), so that the backend runs as it would on the user's machine, and
// raise the open-file limit for their connections (the backend inherits it).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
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
  for (auto _ : bench) benchmark::DoNotOptimize(adapters::routes::status_payload(*state, {}, 5003).dump());
}
BENCHMARK(BM_StatusPayload)->Arg(0)->Arg(10)->Arg(50);

// One keep-alive client's GET /api/status round trip through the whole layer (checks, layers, logging).
void BM_StatusRequest(benchmark::State& bench) {
  auto state = state_with_shots(10);
  adapters::HttpApplication app(adapters::CorsPolicy::for_product(5001, 5173, ""));
  app.router().get("/api/status").handle([&](const adapters::RouteRequest&) {
    return adapters::routes::status_payload(*state, {}, 5003);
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

// The number of threads of a process.
int thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

// Room for the crowds below, in this process and in the backend it starts.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Signals the process and waits for its end; the time it took, or -1 when it outlived 15 s.
double sigterm_exit_ms(e2e::BackendProcess& backend) {
  const auto t0 = Clock::now();
  backend.signal(SIGTERM);
  if (!backend.wait_exit(15s)) return -1.0;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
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
  // `fresh_connections`: every request on a connection of its own, as a newcomer meets the server.
  StatusPoller(int port, double rate, bool fresh_connections = false)
      : thread_([this, port, rate, fresh_connections] { run(port, rate, fresh_connections); }) {}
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
  void run(int port, double rate, bool fresh_connections) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(!fresh_connections);
    client.set_connection_timeout(5s);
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
      if (!recording_) continue;
      std::lock_guard lock(mutex_);
      // A failed request counts with the time it took to fail: that is what its client waited.
      latencies_ms_.push_back(ms);
      if (!res || res->status != 200) {
        ++failures_;
        continue;
      }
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

// Times each "shot_detected" from the shot's own timestamp to its arrival here, and the first "game_state" after it
// from the same timestamp: how long a stored shot takes to change every screen's game.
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
  std::vector<double> game_latencies_ms() const {
    std::lock_guard lock(mutex_);
    return game_latencies_ms_;
  }

 private:
  void run() {
    while (!stop_) {
      // Shots come about every 250 ms; a read that times out ends the test client's stream.
      auto text = client_.read(2000ms);
      if (!text) return;
      const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      auto event = nlohmann::json::parse(*text);
      if (!recording_) continue;
      std::lock_guard lock(mutex_);
      if (event["type"] == "shot_detected") {
        last_shot_s_ = event["data"]["timestamp"].get<double>();
        latencies_ms_.push_back((now - *last_shot_s_) * 1000.0);
      } else if (event["type"] == "game_state" && last_shot_s_) {
        game_latencies_ms_.push_back((now - *last_shot_s_) * 1000.0);
        last_shot_s_.reset();
      }
    }
  }

  quelzo::testing::WsTestClient client_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> recording_{false};
  mutable std::mutex mutex_;
  std::vector<double> latencies_ms_;
  std::vector<double> game_latencies_ms_;
  std::optional<double> last_shot_s_;
  std::thread thread_;
};

// A warm-up match for a new profile: every shot is stored and counted, so every shot changes the game.
void play_a_warm_up(e2e::BackendProcess& backend) {
  const auto user = backend.client().Post("/api/users", R"({"name": "Bench"})", "application/json");
  const std::string id = nlohmann::json::parse(user->body)["user"]["id"];
  backend.client().Post("/api/training/start", R"({"shooter_id": ")" + id + R"("})", "application/json");
  backend.client().Post("/api/match/start", R"({"game_type": "warm_up"})", "application/json");
}

// Connections that cost the server nothing to serve but may cost it a thread each: `idle` ones that send nothing
// and `trickling` ones that send one byte of a request head a second, never finishing it. One thread drives them
// all; a connection the server closes is opened again at once, so the crowd keeps its size. The lifetimes count
// from the connect.
class ConnectionCrowd {
 public:
  // The connections are opened over the first idle limit (2 s), as a crowd that gathers, not in one burst.
  ConnectionCrowd(int port, int idle, int trickling)
      : port_(port), epoll_(::epoll_create1(0)), to_open_idle_(idle), to_open_trickling_(trickling) {
    thread_ = std::thread([this] { run(); });
  }
  ~ConnectionCrowd() {
    stop_ = true;
    thread_.join();
    for (const auto& [fd, c] : connections_) ::close(fd);
    ::close(epoll_);
  }
  // How long each trickling connection lasted until the server closed it, in seconds.
  std::vector<double> trickle_lifetimes_s() const {
    std::lock_guard lock(mutex_);
    return lifetimes_s_;
  }
  std::uint64_t idle_closed() const { return idle_closed_; }
  std::uint64_t refused() const { return refused_; }
  // From now on a closed connection stays closed (the server is going away).
  void stop_reopening() { reopen_ = false; }

 private:
  struct Connection {
    bool trickling = false;
    Clock::time_point opened;
    std::size_t sent = 0;
  };

  void open(bool trickling) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    // Each from one of 250 loopback addresses: the server keeps the closed connections' ports for a minute, and
    // a crowd that churns through one address's ports would run into them.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + static_cast<std::uint32_t>(next_source_++ % 250));
    ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // completes at once on loopback
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    connections_[fd] = {trickling, Clock::now(), 0};
  }

  void closed_by_server(int fd, bool refused) {
    const Connection c = connections_[fd];
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    connections_.erase(fd);
    if (refused) {
      ++refused_;
    } else if (c.trickling) {
      std::lock_guard lock(mutex_);
      lifetimes_s_.push_back(std::chrono::duration<double>(Clock::now() - c.opened).count());
    } else {
      ++idle_closed_;
    }
    if (reopen_) open(c.trickling);
  }

  void trickle() {
    static const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (auto& [fd, c] : connections_) {
      if (!c.trickling) continue;
      const char byte = c.sent < head.size() ? head[c.sent] : 'a';
      if (::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.sent;
    }
  }

  void run() {
    const auto start = Clock::now();
    auto next_tick = Clock::now();
    std::vector<epoll_event> events(256);
    char sink[4096];
    while (!stop_) {
      // The crowd gathers: its share of the connections so far, by the time passed.
      const double gathered = std::min(1.0, std::chrono::duration<double>(Clock::now() - start) / 2s);
      while (opened_idle_ < static_cast<int>(gathered * to_open_idle_)) {
        open(false);
        ++opened_idle_;
      }
      while (opened_trickling_ < static_cast<int>(gathered * to_open_trickling_)) {
        open(true);
        ++opened_trickling_;
      }
      if (Clock::now() >= next_tick) {
        trickle();
        next_tick += 1s;
      }
      const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count();
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(std::clamp<long long>(wait_ms, 0, 10)));
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        // Whatever the server answers is read and dropped; the end of the connection is what counts.
        const auto got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
          closed_by_server(fd, got < 0 && errno == ECONNREFUSED);
      }
    }
  }

  int port_;
  int epoll_;
  std::map<int, Connection> connections_;  // crowd thread only
  const int to_open_idle_;
  const int to_open_trickling_;
  int opened_idle_ = 0;       // crowd thread only
  int opened_trickling_ = 0;  // crowd thread only
  std::uint64_t next_source_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reopen_{true};
  std::atomic<std::uint64_t> idle_closed_{0};
  std::atomic<std::uint64_t> refused_{0};
  mutable std::mutex mutex_;
  std::vector<double> lifetimes_s_;
  std::thread thread_;
};

// WebSocket clients that only listen: each reads (and so answers the server's pings) and drops what it gets. One
// thread drives them all; `open()` counts those connected now.
class IdleEventClients {
 public:
  IdleEventClients(int port, int count) : work_(boost::asio::make_work_guard(ioc_)) {
    for (int i = 0; i < count; ++i) clients_.push_back(std::make_unique<Client>(ioc_, port, open_));
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~IdleEventClients() {
    ioc_.stop();
    thread_.join();
  }
  int open() const { return open_; }

 private:
  struct Client {
    Client(boost::asio::io_context& ioc, int port, std::atomic<int>& open) : ws(ioc), open(open) {
      const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"),
                                                  static_cast<unsigned short>(port));
      ws.next_layer().async_connect(server, [this, port](boost::beast::error_code ec) {
        if (ec) return;
        ws.async_handshake("127.0.0.1:" + std::to_string(port), "/", [this](boost::beast::error_code handshake_ec) {
          if (handshake_ec) return;
          ++this->open;
          read();
        });
      });
    }
    void read() {
      ws.async_read(buffer, [this](boost::beast::error_code ec, std::size_t n) {
        if (ec) {
          --open;
          return;
        }
        buffer.consume(n);
        read();
      });
    }
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
    boost::beast::flat_buffer buffer;
    std::atomic<int>& open;
  };

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::atomic<int> open_{0};
  std::vector<std::unique_ptr<Client>> clients_;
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
// The card without shots, paced, for ever.
constexpr const char* NO_SHOT_SCRIPT = R"({"seed": 5, "loop": true, "frames": 53, "pulses": []})";

// What every load run reports of its status requests and of the loop's rate they carried.
void report_status_and_loop(benchmark::State& bench, const StatusPoller& poller) {
  const auto status_ms = poller.latencies_ms();
  const auto fps = poller.fps_samples();
  bench.counters["loop_fps_min"] = fps.empty() ? 0.0 : *std::min_element(fps.begin(), fps.end());
  bench.counters["loop_fps_median"] = median(fps);
  bench.counters["status_p50_ms"] = percentile(status_ms, 0.50);
  bench.counters["status_p99_ms"] = percentile(status_ms, 0.99);
  bench.counters["status_failures"] = static_cast<double>(poller.failures());
}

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

    // The load: ten viewers, the poller at 500 requests per second and the event listener, the shots stored.
    backend.client().Post("/api/clear_shots");
    play_a_warm_up(backend);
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
    report_status_and_loop(bench, poller);
    const auto shot_ms = shots.latencies_ms();

    bench.counters["viewer_fps_min"] = *std::min_element(viewer_fps.begin(), viewer_fps.end());
    bench.counters["viewer_fps_median"] = median(viewer_fps);
    bench.counters["status_rate"] = static_cast<double>(status_ms.size()) / elapsed;
    bench.counters["shots"] = static_cast<double>(shot_ms.size());
    bench.counters["shot_event_p50_ms"] = percentile(shot_ms, 0.50);
    bench.counters["shot_event_p99_ms"] = percentile(shot_ms, 0.99);
    const auto game_ms = shots.game_latencies_ms();
    bench.counters["game_states"] = static_cast<double>(game_ms.size());
    bench.counters["game_state_p50_ms"] = percentile(game_ms, 0.50);
    bench.counters["game_state_p99_ms"] = percentile(game_ms, 0.99);
    bench.counters["cpu_cores_1_viewer"] = one_viewer_cores;
    bench.counters["cpu_cores_10_viewers"] = ten_viewer_cores;
    bench.counters["cpu_ms_per_extra_viewer_s"] = (ten_viewer_cores - one_viewer_cores) / 9.0 * 1000.0;
    bench.counters["cpu_cores_under_load"] = load_cores;
    bench.counters["nproc"] = static_cast<double>(get_nprocs());
    bench.counters["threads"] = thread_count(backend.pid());
    bench.counters["sigterm_exit_ms"] = sigterm_exit_ms(backend);
  }
}
// 1,000 idle and 200 trickling connections while a newcomer asks GET /api/status 100 times a second.
void BM_BackendWithSlowClients(benchmark::State& bench, int seconds) {
  free_cpu_affinity();
  raise_open_file_limit();
  for (auto _ : bench) {
    e2e::BackendProcess backend(NO_SHOT_SCRIPT);
    if (!backend.wait_ready()) {
      bench.SkipWithError("the backend did not start");
      return;
    }
    const int threads_before = thread_count(backend.pid());
    ConnectionCrowd crowd(backend.http_port(), 1000, 200);
    StatusPoller poller(backend.http_port(), 100.0, /*fresh_connections=*/true);
    // Long enough for the first trickling connections to reach the head deadline.
    std::this_thread::sleep_for(12s);
    const int threads_loaded = thread_count(backend.pid());
    poller.set_recording(true);
    const double cores = cpu_cores_over(backend.pid(), std::chrono::seconds(seconds));
    poller.set_recording(false);
    const auto lifetimes = crowd.trickle_lifetimes_s();
    bench.counters["idle_closed"] = static_cast<double>(crowd.idle_closed());
    bench.counters["crowd_refused"] = static_cast<double>(crowd.refused());
    crowd.stop_reopening();
    const double exit_ms = sigterm_exit_ms(backend);

    const auto status_ms = poller.latencies_ms();
    report_status_and_loop(bench, poller);
    bench.counters["cpu_cores"] = cores;
    bench.counters["status_requests"] = static_cast<double>(status_ms.size());
    bench.counters["trickle_closed"] = static_cast<double>(lifetimes.size());
    bench.counters["trickle_life_median_s"] = median(lifetimes);
    bench.counters["trickle_life_max_s"] = lifetimes.empty() ? 0.0 : *std::max_element(lifetimes.begin(), lifetimes.end());
    bench.counters["threads_before"] = threads_before;
    bench.counters["threads_loaded"] = threads_loaded;
    bench.counters["sigterm_exit_ms"] = exit_ms;
  }
}

// 100 MJPEG viewers while GET /api/status is asked 100 times a second.
void BM_BackendWithManyViewers(benchmark::State& bench, int seconds) {
  free_cpu_affinity();
  raise_open_file_limit();
  for (auto _ : bench) {
    e2e::BackendProcess backend(NO_SHOT_SCRIPT);
    if (!backend.wait_ready()) {
      bench.SkipWithError("the backend did not start");
      return;
    }
    const int threads_before = thread_count(backend.pid());
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < 100; ++i) viewers.push_back(std::make_unique<Viewer>(backend.http_port()));
    StatusPoller poller(backend.http_port(), 100.0);
    std::this_thread::sleep_for(3s);
    const int threads_loaded = thread_count(backend.pid());
    for (auto& v : viewers) v->set_counting(true);
    poller.set_recording(true);
    const double cpu0 = process_cpu_seconds(backend.pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cores = (process_cpu_seconds(backend.pid()) - cpu0) / elapsed;
    for (auto& v : viewers) v->set_counting(false);
    poller.set_recording(false);
    const double exit_ms = sigterm_exit_ms(backend);

    std::vector<double> viewer_fps;
    for (const auto& v : viewers) viewer_fps.push_back(static_cast<double>(v->parts()) / elapsed);
    report_status_and_loop(bench, poller);
    bench.counters["viewer_fps_min"] = *std::min_element(viewer_fps.begin(), viewer_fps.end());
    bench.counters["viewer_fps_median"] = median(viewer_fps);
    bench.counters["threads_before"] = threads_before;
    bench.counters["threads_loaded"] = threads_loaded;
    bench.counters["cpu_cores"] = cores;
    bench.counters["sigterm_exit_ms"] = exit_ms;
  }
}

// 1,000 listening WebSocket clients while one more times the shot events and GET /api/status is asked 50 times a
// second for the loop's rate.
void BM_BackendWithIdleEventClients(benchmark::State& bench, int seconds) {
  constexpr int IDLE = 1000;
  free_cpu_affinity();
  raise_open_file_limit();
  for (auto _ : bench) {
    e2e::BackendProcess backend(LOAD_SCRIPT, {{"QUELZO_WS_MAX_CLIENTS", "1100"}});
    if (!backend.wait_ready()) {
      bench.SkipWithError("the backend did not start");
      return;
    }
    backend.client().Post("/api/aruco/apply");
    backend.client().Post("/api/calibrate");
    IdleEventClients idle(backend.ws_port(), IDLE);
    const auto gathered_by = Clock::now() + 20s;
    while (idle.open() < IDLE && Clock::now() < gathered_by) std::this_thread::sleep_for(50ms);
    // The timed client comes last, so that it is served after the crowd.
    ShotListener shots(backend.ws_port());
    StatusPoller poller(backend.http_port(), 50.0);
    std::this_thread::sleep_for(2s);
    poller.set_recording(true);
    shots.set_recording(true);
    const double cores = cpu_cores_over(backend.pid(), std::chrono::seconds(seconds));
    poller.set_recording(false);
    shots.set_recording(false);
    const int still_open = idle.open();
    const int threads = thread_count(backend.pid());
    const double exit_ms = sigterm_exit_ms(backend);

    const auto shot_ms = shots.latencies_ms();
    report_status_and_loop(bench, poller);
    bench.counters["idle_clients_open"] = still_open;
    bench.counters["shots"] = static_cast<double>(shot_ms.size());
    bench.counters["shot_event_p50_ms"] = percentile(shot_ms, 0.50);
    bench.counters["shot_event_p99_ms"] = percentile(shot_ms, 0.99);
    bench.counters["cpu_cores"] = cores;
    bench.counters["threads"] = threads;
    bench.counters["sigterm_exit_ms"] = exit_ms;
  }
}

const bool load_registered = [] {
  const char* seconds = std::getenv("QUELZO_BENCH_LOAD_SECONDS");
  if (seconds == nullptr || std::atoi(seconds) < 5) return false;
  using Load = void (*)(benchmark::State&, int);
  const std::pair<const char*, Load> loads[] = {{"BM_BackendUnderLoad", BM_BackendUnderLoad},
                                                {"BM_BackendWithSlowClients", BM_BackendWithSlowClients},
                                                {"BM_BackendWithManyViewers", BM_BackendWithManyViewers},
                                                {"BM_BackendWithIdleEventClients", BM_BackendWithIdleEventClients}};
  for (const auto& [name, run] : loads)
    benchmark::RegisterBenchmark(name, run, std::atoi(seconds))->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  return true;
}();

}  // namespace
