/*
 * Keeps a random pairing code in a file of the data directory and makes one when none is stored.
 * PairingCodeFile holds the code in memory under a mutex and reads the file again only when its
 * modification time has changed, so a renewal made elsewhere is picked up.
 */
#include "quelzo/infrastructure/pairing_code.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace quelzo::infrastructure {
namespace fs = std::filesystem;

namespace {

// 80 bits as 20 hexadecimal digits: short enough for a URL in a QR code, far too many to guess.
std::string new_code() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  unsigned char bytes[10];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string code;
  for (const unsigned char byte : bytes) {
    // High digit first: the byte 0x3F gives "3f".
    code += HEX[byte >> 4];
    code += HEX[byte & 0xF];
  }
  return code;
}

// A missing file gives an empty code, which the loader takes as none stored.
std::string read_code(const fs::path& file) {
  std::ifstream in(file);
  std::string code;
  std::getline(in, code);
  return code;
}

void write_code(const fs::path& dir, const std::string& code) {
  fs::create_directories(dir);
  // In the same directory as the target, so the rename replaces the file in one step and a reader
  // finds the old code or the new one, never half of one.
  const fs::path temp = dir / (std::string(PAIRING_CODE_FILE) + ".tmp");
  {
    std::ofstream out(temp, std::ios::trunc);
    out << code << "\n";
    if (!out) throw std::runtime_error("cannot write " + temp.string());
  }
  ::chmod(temp.c_str(), 0600);
  fs::rename(temp, dir / PAIRING_CODE_FILE);
}

}  // namespace

std::string load_or_create_pairing_code(const fs::path& data_dir) {
  const std::string stored = read_code(data_dir / PAIRING_CODE_FILE);
  if (!stored.empty()) return stored;
  return renew_pairing_code(data_dir);
}

std::string renew_pairing_code(const fs::path& data_dir) {
  const std::string code = new_code();
  write_code(data_dir, code);
  return code;
}

PairingCodeFile::PairingCodeFile(fs::path data_dir) : dir_(std::move(data_dir)) {}

std::string PairingCodeFile::current() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  const auto changed = fs::last_write_time(dir_ / PAIRING_CODE_FILE, ec);
  if (ec || code_.empty() || changed != seen_) {
    code_ = load_or_create_pairing_code(dir_);
    // Read after loading, which may itself have just created the file.
    seen_ = fs::last_write_time(dir_ / PAIRING_CODE_FILE, ec);
  }
  return code_;
}

}  // namespace quelzo::infrastructure
