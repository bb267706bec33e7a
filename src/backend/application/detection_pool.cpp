#include "quelzo/application/detection_pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "quelzo/domain/detection/laser_detector.hpp"

namespace quelzo::application {
namespace {
using Clock = std::chrono::steady_clock;
using domain::detection::ShotCandidate;
using domain::detection::ShotCoord;

constexpr std::uint32_t JOB_MAGIC = 0x514A4F42;     // "QJOB"
constexpr std::uint32_t RESULT_MAGIC = 0x51524553;  // "QRES"
constexpr int MAX_FRAME_SIDE = 16384;
constexpr std::uint64_t MAX_RESULT_BYTES = 1 << 20;
constexpr int WORKER_FD = 3;

struct JobHeader {
  std::uint32_t magic;
  std::int32_t rows;
  std::int32_t cols;
  std::int32_t type;
  std::int64_t frame_number;
  std::uint64_t byte_count;
};

struct ResultHeader {
  std::uint32_t magic;
  std::int64_t frame_number;
  std::uint64_t byte_count;
};

// Worker side: blocking, whole buffers or nothing.
bool read_exact(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool write_exact(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Backend side: every transfer bounded by one deadline per job, so a hung worker cannot hold its slot.
bool transfer_until(int fd, char* p, std::size_t size, bool sending, Clock::time_point deadline, std::string& error) {
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      error = "no answer within the time limit";
      return false;
    }
    pollfd pfd{fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) {
      error = fmt::format("poll failed: {}", std::strerror(errno));
      return false;
    }
    if (ready <= 0) continue;
    const ssize_t n = sending ? ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT) : ::recv(fd, p, size, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
    } else if (n == 0) {
      error = "worker process ended unexpectedly";
      return false;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno == EPIPE || errno == ECONNRESET ? "worker process ended unexpectedly"
                                                    : fmt::format("socket error: {}", std::strerror(errno));
      return false;
    }
  }
  return true;
}

void close_other_descriptors(int keep_up_to) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(keep_up_to + 1), ~0U, 0U) == 0) return;
  for (int fd = keep_up_to + 1; fd < 4096; ++fd) ::close(fd);
}

nlohmann::json coord_pair(const ShotCoord& c) { return nlohmann::json::array({c.x, c.y}); }

}  // namespace

// --- WorkerCandidate -------------------------------------------------------------------------------------------

WorkerCandidate WorkerCandidate::from_candidate(const ShotCandidate& c) {
  WorkerCandidate w;
  w.position = c.position;
  w.area = c.area;
  w.confidence = c.confidence;
  w.frame_number = c.frame_number;
  w.timestamp = c.timestamp;
  w.shot_type = std::string(domain::detection::to_string(c.shot_type));
  w.circularity = c.circularity;
  w.detection_method = c.detection_method;
  w.gradient_confidence = c.gradient_confidence;
  w.ellipse_center = c.ellipse_center;
  return w;
}

ShotCandidate WorkerCandidate::to_candidate() const {
  ShotCandidate c;
  c.position = position;
  c.area = area;
  c.confidence = confidence;
  c.frame_number = frame_number;
  c.timestamp = timestamp;
  c.shot_type = domain::detection::shot_type_from_string(shot_type).value_or(domain::detection::ShotType::INVALID);
  c.circularity = circularity;
  c.detection_method = detection_method;
  c.gradient_confidence = gradient_confidence;
  c.ellipse_center = ellipse_center;
  return c;
}

nlohmann::json WorkerCandidate::to_json() const {
  return {{"position", coord_pair(position)},
          {"area", area},
          {"confidence", confidence},
          {"frame_number", frame_number},
          {"timestamp", timestamp},
          {"shot_type", shot_type},
          {"circularity", circularity},
          {"detection_method", detection_method},
          {"gradient_confidence", gradient_confidence},
          {"ellipse_center", ellipse_center ? coord_pair(*ellipse_center) : nlohmann::json(nullptr)}};
}

