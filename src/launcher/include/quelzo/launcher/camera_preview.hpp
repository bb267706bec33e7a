#pragma once
// The live preview of one camera during the camera choice: a worker thread reads frames and keeps only the
// newest in a small queue that the window takes from.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <opencv2/core/mat.hpp>

#include "quelzo/infrastructure/camera.hpp"

namespace quelzo::launcher {

inline const cv::Size CAMERA_PREVIEW_SIZE{480, 360};
inline constexpr int CAMERA_PREVIEW_FPS = 30;
inline constexpr int PREVIEW_UPDATE_MS = 1000 / CAMERA_PREVIEW_FPS;
inline constexpr std::size_t PREVIEW_QUEUE_CAPACITY = 2;

// Frames between the worker and the window.
class FrameQueue {
 public:
  // Drops every waiting frame and adds this one.
  void put_newest(cv::Mat frame);
  std::optional<cv::Mat> try_take();
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<cv::Mat> frames_;
};

class CameraPreviewThread {
 public:
  CameraPreviewThread(int camera_index, std::shared_ptr<FrameQueue> queue,
                      infrastructure::DeviceOpener open = infrastructure::open_system_camera);
  // Asks the worker to stop and leaves it to end on its own when it has not yet.
  ~CameraPreviewThread();
  CameraPreviewThread(const CameraPreviewThread&) = delete;
  CameraPreviewThread& operator=(const CameraPreviewThread&) = delete;

  void start();
  // Asks the worker to end; the worker releases the device itself once its current read returns.
  void stop();
  // True when the worker has ended within the time.
  bool wait(std::chrono::duration<double> timeout);
  bool running() const;  // opened and not yet ended
  int camera_index() const { return camera_index_; }

 private:
  struct Shared;
  int camera_index_;
  std::shared_ptr<FrameQueue> queue_;
  infrastructure::DeviceOpener open_;
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
};

}  // namespace quelzo::launcher
