/*
 * Builds app sessions, filling in an absent id and start time, and ends them by returning a
 * changed copy.
 */
#include "quelzo/domain_kernel/entities/app_session.hpp"

namespace quelzo::domain_kernel {

AppSession::AppSession(Uuid shooter_id, AppSessionOptions options)
    : id_(options.id ? *options.id : Uuid::generate()),
      shooter_id_(shooter_id),
      date_start_(options.date_start.value_or(now())),
      date_end_(options.date_end) {}

AppSession AppSession::with_end_time(std::optional<DateTime> end_time) const {
  // The first end time stands; a later call cannot move it.
  if (!is_active()) return *this;
  AppSession ended = *this;
  ended.date_end_ = end_time.value_or(now());
  return ended;
}

}  // namespace quelzo::domain_kernel