WorkerCandidate WorkerCandidate::from_json(const nlohmann::json& json) {
  try {
    WorkerCandidate w;
    const auto& p = json.at("position");
    w.position = {p.at(0).get<int>(), p.at(1).get<int>()};
    w.area = json.at("area").get<int>();
    w.confidence = json.at("confidence").get<double>();
    w.frame_number = json.at("frame_number").get<std::int64_t>();
    w.timestamp = json.at("timestamp").get<double>();
    w.shot_type = json.at("shot_type").get<std::string>();
    w.circularity = json.at("circularity").get<double>();
    w.detection_method = json.at("detection_method").get<std::string>();
    w.gradient_confidence = json.at("gradient_confidence").get<double>();
    const auto& e = json.at("ellipse_center");
    if (!e.is_null()) w.ellipse_center = ShotCoord{e.at(0).get<int>(), e.at(1).get<int>()};
    return w;
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(fmt::format("malformed worker result: {}", e.what()));
  }
}

int effective_worker_count(int requested, unsigned processors) {
  if (requested > 0) return requested;
  const int available = processors > 1 ? static_cast<int>(processors) - 1 : 1;
  return std::min(MAX_DEFAULT_WORKERS, std::max(1, available));
}

// --- OrderedResults --------------------------------------------------------------------------------------------

bool OrderedResults::accept(std::int64_t frame_number) {
  if (!pending_.insert(frame_number).second) return false;
  accepted_.push_back(frame_number);
  return true;
}

void OrderedResults::complete(std::int64_t frame_number, std::optional<WorkerCandidate> result) {
  if (pending_.count(frame_number) == 0) return;
  completed_.insert_or_assign(frame_number, std::move(result));
}

std::vector<DetectionResult> OrderedResults::collect() {
  for (auto& [frame, result] : completed_) {
    pending_.erase(frame);
    finished_.insert_or_assign(frame, std::move(result));
  }
  completed_.clear();
  std::vector<DetectionResult> ready;
  while (!accepted_.empty()) {
    const auto found = finished_.find(accepted_.front());
    if (found == finished_.end()) break;
    ready.emplace_back(found->first, std::move(found->second));
    finished_.erase(found);
    accepted_.pop_front();
  }
  return ready;
}

void OrderedResults::clear() {
  accepted_.clear();
  pending_.clear();
  completed_.clear();
  finished_.clear();
}

// --- Worker process --------------------------------------------------------------------------------------------

void run_detection_worker(int fd, const WorkerDetectFn& detect) {
  std::vector<unsigned char> pixels;
  for (;;) {
    JobHeader job{};
    if (!read_exact(fd, &job, sizeof job)) ::_exit(0);  // the backend closed the socket: done
    const bool sane = job.magic == JOB_MAGIC && job.rows >= 0 && job.cols >= 0 && job.rows <= MAX_FRAME_SIDE &&
                      job.cols <= MAX_FRAME_SIDE && job.type >= 0 &&
                      job.byte_count == static_cast<std::uint64_t>(job.rows) * job.cols * CV_ELEM_SIZE(job.type);
    if (!sane) ::_exit(2);
    pixels.resize(job.byte_count);
    if (job.byte_count > 0 && !read_exact(fd, pixels.data(), pixels.size())) ::_exit(0);

    nlohmann::json answer = {{"candidate", nullptr}, {"error", nullptr}};
    try {
      const cv::Mat frame = job.byte_count > 0 ? cv::Mat(job.rows, job.cols, job.type, pixels.data()) : cv::Mat();
      if (auto candidate = detect(frame, job.frame_number))
        answer["candidate"] = WorkerCandidate::from_candidate(*candidate).to_json();
    } catch (const std::exception& e) {
      answer["error"] = e.what();
    } catch (...) {
      answer["error"] = "unknown error";
    }
    const std::string text = answer.dump();
    const ResultHeader result{RESULT_MAGIC, job.frame_number, text.size()};
    if (!write_exact(fd, &result, sizeof result) || !write_exact(fd, text.data(), text.size())) ::_exit(0);
  }
}

