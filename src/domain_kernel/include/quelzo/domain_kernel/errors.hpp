#pragma once
#include <stdexcept>

namespace quelzo::domain_kernel {

// Raised when a kernel value is built from bad input; what() says which value and why.
class ValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quelzo::domain_kernel
