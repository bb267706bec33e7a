#pragma once
// Files answered from disk part by part, never read whole: a finished file with byte ranges (a player seeks with
// them), and a file still being written, as a stream that follows it to its end.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "quelzo/adapters/http_server.hpp"
#include "quelzo/application/round_playback.hpp"

namespace quelzo::adapters {

inline constexpr std::size_t FILE_PART_BYTES = 256 * 1024;  // read and sent at a time

// What a Range header asks of a file of `size` bytes. Only one range of bytes is served in part; any other header
// (absent, other units, several ranges, not well formed) is answered with the whole file, as RFC 9110 allows.
struct ByteRange {
  enum class Kind { WHOLE, PART, UNSATISFIABLE };
  Kind kind = Kind::WHOLE;
  std::uint64_t first = 0;  // both included
  std::uint64_t last = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
ByteRange parse_byte_range(std::string_view header, std::uint64_t size);

// Answers with the file: 200, or 206 for the range asked (416 when it lies past the end). False, with nothing set,
// when the file cannot be opened.
bool answer_file(std::string_view range_header, HttpResponse& res, const std::filesystem::path& file,
                 std::string content_type);

// Answers with the file a transcode is writing, from its start, as it grows (200, no ranges); the stream ends with
// the transcode, early when it fails. False, with nothing set, when the file cannot be opened.
bool answer_growing_file(HttpResponse& res, std::shared_ptr<const application::RoundTranscode> transcode,
                         std::string content_type);

}  // namespace quelzo::adapters
