/*
 * Encrypts short texts for storage and decrypts them again with one key kept in a file. The key is
 * loaded on the first protect(), or the first unprotect() of a marked value; key() creates the
 * file if it is absent, checks it and caches the bytes until the destructor wipes them. Both
 * methods hold mutex_ while they call key() and use its result, because key() takes no lock
 * itself. A sealed value is the prefix followed by base64 of nonce, ciphertext and tag.
 */
#include "quelzo/infrastructure/secret_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "quelzo/logging/logging.hpp"

namespace quelzo::infrastructure {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t KEY_BYTES = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t NONCE_BYTES = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t TAG_BYTES = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int BASE64_VARIANT = sodium_base64_VARIANT_ORIGINAL;
static_assert(KEY_BYTES == 32);

void ensure_sodium() {
  // The static is initialised once, even with several threads, and a failure is remembered, so
  // later calls throw too. sodium_init() returns 1 when the library was already initialised, hence
  // >= 0.
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

// Takes its reason from errno, so a caller that does other work after the failed call must save
// and restore errno first.
[[noreturn]] void fail(const fs::path& path, std::string_view what) {
  throw std::runtime_error(fmt::format("Cannot {} the secret key file {}: {}", what, path.string(),
                                       std::strerror(errno)));
}

// Owns a descriptor and closes it on scope exit, exceptions included. Copying is disabled because
// two owners would close the same number twice; a negative value is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// write() may accept fewer bytes than asked, so the loop advances by what was taken. A signal
// interruption is retried.
bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a fresh key under a private temporary name and links it into place, so that a reader never sees a
// half-written file and two processes starting together end up with the same key.
void create_key_file(const fs::path& path) {
  std::array<unsigned char, KEY_BYTES> fresh{};
  crypto_aead_xchacha20poly1305_ietf_keygen(fresh.data());
  const fs::path temp = path.string() + fmt::format(".tmp.{}.{}", ::getpid(), randombytes_random());
  {
    // O_EXCL refuses a name that already exists, and mode 0600 leaves no group or other bits for
    // key() to remove later.
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail(temp, "create");
    // The data is flushed before the file gets its final name, so a crash cannot leave that name
    // pointing at unwritten contents.
    const bool written = write_all(fd.get(), fresh.data(), fresh.size()) && ::fsync(fd.get()) == 0;
    sodium_memzero(fresh.data(), fresh.size());
    if (!written) {
      // unlink() may overwrite errno, which fail() reports.
      const int saved = errno;
      ::unlink(temp.c_str());
      errno = saved;
      fail(temp, "write");
    }
  }
  // link() does not replace an existing file, as rename() would. EEXIST means another process
  // placed its key first: this one is dropped and key() reads the winner's when it reopens the
  // path.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int saved = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && saved != EEXIST) {
    errno = saved;
    fail(path, "create");
  }
  // Syncing the directory makes the new name itself durable. It is best effort: a directory that
  // cannot be opened is skipped.
  if (const Fd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY));
      dir.get() >= 0)
    ::fsync(dir.get());
}

}  // namespace

SecretStore::SecretStore(fs::path key_file) : key_file_(std::move(key_file)) {}

SecretStore::~SecretStore() { sodium_memzero(key_.data(), key_.size()); }

// Looks at the prefix alone; whether the rest decodes and authenticates is found out in
// unprotect().
bool SecretStore::is_protected(std::string_view stored) { return stored.starts_with(PROTECTED_PREFIX); }

