#include "quelzo/infrastructure/video/webm_transcoder.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "quelzo/infrastructure/video/video_reader.hpp"
#include "quelzo/infrastructure/video/video_writer.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::infrastructure {
namespace {
namespace fs = std::filesystem;

// What a transcode reports, as a reader of the growing file would see it.
struct Recorded final : application::TranscodeProgress {
  void header(std::string bytes) override {
    EXPECT_TRUE(head.empty() && ends.empty()) << "the header comes first, once";
    head = std::move(bytes);
  }
  void written(std::uint64_t end) override {
    if (!ends.empty()) {
      EXPECT_GE(end, ends.back());
    }
    ends.push_back(end);
    if (snapshot.empty()) snapshot = read(file, end);  // what the first viewer reads
  }
  bool cancelled() override { return ++frames_asked > cancel_after; }
  static std::string read(const fs::path& path, std::uint64_t bytes) {
    std::ifstream in(path, std::ios::binary);
    std::string text(bytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(bytes));
    return text;
  }

  fs::path file;
  std::string head;
  std::string snapshot;
  std::vector<std::uint64_t> ends;
  int frames_asked = 0;
  int cancel_after = 1 << 30;
};

// A card with a moving dot: frame i shows the dot at x = 10 + i.
std::vector<cv::Mat> clip(int count) {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < count; ++i) {
    cv::Mat frame(120, 160, CV_8UC3, cv::Scalar(200, 200, 200));
    cv::circle(frame, {10 + i % 140, 60}, 5, cv::Scalar(0, 0, 255), cv::FILLED);
    frames.push_back(frame);
  }
  return frames;
}

void write_round(const fs::path& path, const std::vector<cv::Mat>& frames) {
  auto writer = create_video_writer(path, frames.front().cols, frames.front().rows, 210.0);
  for (const cv::Mat& frame : frames) ASSERT_TRUE(writer->write(frame));
  ASSERT_EQ(writer->release(), static_cast<std::int64_t>(frames.size()));
}

TEST(WebmTranscoder, KeepsOneFrameInThreeAndTheShotsFramesAsVp8ThatGrowsOnlyPastItsHeader) {
  support::TempDir dir;
  write_round(dir.path() / "round_01.avi", clip(420));
  Recorded progress;
  progress.file = dir.path() / "round_01.webm.part";
  transcode_round_video(dir.path() / "round_01.avi", progress.file, {99, 100}, progress);

  // Frames 0, 3, 6 ... 417 and the two shot frames (one of them already on the grid).
  VideoFileReader webm(progress.file);
  EXPECT_EQ(webm.codec_name(), "vp8");
  EXPECT_EQ(webm.frame_size(), cv::Size(160, 120));
  std::vector<cv::Mat> frames;
  for (cv::Mat frame; webm.read(frame);) frames.push_back(frame);
  EXPECT_EQ(frames.size(), 140u + 1u);
  // Frame 100 follows frame 99, with its dot where frame 100 had it (lossy, so found by its red).
  cv::Mat red;
  cv::inRange(frames[34], cv::Scalar(0, 0, 150), cv::Scalar(110, 110, 255), red);
  const cv::Moments m = cv::moments(red, true);
  ASSERT_GT(m.m00, 0.0);
  EXPECT_NEAR(m.m10 / m.m00, 10 + 100, 2.0);

  // The first viewer's bytes: the header as first written, then bytes that the end did not change.
  ASSERT_FALSE(progress.ends.empty());
  const std::string whole = Recorded::read(progress.file, fs::file_size(progress.file));
  EXPECT_EQ(progress.ends.back(), whole.size());
  ASSERT_GT(progress.snapshot.size(), progress.head.size());
  EXPECT_EQ(progress.snapshot.substr(0, progress.head.size()), progress.head);
  EXPECT_EQ(progress.snapshot.substr(progress.head.size()), whole.substr(progress.head.size(), progress.snapshot.size() - progress.head.size()));
}

TEST(WebmTranscoder, RefusesWhatItCannotReadSayingWhyWithoutTheFolder) {
  support::TempDir dir;
  const fs::path cut = dir.path() / "round_02.avi";
  write_round(dir.path() / "whole.avi", clip(60));
  {
    const std::string bytes = Recorded::read(dir.path() / "whole.avi", fs::file_size(dir.path() / "whole.avi"));
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
  }
  std::ofstream(dir.path() / "round_03.avi") << "not a video";
  struct Case {
    fs::path source;
    std::string reason;
    int cancel_after = 1 << 30;
  };
  // Cut in the middle of a frame: the frame is named, wanted or not.
  for (const Case& c : {Case{cut, "round_02.avi: frame "},
                        Case{dir.path() / "round_03.avi", "round_03.avi: not a video file"},
                        Case{dir.path() / "round_04.avi", "round_04.avi: no such file"},
                        Case{dir.path() / "whole.avi", "cancelled", 3}}) {
    Recorded progress;
    progress.cancel_after = c.cancel_after;
    progress.file = dir.path() / "out.webm.part";
    try {
      transcode_round_video(c.source, progress.file, {}, progress);
      ADD_FAILURE() << c.source << " was transcoded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.reason, 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find(dir.path().string()), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quelzo::infrastructure
