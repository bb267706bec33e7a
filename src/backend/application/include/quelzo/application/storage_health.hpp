#pragma once
// The database refusing writes for a while (a full disk, a read-only file, a lock held past its time-out, an I/O
// error): the same write may succeed later, so what waits to be stored is kept, and every screen is told.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quelzo::application {

class StorageUnavailable : public std::runtime_error {
 public:
  // reason: "disk_full", "read_only", "busy" or "io_error", for the page to say it in its language.
  StorageUnavailable(std::string reason, const std::string& message)
      : std::runtime_error(message), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The shot storage as the status shows it.
struct StorageHealth {
  bool ok = true;
  std::string reason;    // StorageUnavailable's, while not ok
  std::string message;   // its text, while not ok
  std::size_t queued = 0;        // shots waiting to be stored
  std::uint64_t overflowed = 0;  // shots the full queue could not keep, since the start

  bool operator==(const StorageHealth&) const = default;
};

}  // namespace quelzo::application
