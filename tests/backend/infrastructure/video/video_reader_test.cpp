#include "quelzo/infrastructure/video/video_reader.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>
#include <stdexcept>

#include <gmock/gmock.h>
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

void write_round_video(const fs::path& path, const std::vector<cv::Mat>& frames, const std::string& codec = FFV1_CODEC) {
  auto writer = create_video_writer(path, frames.front().cols, frames.front().rows, 210.0, codec);
  for (const cv::Mat& frame : frames) ASSERT_TRUE(writer->write(frame));
  ASSERT_EQ(writer->release(), static_cast<std::int64_t>(frames.size()));
}

std::vector<cv::Mat> read_all(VideoFileReader& reader) {
  std::vector<cv::Mat> frames;
  cv::Mat frame;
  while (reader.read(frame)) frames.push_back(frame);  // a new buffer each time: no clone needed
  return frames;
}

// A round video of either codec comes back frame by frame in order, bit-exact, with its rate; the end stays the end.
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
  for (const std::string codec : {FFV1_CODEC, FFVH_CODEC})
  for (const Case& c : cases) {
    SCOPED_TRACE(codec + ": " + c.name);
    support::TempDir dir;
    const fs::path path = dir.path() / "round_01.avi";
    write_round_video(path, c.frames, codec);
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

// Runs a command line; its standard output, or absent when it failed.
std::optional<std::string> command_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>/dev/null").c_str(), "r"), ::pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  if (::pclose(pipe.release()) != 0) return std::nullopt;
  return out;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// FFmpeg's own programs write the clips of other containers and codecs and count their frames.
class FfmpegClips : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(command_output("ffmpeg -version") && command_output("ffprobe -version"))
        << "ffmpeg and ffprobe are needed (scripts/install-deps installs them)";
  }

  fs::path make(const std::string& name, const std::string& codec, const std::string& source) {
    const fs::path path = dir_.path() / name;
    const auto made = command_output("ffmpeg -nostdin -v error -y " + source + " -c:v " + codec +
                                     " -movflags +faststart " + quoted(path));
    EXPECT_TRUE(made && fs::exists(path)) << name << ": " << codec;
    return path;
  }

  static std::int64_t probed_frames(const fs::path& path) {
    const auto counted = command_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                        "stream=nb_read_frames -of csv=p=0 " + quoted(path));
    return counted ? std::stoll(*counted) : -1;
  }

  fs::path cut(const fs::path& whole, std::uintmax_t percent) {
    const fs::path path = dir_.path() / ("cut_" + whole.filename().string());
    fs::copy_file(whole, path, fs::copy_options::overwrite_existing);
    fs::resize_file(path, fs::file_size(whole) * percent / 100);
    return path;
  }

  static const std::string NOISY_CLIP;
  support::TempDir dir_;
};

const std::string FfmpegClips::NOISY_CLIP =
    "-f lavfi -i testsrc2=size=160x120:rate=30:duration=1.5 -vf noise=alls=20:allf=t";

// The message of the reading error, empty when the file read to its end.
std::string read_error(const fs::path& path, std::vector<cv::Mat>* frames = nullptr) {
  try {
    VideoFileReader reader(path);
    std::vector<cv::Mat> decoded = read_all(reader);
    if (frames != nullptr) *frames = std::move(decoded);
  } catch (const VideoReadError& error) {
    return error.what();
  }
  return {};
}

