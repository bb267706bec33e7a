/*
 * Logs an error and returns 1, a failing exit status.
 */
#include "backend/main.hpp"

#include "backend/logging.hpp"

namespace quelzo::backend {

int main() {
  logging::get_logger("backend.main")->error("The backend is not built yet");
  return 1;
}

}  // namespace quelzo::backend
