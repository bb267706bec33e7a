#pragma once
// The message of what an action throws, for tests that compare failure texts.
#include <exception>
#include <string>

namespace quelzo::support {

template <typename F>
std::string failure_of(F&& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no failure>";
}

}  // namespace quelzo::support
