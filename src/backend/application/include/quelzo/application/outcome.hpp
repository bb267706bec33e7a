#pragma once
// What a request the application may refuse ends with.
#include <optional>
#include <string>
#include <utility>

namespace quelzo::application {

// The value, or the message the refusal is answered with. A refused request has changed nothing.
template <typename T>
class Outcome {
 public:
  // Implicit, so that a function returns its value as it is.
  Outcome(T value) : value_(std::move(value)) {}
  static Outcome refused(std::string message) { return Outcome(std::nullopt, std::move(message)); }

  explicit operator bool() const { return value_.has_value(); }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return &*value_; }
  // Empty on success.
  const std::string& error() const { return error_; }

 private:
  Outcome(std::nullopt_t, std::string message) : error_(std::move(message)) {}

  std::optional<T> value_;
  std::string error_;
};

}  // namespace quelzo::application
