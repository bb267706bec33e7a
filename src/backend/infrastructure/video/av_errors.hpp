#pragma once
// libav's error codes as the product's errors say them: one text for the reader, the writer and the transcoder.
#include <array>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

extern "C" {
#include <libavutil/error.h>
}

namespace quelzo::infrastructure::video {

inline std::string av_error_text(int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  av_strerror(code, text.data(), text.size());
  return text.data();
}

// A negative libav result throws "<what>: <its text>".
inline void check(int code, const char* what) {
  if (code < 0) throw std::runtime_error(fmt::format("{}: {}", what, av_error_text(code)));
}

}  // namespace quelzo::infrastructure::video