// Every container and codec is read to the frame count FFmpeg's probe gives, in OpenCV's order and pixels, whether
// its frames stand alone (decoded side by side) or build on each other; cut in the middle, it is an error that names
// the frame where reading stopped.
TEST_F(FfmpegClips, ReadsEveryContainerToItsLastFrameAndNamesWhereACutFileStops) {
  struct Case {
    const char* name;
    const char* codec;
  };
  const std::vector<Case> cases = {
      {"ffv1.avi", "ffv1"},
      {"ffv1.mkv", "ffv1"},
      {"ffv1_slices.avi", "ffv1 -level 3 -slices 4 -g 1"},
      {"ffv1_slices.mkv", "ffv1 -level 3 -slices 4 -g 1"},
      {"ffv1_slices_dependent.mkv", "ffv1 -level 3 -slices 6"},
      {"h264.avi", "libx264 -pix_fmt yuv420p"},
      {"h264.mkv", "libx264 -pix_fmt yuv420p"},
      {"h264.mp4", "libx264 -pix_fmt yuv420p"},
      {"mjpeg.avi", "mjpeg"},
      {"mjpeg.mkv", "mjpeg"},
      {"mjpeg.mp4", "mjpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.codec);
    const fs::path clip = make(c.name, c.codec, NOISY_CLIP);
    const std::int64_t expected = probed_frames(clip);
    ASSERT_EQ(expected, 45);
    std::vector<cv::Mat> ours;
    ASSERT_EQ(read_error(clip, &ours), "");
    cv::VideoCapture capture(clip.string(), cv::CAP_FFMPEG);
    std::vector<cv::Mat> opencv;
    for (cv::Mat frame; capture.read(frame);) opencv.push_back(frame.clone());
    ASSERT_EQ(static_cast<std::int64_t>(ours.size()), expected);
    ASSERT_EQ(ours.size(), opencv.size());
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_TRUE(same_pixels(ours[i], opencv[i])) << "frame " << i;

    const std::string cut_error = read_error(cut(clip, 60));
    EXPECT_THAT(cut_error, ::testing::MatchesRegex(".*cut_.*: (frame [0-9]+ is damaged|the file stops after frame [0-9]+).*"));
  }
}

// A clip cut by stream copy keeps the packets before its start, marked for no decoder to show (an MP4 edit list):
// the frames it declares count them, yet it is whole.
TEST_F(FfmpegClips, PacketsAnEditListDiscardsAreNoFramesMissing) {
  const fs::path whole = make("whole.mp4", "libx264 -pix_fmt yuv420p", NOISY_CLIP);
  const fs::path trimmed = dir_.path() / "trimmed.mp4";
  ASSERT_TRUE(command_output("ffmpeg -nostdin -v error -y -ss 0.5 -i " + quoted(whole) + " -c copy " + quoted(trimmed)));
  const std::int64_t expected = probed_frames(trimmed);
  ASSERT_LT(expected, 45);
  std::vector<cv::Mat> ours;
  EXPECT_EQ(read_error(trimmed, &ours), "");
  EXPECT_EQ(static_cast<std::int64_t>(ours.size()), expected);
}

// What is no readable video is refused when it opens, in one line that names the file and says why.
TEST_F(FfmpegClips, RefusesWhatIsNoReadableVideoInOneLine) {
  const fs::path text = dir_.path() / "notes.avi";
  std::ofstream(text) << "not a video at all\n";
  const fs::path empty = dir_.path() / "empty.avi";
  std::ofstream{empty};
  const fs::path sound = make("sound.mkv", "copy", "-f lavfi -i sine=duration=0.5 -c:a pcm_s16le");
  const fs::path huge = make("huge.avi", "mjpeg", "-f lavfi -i color=size=10000x10000:duration=0.04 -frames:v 1");
  // A codec this build lacks: a round video whose four-character code names none.
  const fs::path unknown = dir_.path() / "unknown.avi";
  write_round_video(unknown, noise_frames({64, 48}, CV_8UC3, 2));
  {
    std::fstream file(unknown, std::ios::in | std::ios::out | std::ios::binary);
    std::string head(4096, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    for (std::size_t at = head.find("FFV1"); at != std::string::npos; at = head.find("FFV1", at + 1)) {
      file.seekp(static_cast<std::streamoff>(at));
      file.write("QZ09", 4);
    }
  }
  struct Case {
    fs::path path;
    const char* why;
  };
  for (const Case& c : {Case{text, "not a video file"}, Case{empty, "the file is empty"},
                        Case{sound, "the file holds no video stream"},
                        Case{huge, "its frames of 10000x10000 are larger than 4096x4096"},
                        Case{unknown, "its video codec (QZ09) is one this build cannot decode"},
                        Case{dir_.path() / "missing.avi", "no such file"}, Case{dir_.path(), "not a file"}}) {
    SCOPED_TRACE(c.path.string());
    try {
      VideoFileReader reader(c.path);
      ADD_FAILURE() << "opened";
    } catch (const VideoReadError& error) {
      EXPECT_EQ(std::string(error.what()), c.path.string() + ": " + c.why);
    }
  }
}

// A round video still being written when it was opened is an error at its end, not a clip of what was there.
TEST(VideoFileReader, AFileThatGrowsWhileItIsReadIsAnError) {
  support::TempDir dir;
  const fs::path path = dir.path() / "round_01.avi";
  // Frames of noise larger than the writer's buffers: more than its encoder threads hold are in the file when it opens.
  const std::vector<cv::Mat> frames = noise_frames({320, 240}, CV_8UC3, 40);
  auto writer = create_video_writer(path, 320, 240, 210.0);
  for (std::size_t i = 0; i < 24; ++i) ASSERT_TRUE(writer->write(frames[i]));
  while (writer->frames_written() < 24) std::this_thread::yield();
  VideoFileReader reader(path);
  for (std::size_t i = 24; i < frames.size(); ++i) ASSERT_TRUE(writer->write(frames[i]));
  writer->release();
  try {
    read_all(reader);
    ADD_FAILURE() << "read to the end";
  } catch (const VideoReadError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("the file changed while it was read, after frame"));
  }
  cv::Mat after;
  EXPECT_FALSE(reader.read(after));
}

// A round video cut short gives its whole frames bit-exact, then the error naming the first frame it lacks.
TEST(VideoFileReader, ACutRoundVideoGivesItsWholeFramesThenNamesTheFrame) {
  support::TempDir dir;
  const fs::path whole = dir.path() / "whole.avi";
  const std::vector<cv::Mat> frames = noise_frames({64, 48}, CV_8UC3, 10);
  write_round_video(whole, frames);
  const fs::path cut = dir.path() / "cut.avi";
  fs::copy_file(whole, cut);
  fs::resize_file(cut, fs::file_size(whole) * 6 / 10);
  VideoFileReader reader(cut);
  std::vector<cv::Mat> decoded;
  try {
    for (cv::Mat frame; reader.read(frame);) decoded.push_back(frame);
    ADD_FAILURE() << "read to the end";
  } catch (const VideoReadError& error) {
    EXPECT_EQ(std::string(error.what()), cut.string() + ": frame " + std::to_string(decoded.size() + 1) +
                                             " is damaged: the file holds only part of it");
  }
  ASSERT_GE(decoded.size(), 4u);
  for (std::size_t i = 0; i < decoded.size(); ++i) EXPECT_TRUE(same_pixels(decoded[i], frames[i])) << "frame " << i;
}

}  // namespace
}  // namespace quelzo::infrastructure
