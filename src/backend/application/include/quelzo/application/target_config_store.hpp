#pragma once
// The port the target's place is kept through between runs: the target file implements it.
#include "quelzo/domain/target.hpp"

namespace quelzo::application {

class TargetConfigStore {
 public:
  virtual ~TargetConfigStore() = default;
  // Throws with the message the refusal is answered with.
  virtual void save(const domain::TargetConfig& config) = 0;
};

}  // namespace quelzo::application
