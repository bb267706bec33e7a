/*
 * Reads a camera on a background thread and passes frames to a consumer through a locked queue.
 * start launches the worker, stop asks it to finish, and wait reports whether it has. The worker
 * holds its own copies of the queue, the opener and the shared state, so it can outlive the object
 * that started it.
 */
#include "quelzo/launcher/camera_preview.hpp"

#include <atomic>
#include <condition_variable>

#include <opencv2/videoio.hpp>

#include "quelzo/logging/logging.hpp"

namespace quelzo::launcher {

// Older frames are dropped, so a slow consumer gets the latest picture instead of a growing
// backlog.
void FrameQueue::put_newest(cv::Mat frame) {
  std::lock_guard lock(mutex_);
  frames_.clear();
  frames_.push_back(std::move(frame));
  while (frames_.size() > PREVIEW_QUEUE_CAPACITY) frames_.pop_front();
}

std::optional<cv::Mat> FrameQueue::try_take() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  cv::Mat frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

void FrameQueue::clear() {
  std::lock_guard lock(mutex_);
  frames_.clear();
}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

// What the worker and its owner share; the worker keeps it alive when the owner has gone.
struct CameraPreviewThread::Shared {
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> running{false};
  std::mutex mutex;
  std::condition_variable ended_signal;
  // Guarded by mutex, unlike the atomics above, because it is the condition that wait sleeps on.
  bool ended = false;
};

namespace {

std::string fourcc_text(double code) {
  const auto value = static_cast<unsigned int>(code);
  std::string text;
  // The lowest byte is the first character: 0x47504A4D reads as "MJPG".
  for (int shift = 0; shift < 32; shift += 8) text += static_cast<char>((value >> shift) & 0xFF);
  return text;
}

}  // namespace

CameraPreviewThread::CameraPreviewThread(int camera_index, std::shared_ptr<FrameQueue> queue,
                                         infrastructure::DeviceOpener open)
    : camera_index_(camera_index), queue_(std::move(queue)), open_(std::move(open)),
      shared_(std::make_shared<Shared>()) {}

CameraPreviewThread::~CameraPreviewThread() {
  stop();
  if (!worker_.joinable()) return;
  // A zero timeout merely polls. Once ended is set the worker has nothing slow left to do, so the
  // join returns promptly.
  if (wait(std::chrono::seconds(0)))
    worker_.join();
  else
    worker_.detach();  // a read that hangs must not hold up the window; the worker ends with the process
}

void CameraPreviewThread::start() {
  // The lambda captures copies and not this, which is what makes detaching in the destructor
  // possible. Call start once per object: assigning over a joinable std::thread terminates the
  // program.
  worker_ = std::thread([index = camera_index_, queue = queue_, open = open_, shared = shared_] {
    const auto log = logging::get_logger("launcher");
    std::unique_ptr<infrastructure::CaptureDevice> device;
    try {
      device = open(index);
      if (!device || !device->is_opened()) {
        log->error("Failed to open camera {}", index);
      } else {
        log->info("Preview camera: {}x{} @ {:.1f} FPS, codec={}", static_cast<int>(device->get(cv::CAP_PROP_FRAME_WIDTH)),
                  static_cast<int>(device->get(cv::CAP_PROP_FRAME_HEIGHT)), device->get(cv::CAP_PROP_FPS),
                  fourcc_text(device->get(cv::CAP_PROP_FOURCC)));
        // A stop that arrived while the camera was opening keeps this false, so the loop is
        // skipped and the device is still released.
        shared->running = !shared->stop_requested;
        log->info("Camera {} preview started", index);
        const auto pause = std::chrono::duration<double>(1.0 / CAMERA_PREVIEW_FPS);
        // Both flags are needed: a stop landing while running is being set may have its false
        // overwritten, but stop_requested still ends the loop.
        while (shared->running && !shared->stop_requested) {
          cv::Mat frame;
          if (device->read(frame) && !frame.empty()) queue->put_newest(std::move(frame));
          // The pause comes on top of the time the read takes, so the real rate stays below
          // CAMERA_PREVIEW_FPS. Failed reads also pause here instead of spinning.
          std::this_thread::sleep_for(pause);
        }
      }
    } catch (const std::exception& e) {
      log->error("Camera preview error: {}", e.what());
    }
    // Placed after the catch so that a device is released even when reading threw.
    if (device) {
      device->release();
      log->info("Camera {} released", index);
    }
    shared->running = false;
    // Setting ended under the mutex prevents a waiter from checking it, missing the notification
    // and then sleeping. It comes after the release, so a successful wait means the worker has let
    // go of the camera.
    std::lock_guard lock(shared->mutex);
    shared->ended = true;
    shared->ended_signal.notify_all();
  });
}

// Returns at once without waiting. running() turns false although the worker may still be inside a
// read; use wait to learn when it has finished.
void CameraPreviewThread::stop() {
  shared_->stop_requested = true;
  shared_->running = false;
}

bool CameraPreviewThread::wait(std::chrono::duration<double> timeout) {
  // A worker that was never started counts as ended.
  if (!worker_.joinable()) return true;
  std::unique_lock lock(shared_->mutex);
  // Returns false on timeout; the predicate also covers a worker that ended before the call.
  return shared_->ended_signal.wait_for(lock, timeout, [&] { return shared_->ended; });
}

bool CameraPreviewThread::running() const { return shared_->running; }

}  // namespace quelzo::launcher
