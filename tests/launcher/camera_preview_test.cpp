/*
 * Drives the camera preview with fake devices whose reads are counted and can be made to hang. The
 * launcher or the preview thread obtains a device through a factory, the worker reads frames into
 * a queue, and a shared log tells the test what happened to the device. The tests follow a normal
 * run, a camera that does not open, and a switch away from a worker stuck in a read.
 */
#include "quelzo/launcher/camera_preview.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <opencv2/videoio.hpp>

#include "quelzo/launcher/launcher.hpp"
#include "support/log_capture.hpp"

namespace quelzo::launcher {
namespace {

using namespace std::chrono_literals;
using support::LogCapture;

// What the fake devices saw, shared with the test.
struct DeviceLog {
  std::atomic<int> reads{0};
  std::atomic<bool> released{false};
  // Not atomic itself: it is written before released is set, so a thread must see released as true
  // before reading it.
  std::thread::id released_on;
  std::promise<void> unblock;
  // A shared future can be waited on repeatedly, so once the promise is set, later reads of the
  // same device pass straight through.
  std::shared_future<void> unblocked = unblock.get_future().share();
};

class FakeDevice : public infrastructure::CaptureDevice {
 public:
  FakeDevice(std::shared_ptr<DeviceLog> log, bool opened, bool hang) : log_(std::move(log)), opened_(opened), hang_(hang) {}
  bool is_opened() const override { return opened_; }
  bool read(cv::Mat& frame) override {
    if (hang_) log_->unblocked.wait();
    // The count rises only after the wait, so a read that hangs is not counted. The new count is
    // also the pixel value of the frame.
    frame = cv::Mat(4, 4, CV_8UC3, cv::Scalar(++log_->reads));
    return true;
  }
  bool set(int, double) override { return true; }
  // Any property not named here reads as 480, which serves as the frame height.
  double get(int property) const override {
    if (property == cv::CAP_PROP_FOURCC) return cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
    if (property == cv::CAP_PROP_FPS) return 30;
    return property == cv::CAP_PROP_FRAME_WIDTH ? 640 : 480;
  }
  std::string backend_name() const override { return "FAKE"; }
  void release() override {
    log_->released_on = std::this_thread::get_id();
    log_->released = true;
  }

 private:
  std::shared_ptr<DeviceLog> log_;
  bool opened_;
  bool hang_;
};

// After the values 1 to 5 only the 5 may be left, and taking it must leave the queue empty.
TEST(FrameQueue, KeepsOnlyTheNewestFrame) {
  FrameQueue queue;
  for (int i = 1; i <= 5; ++i) queue.put_newest(cv::Mat(1, 1, CV_8UC1, cv::Scalar(i)));
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.try_take()->at<uchar>(0, 0), 5);
  EXPECT_FALSE(queue.try_take());
}

TEST(CameraPreview, TheWorkerFillsTheQueueAndReleasesTheDeviceItselfWhenStopped) {
  auto log = std::make_shared<DeviceLog>();
  auto queue = std::make_shared<FrameQueue>();
  LogCapture capture("launcher");
  CameraPreviewThread preview(3, queue, [log](int) { return std::make_unique<FakeDevice>(log, true, false); });
  preview.start();
  // The deadline turns a worker that never reads into a failed check rather than an endless test.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (log->reads < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(preview.running());
  EXPECT_LE(queue->size(), PREVIEW_QUEUE_CAPACITY);
  EXPECT_TRUE(queue->try_take());
  preview.stop();
  EXPECT_TRUE(preview.wait(2s));
  EXPECT_TRUE(log->released);
  // The device must be released by the thread that reads it, not by the one that calls stop.
  EXPECT_NE(log->released_on, std::this_thread::get_id());
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Preview camera: 640x480 @ 30.0 FPS, codec=MJPG"));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Camera 3 preview started"));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Camera 3 released"));
}

TEST(CameraPreview, ACameraThatDoesNotOpenEndsTheWorker) {
  auto log = std::make_shared<DeviceLog>();
  LogCapture capture("launcher");
  CameraPreviewThread preview(7, std::make_shared<FrameQueue>(),
                              [log](int) { return std::make_unique<FakeDevice>(log, false, false); });
  preview.start();
  EXPECT_TRUE(preview.wait(2s));
  EXPECT_FALSE(preview.running());
  EXPECT_TRUE(capture.contains(spdlog::level::err, "Failed to open camera 7"));
  // A device that reports itself closed must not be read even once.
  EXPECT_EQ(log->reads, 0);
}

TEST(CameraPreview, SwitchingWaitsForTheEarlierWorkerAndGoesOnWhenItHangs) {
  auto hung = std::make_shared<DeviceLog>();
  auto fine = std::make_shared<DeviceLog>();
  LauncherServices services;
  // Camera 0 gets the device that hangs and any other index the working one. The logs are declared
  // before the launcher, so the references held here outlive it.
  services.open_preview_camera = [&](int index) {
    return std::make_unique<FakeDevice>(index == 0 ? hung : fine, true, index == 0);
  };
  QuelzoLauncher launcher({}, {}, {}, services, {});
  LogCapture capture("launcher");
  launcher.start_preview(0);
  std::this_thread::sleep_for(100ms);  // the worker is inside its read now
  const auto start = std::chrono::steady_clock::now();
  launcher.start_preview(1);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The full wait must have passed, which shows that the second start did not simply overlook the
  // first worker.
  EXPECT_GE(waited, PREVIEW_SWITCH_WAIT);
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "Preview thread didn't stop in time, forcing cleanup"));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Opening camera 1 for preview..."));
  EXPECT_FALSE(hung->released);  // still the hung worker's to release, once its read returns
  // Lets the stuck read return, after which the abandoned worker can release its own device.
  hung->unblock.set_value();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!hung->released && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(hung->released);
  launcher.stop_preview(2s);
  EXPECT_TRUE(fine->released);
}

}  // namespace
}  // namespace quelzo::launcher
