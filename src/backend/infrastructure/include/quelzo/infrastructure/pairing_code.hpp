#pragma once
// This installation's pairing code: random, kept in the file "pairing_code" of the user's data folder, so that the
// launcher (which shows it) and the backend (which checks it) share it. Renewing it unpairs every device.
#include <filesystem>
#include <mutex>
#include <string>

namespace quelzo::infrastructure {

inline constexpr const char* PAIRING_CODE_FILE = "pairing_code";

// The stored code, made and stored first when there is none.
std::string load_or_create_pairing_code(const std::filesystem::path& data_dir);
// A new code replaces the stored one.
std::string renew_pairing_code(const std::filesystem::path& data_dir);

// The stored code as it is now: read again whenever the file changed.
class PairingCodeFile {
 public:
  explicit PairingCodeFile(std::filesystem::path data_dir);
  std::string current();

 private:
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::filesystem::file_time_type seen_{};
  std::string code_;
};

}  // namespace quelzo::infrastructure