// --- DetectionWorkerPool ---------------------------------------------------------------------------------------

DetectionWorkerPool::DetectionWorkerPool(int num_workers, int max_pending, WorkerDetectFn detect, double job_timeout_s)
    : num_workers_(effective_worker_count(num_workers, std::thread::hardware_concurrency())),
      max_pending_(max_pending),
      detect_(detect ? std::move(detect)
                     : WorkerDetectFn([](const cv::Mat& frame, std::int64_t n) {
                         return domain::detection::detect_shot_candidate(frame, n);
                       })),
      job_timeout_s_(job_timeout_s),
      log_(logging::get_logger("application.detection_pool")) {
  log_->info("DetectionWorkerPool initialized with {} workers", num_workers_);
}

DetectionWorkerPool::~DetectionWorkerPool() { stop(); }

bool DetectionWorkerPool::is_running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void DetectionWorkerPool::start() {
  std::lock_guard life(lifecycle_);
  {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
  }
  // One detection here first, so that whatever the detector sets up on first use exists before the forks copy
  // this process (a child must not be the one to initialise shared state another thread may hold).
  try {
    detect_(cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 0, 0)), 0);
  } catch (...) {
  }
  for (int slot = 0; slot < num_workers_; ++slot) slots_.emplace_back([this, slot] { slot_loop(slot); });
  log_->info("DetectionWorkerPool started with {} workers", num_workers_);
}

void DetectionWorkerPool::stop() {
  std::lock_guard life(lifecycle_);
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    stopping_ = true;
    queue_.clear();
  }
  work_.notify_all();
  for (auto& slot : slots_) slot.join();
  slots_.clear();
  {
    std::lock_guard lock(mutex_);
    results_.clear();
    running_ = false;
    stopping_ = false;
  }
  log_->info("DetectionWorkerPool stopped");
}

bool DetectionWorkerPool::submit_frame(const cv::Mat& frame, std::int64_t frame_number) {
  if (frame.dims > 2) return false;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || stopping_ || results_.pending_count() >= static_cast<std::size_t>(max_pending_)) return false;
  }
  // The copy into the message happens outside the lock; only this thread submits, so the check above holds.
  const std::size_t row_bytes = frame.cols * frame.elemSize();
  const std::size_t byte_count = row_bytes * frame.rows;
  Job job{frame_number, std::vector<unsigned char>(sizeof(JobHeader) + byte_count)};
  const JobHeader header{JOB_MAGIC, frame.rows, frame.cols, frame.type(), frame_number, byte_count};
  std::memcpy(job.message.data(), &header, sizeof header);
  unsigned char* out = job.message.data() + sizeof header;
  if (frame.isContinuous()) {
    if (byte_count > 0) std::memcpy(out, frame.data, byte_count);
  } else {
    for (int r = 0; r < frame.rows; ++r) std::memcpy(out + r * row_bytes, frame.ptr(r), row_bytes);
  }
  {
    std::lock_guard lock(mutex_);
    if (!running_ || stopping_ || results_.pending_count() >= static_cast<std::size_t>(max_pending_)) return false;
    if (!results_.accept(frame_number)) return false;
    queue_.push_back(std::move(job));
  }
  work_.notify_one();
  return true;
}

std::vector<DetectionResult> DetectionWorkerPool::get_completed_results() {
  std::lock_guard lock(mutex_);
  return results_.collect();
}

std::size_t DetectionWorkerPool::pending_count() const {
  std::lock_guard lock(mutex_);
  return results_.pending_count();
}

std::uint64_t DetectionWorkerPool::workers_spawned() const {
  std::lock_guard lock(mutex_);
  return spawned_;
}

