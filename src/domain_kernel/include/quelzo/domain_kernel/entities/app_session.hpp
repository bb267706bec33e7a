#pragma once
#include <optional>

#include "quelzo/domain_kernel/time.hpp"
#include "quelzo/domain_kernel/uuid.hpp"

namespace quelzo::domain_kernel {

struct AppSessionOptions {
  std::optional<Uuid> id = std::nullopt;              // absent: a new random id
  std::optional<DateTime> date_start = std::nullopt;  // absent: now
  std::optional<DateTime> date_end = std::nullopt;    // absent: the session is still open
};

// One shooter's sitting at the device, holding one or more matches.
class AppSession {
 public:
  explicit AppSession(Uuid shooter_id, AppSessionOptions options = {});

  const Uuid& id() const { return id_; }
  const Uuid& shooter_id() const { return shooter_id_; }
  DateTime date_start() const { return date_start_; }
  const std::optional<DateTime>& date_end() const { return date_end_; }

  bool is_active() const { return !date_end_.has_value(); }
  // An ended session comes back unchanged; otherwise a copy ended at end_time, or now.
  AppSession with_end_time(std::optional<DateTime> end_time = std::nullopt) const;

  friend bool operator==(const AppSession&, const AppSession&) = default;

 private:
  Uuid id_;
  Uuid shooter_id_;
  DateTime date_start_;
  std::optional<DateTime> date_end_;
};

// The table model's name for the same record.
using TrainingSession = AppSession;

}  // namespace quelzo::domain_kernel
