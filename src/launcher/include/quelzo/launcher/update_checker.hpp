#pragma once
// Looks for a newer version on the update server, downloads its installer into the per-user updates directory,
// verifies the publisher's signature and starts it detached.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quelzo/launcher/build_info.hpp"

namespace quelzo::launcher {

inline constexpr std::chrono::seconds HTTP_TIMEOUT{10};
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{60};
inline constexpr std::size_t DOWNLOAD_CHUNK_SIZE = 8192;
inline constexpr const char* DEFAULT_INSTALLER_NAME = "QuelzoSetup.exe";
// The detached signature of an installer lies at its address with this suffix, and is saved beside it.
inline constexpr const char* SIGNATURE_SUFFIX = ".sig";

// VERSION under the project root, white space trimmed; "0.0.0" with a warning when it is missing.
std::string get_current_version(const std::filesystem::path& project_root = current_layout().project_root);

// 1 when `a` is newer, -1 when older, 0 when equal; leading "v"s are dropped and missing parts count as 0.
// Throws std::invalid_argument when a part is not a whole number ("1.2.0-beta").
int compare_versions(std::string_view a, std::string_view b);

// ~/.quelzo-dev/updates for the build environment "staging", ~/.quelzo/updates otherwise; created.
std::filesystem::path get_updates_dir(const LauncherLayout& layout = current_layout());

// The part of the download address after its last "/" when it is a plain file name ending in ".exe";
// DEFAULT_INSTALLER_NAME otherwise, so that no address can place the file outside the updates directory.
std::string installer_file_name(std::string_view download_url);

struct UpdateOffer {
  std::string version;
  std::string download_url;
  std::string release_notes;
};

// Whose installers the launcher runs: the publisher's name and its Ed25519 public key (base64 of 32 bytes).
struct SigningKey {
  std::string publisher;
  std::string public_key;
};

// Empty when `signature_file` holds the base64 of a valid detached Ed25519 signature of the installer's bytes
// by that key; otherwise why not.
std::string signature_problem(const std::filesystem::path& installer, const std::filesystem::path& signature_file,
                              const SigningKey& key);

// Bytes downloaded so far, total bytes.
using ProgressCallback = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

struct UpdateCheckerOptions {
  std::string version_url;      // the update server's version.json
  std::string current_version;
  std::filesystem::path updates_dir;
  SigningKey signing_key;
};

class UpdateChecker {
 public:
  explicit UpdateChecker(UpdateCheckerOptions options);

  // Newer version on the server, or absent (also on any failure, after a warning).
  std::optional<UpdateOffer> check_for_update();
  // The installer and its signature in the updates directory; absent on failure (a partial file stays).
  std::optional<std::filesystem::path> download_update(const std::string& download_url,
                                                       const ProgressCallback& progress = {});
  // Verifies the installer and starts it detached; a file that fails the check is deleted. True when started.
  bool apply_update(const std::filesystem::path& installer_path);

  const std::string& current_version() const { return options_.current_version; }
  const std::optional<UpdateOffer>& last_offer() const { return last_offer_; }

 private:
  UpdateCheckerOptions options_;
  std::optional<UpdateOffer> last_offer_;
};

// The update checker of this build: the version URL of the settings, VERSION, the updates directory and the
// signing key of build_config.json.
UpdateCheckerOptions update_options_for(const LauncherLayout& layout, const BuildInfo& build);

}  // namespace quelzo::launcher