const unsigned char* SecretStore::key() {
  // Called with mutex_ held.
  if (loaded_) return key_.data();
  ensure_sodium();
  int fd = ::open(key_file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Creation is tried for a missing file alone; other open errors must not lead to a new key. The
  // second open picks up whichever key ended at the path, this process's or another's.
  if (fd < 0 && errno == ENOENT) {
    create_key_file(key_file_);
    fd = ::open(key_file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) fail(key_file_, "open");
  // Takes ownership of fd, so each throw below closes it.
  const Fd file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail(key_file_, "read");
  if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(KEY_BYTES))
    throw std::runtime_error(fmt::format("The secret key file {} is not a key of this application",
                                         key_file_.string()));
  // Any group or other permission bit triggers the repair: 0644 & 077 is 044, so the mode becomes
  // 0600. fchmod() acts on the open descriptor, hence on the very file that was checked.
  if ((info.st_mode & 077) != 0) {
    logging::get_logger("infrastructure.secret_store")
        ->warn("Secret key file {} was readable by others; restricting it to its owner", key_file_.string());
    if (::fchmod(fd, 0600) != 0) fail(key_file_, "restrict");
  }
  std::size_t got = 0;
  while (got < KEY_BYTES) {
    const ssize_t n = ::read(fd, key_.data() + got, KEY_BYTES - got);
    if (n < 0 && errno == EINTR) continue;
    // An end of file before 32 bytes counts as a failure too. loaded_ stays false then, so the
    // next call starts over instead of using a partial key.
    if (n <= 0) fail(key_file_, "read");
    got += static_cast<std::size_t>(n);
  }
  loaded_ = true;
  return key_.data();
}

std::string SecretStore::protect(std::string_view clear) {
  std::lock_guard lock(mutex_);
  const unsigned char* k = key();
  // With a 24-byte nonce and a 16-byte tag, a 5-byte text takes 24 + 5 + 16 = 45 bytes, which
  // become 60 base64 characters after the prefix.
  std::vector<unsigned char> sealed(NONCE_BYTES + clear.size() + TAG_BYTES);
  // A fresh random nonce for each call; reusing one with the same key would break the cipher's
  // secrecy. It is stored in front because decryption needs it.
  randombytes_buf(sealed.data(), NONCE_BYTES);
  unsigned long long sealed_len = 0;
  // The prefix goes in as associated data, so the tag covers it. Changing PROTECTED_PREFIX would
  // make values sealed earlier unreadable.
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + NONCE_BYTES, &sealed_len,
                                             reinterpret_cast<const unsigned char*>(clear.data()), clear.size(),
                                             reinterpret_cast<const unsigned char*>(PROTECTED_PREFIX.data()),
                                             PROTECTED_PREFIX.size(), nullptr, sealed.data(), k);
  const std::size_t total = NONCE_BYTES + static_cast<std::size_t>(sealed_len);
  // The length macro counts the terminating NUL, which the resize below cuts off.
  std::string encoded(sodium_base64_ENCODED_LEN(total, BASE64_VARIANT), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), sealed.data(), total, BASE64_VARIANT);
  encoded.resize(std::strlen(encoded.c_str()));
  return std::string(PROTECTED_PREFIX) + encoded;
}

std::optional<std::string> SecretStore::unprotect(std::string_view stored) {
  // Text without the prefix is returned unchanged and needs no key. For marked text, nullopt means
  // malformed, altered or sealed with another key, while trouble with the key file throws.
  if (!is_protected(stored)) return std::string(stored);
  std::lock_guard lock(mutex_);
  const unsigned char* k = key();
  const std::string_view encoded = stored.substr(PROTECTED_PREFIX.size());
  // The shortest valid value is nonce plus tag, 40 bytes or 56 characters; the macro gives 57 with
  // its NUL, hence the - 1.
  if (encoded.size() < sodium_base64_ENCODED_LEN(NONCE_BYTES + TAG_BYTES, BASE64_VARIANT) - 1) return std::nullopt;
  std::vector<unsigned char> sealed(encoded.size());
  std::size_t sealed_len = 0;
  // With no end pointer given, trailing characters that are not base64 make the decoder fail. The
  // length test after it keeps the subtraction below from wrapping; exactly 40 bytes yields an
  // empty text.
  if (sodium_base642bin(sealed.data(), sealed.size(), encoded.data(), encoded.size(), nullptr, &sealed_len, nullptr,
                        BASE64_VARIANT) != 0 ||
      sealed_len < NONCE_BYTES + TAG_BYTES)
    return std::nullopt;
  std::string clear(sealed_len - NONCE_BYTES - TAG_BYTES, '\0');
  unsigned long long clear_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(clear.data()), &clear_len, nullptr,
                                                 sealed.data() + NONCE_BYTES, sealed_len - NONCE_BYTES,
                                                 reinterpret_cast<const unsigned char*>(PROTECTED_PREFIX.data()),
                                                 PROTECTED_PREFIX.size(), sealed.data(), k) != 0)
    return std::nullopt;
  clear.resize(static_cast<std::size_t>(clear_len));
  return clear;
}

}  // namespace quelzo::infrastructure
