#pragma once
// The recordings on disk, and the process's one recording service.
#include <filesystem>
#include <memory>
#include <string>

#include "quelzo/application/recording_service.hpp"

namespace quelzo::infrastructure {

class RecordingDirectory : public application::RecordingFiles {
 public:
  void create_directories(const std::filesystem::path& dir) override;
  std::uint64_t free_space_bytes(const std::filesystem::path& dir) override;
  void write_text(const std::filesystem::path& file, const std::string& text) override;
  std::string read_text(const std::filesystem::path& file) override;
  std::vector<std::string> subdirectories(const std::filesystem::path& dir) override;
  bool is_file(const std::filesystem::path& file) override;
  bool is_real_directory(const std::filesystem::path& dir) override;
  void remove_all(const std::filesystem::path& dir) override;
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  void remove_file(const std::filesystem::path& file) override;
  std::vector<std::string> file_names(const std::filesystem::path& dir) override;
  std::int64_t modified_ns(const std::filesystem::path& file) override;
};

// Reads a round video to its last whole frame through VideoFileReader; throws VideoReadError when it cannot be
// opened as a video.
application::RoundVideoFacts probe_round_video(const std::filesystem::path& video);

// Round videos through ThreadSafeVideoWriter, files through RecordingDirectory. The codec setting: "auto" writes
// FFV1 and goes over to FFVH when FFV1 cannot keep up in the first second; "FFV1" or "FFVH" writes that one only.
application::RecordingPorts recording_ports(const std::filesystem::path& recordings_dir,
                                            const std::string& codec_setting = "auto");

// In the recordings directory of the data directory; throws when that cannot be created.
std::shared_ptr<application::RecordingService> make_recording_service(const std::string& codec);

}  // namespace quelzo::infrastructure
