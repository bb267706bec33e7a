/*
 * Gives the recording service its access to the disk: directory and text file operations, a check
 * of recorded round videos, and the choice of video writer. These are bundled as ports, from which
 * the service is built. Most file operations throw on failure, while the yes-or-no questions
 * answer false.
 */
#include "quelzo/infrastructure/recording_files.hpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "quelzo/infrastructure/settings.hpp"
#include "quelzo/infrastructure/video/video_reader.hpp"
#include "quelzo/infrastructure/video/video_writer.hpp"

namespace quelzo::infrastructure {
namespace fs = std::filesystem;

// A directory that already exists is no error; the second check catches a path that is there as
// something else.
void RecordingDirectory::create_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw fs::filesystem_error("cannot create directory", dir, ec);
  if (!fs::is_directory(dir)) throw std::runtime_error(fmt::format("{} is not a directory", dir.string()));
}

// The space open to this process, without the blocks a file system reserves for privileged users.
std::uint64_t RecordingDirectory::free_space_bytes(const fs::path& dir) { return fs::space(dir).available; }

void RecordingDirectory::write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the check, so that a failure to write the last buffered bytes, as on a full
  // disk, is noticed too.
  out.close();
  if (!out) throw std::runtime_error(fmt::format("cannot write {}", file.string()));
}

std::string RecordingDirectory::read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot open {}", file.string()));
  std::ostringstream text;
  text << in.rdbuf();
  // Only the input stream is checked: copying an empty file sets the fail bit on the output
  // stream, and such a file has to read as an empty text.
  if (in.bad()) throw std::runtime_error(fmt::format("cannot read {}", file.string()));
  return text.str();
}

namespace {

// Names of the entries directly inside that are directories (or else regular files); none when it is missing.
std::vector<std::string> names_in(const fs::path& dir, bool directories) {
  std::vector<std::string> names;
  std::error_code ec;
  // The names come in no particular order. Links are followed, so a link to a directory counts as
  // a directory.
  if (!fs::is_directory(dir, ec)) return names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    if (directories ? entry.is_directory() : entry.is_regular_file()) names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace

std::vector<std::string> RecordingDirectory::subdirectories(const fs::path& dir) { return names_in(dir, true); }

bool RecordingDirectory::is_file(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(file, ec);
}

bool RecordingDirectory::is_real_directory(const fs::path& dir) {
  std::error_code ec;
  // The status of the entry itself, with links not followed: a link to a directory gives false
  // here, although subdirectories() lists it.
  return fs::is_directory(fs::symlink_status(dir, ec));
}

// A missing directory is no error, and links inside are removed without touching what they point
// to.
void RecordingDirectory::remove_all(const fs::path& dir) { fs::remove_all(dir); }

void RecordingDirectory::rename(const fs::path& from, const fs::path& to) { fs::rename(from, to); }

void RecordingDirectory::remove_file(const fs::path& file) { fs::remove(file); }

std::vector<std::string> RecordingDirectory::file_names(const fs::path& dir) { return names_in(dir, false); }

std::int64_t RecordingDirectory::modified_ns(const fs::path& file) {
  // The file clock's epoch depends on the implementation; converting to the system clock makes the
  // number count from 1970.
  const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(file));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count();
}

// An error while opening the video reaches the caller, as the reader is built outside the try.
// Only a read error further on is recorded as damage, and the frames counted up to it are kept.
application::RoundVideoFacts probe_round_video(const fs::path& video) {
  // Every frame of a round video is a key frame: counted packet by packet, none decoded but a cut one.
  VideoFileReader reader(video, ReadOptions{.wanted = [](std::int64_t) { return false; }, .key_frames_only = true});
  application::RoundVideoFacts facts{.total_frames = 0,
                                     .fps = reader.fps(),
                                     .width = reader.frame_size().width,
                                     .height = reader.frame_size().height,
                                     .codec = reader.codec_tag(),
                                     .damage = {}};
  try {
    // The body is empty because reading to the end is what advances the reader's frame count.
    for (cv::Mat frame; reader.read(frame);) {
    }
  } catch (const VideoReadError& e) {
    facts.damage = e.what();
  }
  facts.total_frames = reader.frames_read();
  return facts;
}

// The codec setting is copied into the writer function, which is called long after this one has
// returned.
application::RecordingPorts recording_ports(const fs::path& recordings_dir, const std::string& codec_setting) {
  return application::RecordingPorts{
      .recordings_dir = recordings_dir,
      .open_writer = [codec_setting](const fs::path& path, int width, int height, double fps,
                                     const std::string& codec) -> std::unique_ptr<application::VideoWriter> {
        // A setting of one of these two codecs overrides the codec the service asks for. With
        // another setting the requested codec is used, with FFVH as its fallback.
        if (codec_setting == FFV1_CODEC || codec_setting == FFVH_CODEC)
          return create_video_writer(path, width, height, fps, codec_setting);
        VideoWriterOptions options;
        options.fallback_codec = FFVH_CODEC;
        return create_video_writer(path, width, height, fps, codec, options);
      },
      .files = std::make_shared<RecordingDirectory>(),
      .clock = {},
      .probe_video = probe_round_video,
  };
}

// The directory is looked up once, when the service is made.
std::shared_ptr<application::RecordingService> make_recording_service(const std::string& codec) {
  return std::make_shared<application::RecordingService>(recording_ports(get_recording_dir(), codec));
}

}  // namespace quelzo::infrastructure
