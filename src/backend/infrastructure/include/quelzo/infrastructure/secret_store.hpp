#pragma once
// Protection of secrets kept in the database (the cloud refresh token): XChaCha20-Poly1305 under a random per-user
// key in a file of mode 0600 beside the database, created at the first protection or unprotection.
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quelzo::infrastructure {

inline constexpr const char* SECRET_KEY_FILE_NAME = "secret.key";
inline constexpr std::string_view PROTECTED_PREFIX = "enc:v1:";

class SecretStore {
 public:
  explicit SecretStore(std::filesystem::path key_file);
  ~SecretStore();
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // "enc:v1:" + base64(nonce + ciphertext). Throws std::runtime_error when the key cannot be read or created.
  std::string protect(std::string_view clear);

  // The clear value of a protected text; a text without the prefix is a clear value of an earlier version and comes
  // back as is. Absent when a protected text does not open under this key (damaged, or written under another key).
  std::optional<std::string> unprotect(std::string_view stored);

  static bool is_protected(std::string_view stored);

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  const unsigned char* key();

  std::filesystem::path key_file_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::array<unsigned char, 32> key_{};
};

}  // namespace quelzo::infrastructure
