#include "quelzo/infrastructure/video/video_reader.hpp"

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "quelzo/infrastructure/video/video_writer.hpp"
#include "support/synthetic_frames.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::infrastructure {
namespace {
namespace fs = std::filesystem;
using support::same_pixels;
using support::uniform_noise;

std::vector<cv::Mat> noise_frames(cv::Size size, int type, int count) {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < count; ++i) frames.push_back(uniform_noise(size, type, 100 + static_cast<std::uint64_t>(i)));
  return frames;
}

void write_round_video(const fs::path& path, const std::vector<cv::Mat>& frames) {
  auto writer = create_video_writer(path, frames.front().cols, frames.front().rows, 210.0);
  for (const cv::Mat& frame : frames) ASSERT_TRUE(writer->write(frame));
  ASSERT_EQ(writer->release(), static_cast<std::int64_t>(frames.size()));
}

std::vector<cv::Mat> read_all(VideoFileReader& reader) {
  std::vector<cv::Mat> frames;
  cv::Mat frame;
  while (reader.read(frame)) frames.push_back(frame);  // a new buffer each time: no clone needed
  return frames;
}

// A round video comes back frame by frame in order, bit-exact, with its rate; the end stays the end.
TEST(VideoFileReader, ReadsARoundVideoBitExactInOrder) {
  struct Case {
    const char* name;
    std::vector<cv::Mat> frames;
  };
  const std::vector<Case> cases = {
      {"camera frames", noise_frames({640, 360}, CV_8UC3, 12)},
      {"grey camera", noise_frames({640, 360}, CV_8UC1, 3)},
      {"odd size", noise_frames({33, 17}, CV_8UC3, 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const fs::path path = dir.path() / "round_01.avi";
    write_round_video(path, c.frames);
    VideoFileReader reader(path);
    EXPECT_EQ(reader.fps(), 210.0);
    const std::vector<cv::Mat> decoded = read_all(reader);
    ASSERT_EQ(decoded.size(), c.frames.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      cv::Mat expected = c.frames[i];
      if (expected.channels() == 1) cv::cvtColor(expected, expected, cv::COLOR_GRAY2BGR);
      EXPECT_TRUE(same_pixels(decoded[i], expected)) << "frame " << i;
    }
    cv::Mat after;
    EXPECT_FALSE(reader.read(after));
  }
}

// Clips of other codecs give the very frames OpenCV's reader gives: intra-only ones decoded side by side, ones whose
// frames depend on earlier ones by one decoder.
TEST(VideoFileReader, GivesOpenCvsFramesForOtherCodecs) {
  struct Case {
    const char* name;
    int fourcc;
  };
  for (const Case& c : {Case{"motion JPEG", cv::VideoWriter::fourcc('M', 'J', 'P', 'G')},
                        Case{"MPEG-4 with predicted frames", cv::VideoWriter::fourcc('m', 'p', '4', 'v')}}) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const fs::path path = dir.path() / "clip.avi";
    {
      cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG, c.fourcc, 30.0, {64, 48}, true);
      ASSERT_TRUE(writer.isOpened());
      for (const cv::Mat& frame : noise_frames({64, 48}, CV_8UC3, 30)) writer.write(frame);
    }
    cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
    VideoFileReader reader(path);
    EXPECT_EQ(reader.fps(), capture.get(cv::CAP_PROP_FPS));
    const std::vector<cv::Mat> ours = read_all(reader);
    std::vector<cv::Mat> opencv;
    for (cv::Mat frame; capture.read(frame);) opencv.push_back(frame.clone());
    ASSERT_EQ(ours.size(), 30u);
    ASSERT_EQ(ours.size(), opencv.size());
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_TRUE(same_pixels(ours[i], opencv[i])) << "frame " << i;
  }
}

// A file cut short gives its whole frames, then ends; a file that is no video does not open.
TEST(VideoFileReader, EndsCleanlyOnDamageAndRefusesWhatIsNoVideo) {
  support::TempDir dir;
  const fs::path whole = dir.path() / "whole.avi";
  const std::vector<cv::Mat> frames = noise_frames({64, 48}, CV_8UC3, 10);
  write_round_video(whole, frames);
  const fs::path cut = dir.path() / "cut.avi";
  fs::copy_file(whole, cut);
  fs::resize_file(cut, fs::file_size(whole) * 6 / 10);
  VideoFileReader reader(cut);
  const std::vector<cv::Mat> decoded = read_all(reader);
  ASSERT_GE(decoded.size(), 4u);
  ASSERT_LT(decoded.size(), frames.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) EXPECT_TRUE(same_pixels(decoded[i], frames[i])) << "frame " << i;
  cv::Mat after;
  EXPECT_FALSE(reader.read(after));

  const fs::path text = dir.path() / "notes.avi";
  std::ofstream(text) << "not a video at all\n";
  for (const fs::path& path : {text, dir.path() / "missing.avi"}) {
    SCOPED_TRACE(path.string());
    EXPECT_THROW(VideoFileReader{path}, std::runtime_error);
  }
}

}  // namespace
}  // namespace quelzo::infrastructure
