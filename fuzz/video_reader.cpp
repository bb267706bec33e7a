// A round video's first packets, whatever the file holds: opened and decoded, or refused, never a crash.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <opencv2/core/mat.hpp>

#include "quelzo/infrastructure/video/video_reader.hpp"
#include "quelzo/logging/logging.hpp"

// Logging is set up once, before the first input; each input then passes through a temporary file,
// since the reader opens a path.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quelzo::logging::setup_logging({.file = std::nullopt, .console = false});
  quelzo::infrastructure::silence_ffmpeg_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The process id keeps fuzzers running side by side off each other's file.
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("quelzo-fuzz-video-" + std::to_string(::getpid()) + ".avi");
  {
    // Truncation drops a longer earlier input's tail; the scope's end flushes the bytes before the
    // reader opens the file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    // Only a std::runtime_error counts as a refusal; any other exception escapes and ends the run.
    quelzo::infrastructure::VideoFileReader reader(file);
    cv::Mat frame;
    for (int i = 0; i < 4 && reader.read(frame); ++i) {
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
