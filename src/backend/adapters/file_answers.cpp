/*
 * Answers HTTP requests with the bytes of a file: a finished one, whole or as a single byte range,
 * or one that a transcode is still writing. The file is opened before the response is touched, so
 * after a false result the caller can still answer otherwise. The body is a producer that the
 * server calls again and again; a call returns a part, a wait or the end. The producer itself
 * keeps the descriptor open and remembers the offset it has reached.
 */
#include "quelzo/adapters/file_answers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>

namespace quelzo::adapters {

namespace {

// The pause before the server asks again when the transcode has written nothing new; 20 ms means
// at most about 50 checks a second.
constexpr std::chrono::milliseconds GROWING_FILE_POLL{20};

class OpenFile {
 public:
  explicit OpenFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after its number went to another
  // file.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  std::optional<std::uint64_t> size() const {
    struct stat info {};
    // Opening a directory read-only succeeds, so the type is checked here; a pipe or device has no
    // fixed size to count ranges from.
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
  }
  // Exactly `bytes` from `offset`, or null when the file holds fewer.
  std::shared_ptr<const std::string> read(std::uint64_t offset, std::size_t bytes) const {
    auto part = std::make_shared<std::string>(bytes, '\0');
    for (std::size_t done = 0; done < bytes;) {
      const ssize_t n = ::pread(fd_, part->data() + done, bytes - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // 0 means the file ended before the part was full; null keeps the unfilled zero bytes from
      // being sent as content.
      if (n <= 0) return nullptr;
      done += static_cast<std::size_t>(n);
    }
    return part;
  }

 private:
  int fd_;
};

// The whole text must be decimal digits: a sign, a space, trailing characters or a value past 64
// bits give nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// By the time a read fails the status and headers are out, so ending the stream is all that is
// left to do.
StreamStep part_step(std::shared_ptr<const std::string> part) {
  if (!part) return StreamStep{.part = nullptr, .wait = {}, .ended = true};
  return StreamStep{.part = std::move(part), .wait = {}, .ended = false};
}

}  // namespace

// A header that is malformed, uses another unit or lists several ranges is ignored and the whole
// file is sent. With a size of 1000, "bytes=200-299" gives 200 to 299, "bytes=900-" gives 900 to
// 999, and "bytes=1000-" is unsatisfiable.
ByteRange parse_byte_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view UNIT = "bytes=";
  const ByteRange whole{};
  if (header.substr(0, UNIT.size()) != UNIT) return whole;
  const std::string_view spec = header.substr(UNIT.size());
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return whole;
  const std::string_view first_text = spec.substr(0, dash);
  const std::string_view last_text = spec.substr(dash + 1);
  const std::optional<std::uint64_t> first = number(first_text);
  const std::optional<std::uint64_t> last = number(last_text);
  if (!first_text.empty() && !first) return whole;
  if (!first) {
    // The last N bytes.
    if (!last) return whole;
    if (*last == 0 || size == 0) return {ByteRange::Kind::UNSATISFIABLE, 0, 0};
    // For "bytes=-2000" on 1000 bytes the min makes the first byte 0; the bare subtraction would
    // wrap around.
    return {ByteRange::Kind::PART, size - std::min(*last, size), size - 1};
  }
  if (!last_text.empty() && (!last || *last < *first)) return whole;
  if (*first >= size) return {ByteRange::Kind::UNSATISFIABLE, 0, 0};
  return {ByteRange::Kind::PART, *first, last ? std::min(*last, size - 1) : size - 1};
}

bool answer_file(std::string_view range_header, HttpResponse& res, const std::filesystem::path& file,
                 std::string content_type) {
  auto open = std::make_shared<OpenFile>(file);
  const std::optional<std::uint64_t> size = open->is_open() ? open->size() : std::nullopt;
  if (!size) return false;
  ByteRange range = parse_byte_range(range_header, *size);
  res.set_header("Accept-Ranges", "bytes");
  if (range.kind == ByteRange::Kind::UNSATISFIABLE) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(*size));
    return true;
  }
  if (range.kind == ByteRange::Kind::PART) {
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(*size));
  } else {
    res.status = 200;
    range = {ByteRange::Kind::WHOLE, 0, *size};  // `last` is one past the end here
  }
  // One past the last byte to send: "bytes=0-99" has last 99, so end and the length are both 100.
  const std::uint64_t end = range.kind == ByteRange::Kind::PART ? range.last + 1 : *size;
  res.set_stream(std::move(content_type), [open, offset = range.first, end]() mutable {
    if (offset >= end) return StreamStep{.part = nullptr, .wait = {}, .ended = true};
    const std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(FILE_PART_BYTES, end - offset));
    auto part = open->read(offset, bytes);
    offset += bytes;
    return part_step(std::move(part));
  });
  // The server works out the length of plain bodies but not of streams, so it is set here.
  res.set_header("Content-Length", std::to_string(end - range.first));
  return true;
}

bool answer_growing_file(HttpResponse& res, std::shared_ptr<const application::RoundTranscode> transcode,
                         std::string content_type) {
  auto open = std::make_shared<OpenFile>(transcode->file());
  if (!open->is_open()) return false;
  using State = application::RoundTranscode::State;
  res.status = 200;
  // The header as first written, then the file past it: the end of the transcode rewrites the header in place.
  res.set_stream(std::move(content_type), [open, transcode, offset = std::uint64_t{0}]() mutable {
    // Offset 0 marks the header as not sent yet, so the header must not be empty.
    if (offset == 0) {
      offset = transcode->header().size();
      return part_step(std::make_shared<const std::string>(transcode->header()));
    }
    const application::RoundTranscode::View view = transcode->view();
    if (view.state == State::FAILED) return StreamStep{.part = nullptr, .wait = {}, .ended = true};
    // Written bytes go out before DONE is looked at, otherwise the tail written since the last
    // step would be lost.
    if (offset < view.written) {
      const std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(FILE_PART_BYTES, view.written - offset));
      auto part = open->read(offset, bytes);
      offset += bytes;
      return part_step(std::move(part));
    }
    if (view.state == State::DONE) return StreamStep{.part = nullptr, .wait = {}, .ended = true};
    return StreamStep{.part = nullptr, .wait = GROWING_FILE_POLL, .ended = false};
  });
  return true;
}

}  // namespace quelzo::adapters