void DetectionWorkerPool::slot_loop(int slot) {
  Worker worker;
  spawn(worker);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    std::optional<WorkerCandidate> result;
    std::string error;
    if (worker.pid < 0 && !spawn(worker)) {
      log_->error("Detection worker error for frame {}: worker process could not be started", job.frame_number);
    } else if (auto answer = run_job(worker, job, error)) {
      result = std::move(*answer);
    } else {
      log_->error("Detection worker error for frame {}: {}", job.frame_number, error);
      retire(worker, true);
      spawn(worker);  // the replacement is ready before the next job
    }
    std::lock_guard lock(mutex_);
    results_.complete(job.frame_number, std::move(result));
  }
  retire(worker, false);
}

bool DetectionWorkerPool::spawn(Worker& worker) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    log_->error("Detection worker could not be started: {}", std::strerror(errno));
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    log_->error("Detection worker could not be started: {}", std::strerror(errno));
    ::close(sv[0]);
    ::close(sv[1]);
    return false;
  }
  if (pid == 0) {
    // The child: only this thread exists here. It ends with the backend, answers no signal meant for the
    // backend's handlers, and keeps no descriptor of the backend's (sockets, log files) open.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    ::signal(SIGINT, SIG_IGN);  // Ctrl+C reaches the whole group; the backend ends its workers itself
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(sv[1], WORKER_FD) < 0) ::_exit(3);
    close_other_descriptors(WORKER_FD);
    run_detection_worker(WORKER_FD, detect_);
  }
  ::close(sv[1]);
  worker.pid = pid;
  worker.fd = sv[0];
  std::lock_guard lock(mutex_);
  ++spawned_;
  return true;
}

void DetectionWorkerPool::retire(Worker& worker, bool kill_first) {
  if (worker.pid < 0) return;
  ::close(worker.fd);  // a healthy worker ends on its own when its socket closes
  if (kill_first) ::kill(worker.pid, SIGKILL);
  const auto give_up = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    const pid_t done = ::waitpid(worker.pid, nullptr, WNOHANG);
    if (done == worker.pid || (done < 0 && errno != EINTR)) break;
    if (Clock::now() >= give_up) {
      ::kill(worker.pid, SIGKILL);
      ::waitpid(worker.pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  worker = Worker{};
}

std::optional<std::optional<WorkerCandidate>> DetectionWorkerPool::run_job(Worker& worker, const Job& job,
                                                                         std::string& error) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(job_timeout_s_));
  auto* message = const_cast<char*>(reinterpret_cast<const char*>(job.message.data()));
  if (!transfer_until(worker.fd, message, job.message.size(), true, deadline, error)) return std::nullopt;
  ResultHeader header{};
  if (!transfer_until(worker.fd, reinterpret_cast<char*>(&header), sizeof header, false, deadline, error))
    return std::nullopt;
  if (header.magic != RESULT_MAGIC || header.frame_number != job.frame_number ||
      header.byte_count > MAX_RESULT_BYTES) {
    error = "malformed answer";
    return std::nullopt;
  }
  std::string text(header.byte_count, '\0');
  if (!transfer_until(worker.fd, text.data(), text.size(), false, deadline, error)) return std::nullopt;
  try {
    const auto answer = nlohmann::json::parse(text);
    if (!answer.at("error").is_null()) {
      // The worker's own failure line; written here because a forked worker does not log.
      log_->error("Worker error for frame {}: {}", job.frame_number, answer.at("error").get<std::string>());
      return std::optional<WorkerCandidate>{};
    }
    const auto& candidate = answer.at("candidate");
    if (candidate.is_null()) return std::optional<WorkerCandidate>{};
    return std::optional<WorkerCandidate>{WorkerCandidate::from_json(candidate)};
  } catch (const std::exception& e) {
    error = fmt::format("malformed answer: {}", e.what());
    return std::nullopt;
  }
}

DetectionWorkerPool& get_detection_worker_pool() {
  static DetectionWorkerPool pool;
  return pool;
}

}  // namespace quelzo::application
