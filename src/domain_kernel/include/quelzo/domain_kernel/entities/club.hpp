#pragma once
#include <optional>
#include <string>

#include "quelzo/domain_kernel/uuid.hpp"

namespace quelzo::domain_kernel {

// A shooting club owned by a coach.
class Club {
 public:
  // An absent id is a new random one.
  Club(std::string name, Uuid owner_id, std::optional<Uuid> id = std::nullopt);

  const Uuid& id() const { return id_; }
  const std::string& name() const { return name_; }
  const Uuid& owner_id() const { return owner_id_; }

  bool is_owned_by(const Uuid& user_id) const { return owner_id_ == user_id; }

  friend bool operator==(const Club&, const Club&) = default;

 private:
  Uuid id_;
  std::string name_;
  Uuid owner_id_;
};

}  // namespace quelzo::domain_kernel
