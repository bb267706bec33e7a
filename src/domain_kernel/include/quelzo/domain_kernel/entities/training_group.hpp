#pragma once
#include <optional>
#include <string>

#include "quelzo/domain_kernel/uuid.hpp"

namespace quelzo::domain_kernel {

// A group of shooters in a club under a coach.
class TrainingGroup {
 public:
  // An absent id is a new random one.
  TrainingGroup(Uuid club_id, std::string name, Uuid coach_id, std::optional<Uuid> id = std::nullopt);

  const Uuid& id() const { return id_; }
  const Uuid& club_id() const { return club_id_; }
  const std::string& name() const { return name_; }
  const Uuid& coach_id() const { return coach_id_; }

  bool is_coached_by(const Uuid& user_id) const { return coach_id_ == user_id; }
  bool belongs_to_club(const Uuid& club_id) const { return club_id_ == club_id; }

  friend bool operator==(const TrainingGroup&, const TrainingGroup&) = default;

 private:
  Uuid id_;
  Uuid club_id_;
  std::string name_;
  Uuid coach_id_;
};

}  // namespace quelzo::domain_kernel
