/*
 * Looks for a newer release, downloads its installer and starts it once its signature has been
 * checked. check_for_update reads a JSON description and compares versions, download_update
 * fetches the installer and its signature side by side, and apply_update verifies the pair before
 * launching. A missing signature does not fail the download; it is apply_update that refuses and
 * deletes such an installer. The helpers throw, while these three methods log most failures and
 * report them as an empty result or false.
 */
#include "quelzo/launcher/update_checker.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "quelzo/infrastructure/settings.hpp"
#include "quelzo/launcher/process.hpp"
#include "quelzo/logging/logging.hpp"

namespace quelzo::launcher {
namespace fs = std::filesystem;

namespace {

logging::Logger log() {
  static const auto logger = logging::get_logger("launcher.update_checker");
  return logger;
}

// The transport failed or the server answered with an error status.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Url {
  std::string origin;  // scheme://host[:port]
  std::string target;  // path and query, "/" at least
};

Url split_url(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) throw NetworkError("Invalid URL: " + url);
  const auto path_start = url.find('/', scheme_end + 3);
  if (path_start == std::string::npos) return {url, "/"};
  return {url.substr(0, path_start), url.substr(path_start)};
}

httplib::Client make_client(const Url& url, std::chrono::seconds timeout) {
  httplib::Client client(url.origin);
  client.set_connection_timeout(timeout);
  client.set_read_timeout(timeout);
  client.set_write_timeout(timeout);
  // Without this a redirect would come back as a 3xx answer, which success() counts as a failure.
  client.set_follow_location(true);
  return client;
}

bool success(int status) { return status >= 200 && status < 300; }

// A missing key and a null both give the fallback. A value of another type throws, which makes
// check_for_update drop the whole answer instead of working with half of it.
std::string text_or(const nlohmann::json& object, const char* key, const std::string& fallback) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw std::invalid_argument(std::string("'") + key + "' is not a text");
  return it->get<std::string>();
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + file.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Accepts text that decodes to exactly expected_size bytes; spaces and line ends are skipped, so a
// trailing newline in a signature file does no harm.
std::optional<std::vector<unsigned char>> from_base64(const std::string& text, std::size_t expected_size) {
  // The spare byte lets an input that is one byte too long decode and then fail the size test;
  // anything longer fails in the decoder for lack of room.
  std::vector<unsigned char> bytes(expected_size + 1);
  std::size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), " \t\r\n", &size, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || size != expected_size)
    return std::nullopt;
  bytes.resize(size);
  return bytes;
}

// Streams a GET answer into a file in pieces of DOWNLOAD_CHUNK_SIZE, reporting progress after each piece when the
// total is known. Throws NetworkError for a failed transfer or an error status. The file is created only once the
// server answered with success; nothing throws inside the client's callbacks.
void download_to_file(const std::string& url, const std::string& user_agent, const fs::path& file,
                      const ProgressCallback& progress) {
  const Url parts = split_url(url);
  httplib::Client client = make_client(parts, DOWNLOAD_TIMEOUT);
  std::ofstream out;
  bool write_failed = false;
  int status = 0;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  std::string pending;
  // Writes the first size bytes of pending and drops them only after the write succeeded. Progress
  // is left out while total is 0, so callbacks never get a total they cannot divide by.
  const auto write_piece = [&](std::size_t size) {
    out.write(pending.data(), static_cast<std::streamsize>(size));
    if (!out) return false;
    pending.erase(0, size);
    downloaded += size;
    if (progress && total > 0) progress(downloaded, total);
    return true;
  };
  const auto result = client.Get(
      parts.target, httplib::Headers{{"User-Agent", user_agent}},
      [&](const httplib::Response& response) {
        status = response.status;
        if (response.status >= 300 && response.status < 400) return true;  // followed by the client
        if (!success(response.status)) return false;
        out.open(file, std::ios::binary | std::ios::trunc);
        // Failures are noted in write_failed and thrown after Get has returned. Returning false
        // merely makes the client break off, and its own error would not say that the file was the
        // cause.
        write_failed = !out;
        // A missing or unreadable length leaves 0, which means unknown: no progress is reported
        // and the length check at the end is skipped.
        total = 0;
        if (response.has_header("Content-Length")) {
          const std::string length = response.get_header_value("Content-Length");
          std::from_chars(length.data(), length.data() + length.size(), total);
        }
        return !write_failed;
      },
      [&](const char* data, std::size_t length) {
        pending.append(data, length);
        // Network pieces come in any size and are gathered here. What is left below one full chunk
        // waits in pending and is written after the transfer.
        while (pending.size() >= DOWNLOAD_CHUNK_SIZE) {
          if (!write_piece(DOWNLOAD_CHUNK_SIZE)) {
            write_failed = true;
            return false;
          }
        }
        return true;
      });
  if (write_failed) throw std::runtime_error("Cannot write " + file.string());
  // What arrived is kept, also when the transfer broke off.
  if (out.is_open() && !pending.empty() && !write_piece(pending.size()))
    throw std::runtime_error("Cannot write " + file.string());
  // Has to come before the test of result: when the header callback refuses an error status, the
  // client reports a cancelled request, and the more useful "HTTP 404" would be lost.
  if (status != 0 && !success(status)) throw NetworkError("HTTP " + std::to_string(status));
  if (!result) throw NetworkError(httplib::to_string(result.error()));
  // Closing flushes the buffer, so a full disk may show only now; the stream is therefore tested
  // once more after it.
  out.close();
  if (!out) throw std::runtime_error("Cannot write " + file.string());
  if (total > 0 && downloaded != total)
    throw NetworkError("Download cut short: " + std::to_string(downloaded) + " of " + std::to_string(total) + " bytes");
}

}  // namespace

// Gives the text of the VERSION file without surrounding white space: "1.4.2\n" becomes "1.4.2". A
// blank file gives an empty text, which compare_versions refuses, so that no update is offered
// then.
std::string get_current_version(const fs::path& project_root) {
  std::ifstream in(project_root / "VERSION");
  if (!in) {
    log()->warn("VERSION file not found, defaulting to 0.0.0");
    return "0.0.0";
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Returns 1, -1 or 0 when a is newer than, older than or equal to b. Parts are compared as numbers
// and the shorter version is filled up with zeros: "1.10" is newer than "1.9", and "v1.2" equals
// "1.2.0". Anything but digits between the dots throws, and so do an empty part and a number too
// large for the type, so "1.0-beta" cannot be compared.
int compare_versions(std::string_view a, std::string_view b) {
  const auto parts = [](std::string_view text) {
    std::string_view version = text;
    while (version.starts_with('v')) version.remove_prefix(1);
    std::vector<unsigned long long> numbers;
    for (;;) {
      const auto dot = version.find('.');
      const std::string_view part = version.substr(0, dot);
      unsigned long long number = 0;
      // from_chars stops at the first character that is no digit and still reports success, as in
      // "3b"; the test that end reaches the end of the part catches this.
      const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
      if (part.empty() || error != std::errc() || end != part.data() + part.size())
        throw std::invalid_argument("invalid version part '" + std::string(part) + "' in '" + std::string(text) + "'");
      numbers.push_back(number);
      if (dot == std::string_view::npos) return numbers;
      version.remove_prefix(dot + 1);
    }
  };
  std::vector<unsigned long long> left = parts(a);
  std::vector<unsigned long long> right = parts(b);
  const std::size_t length = std::max(left.size(), right.size());
  left.resize(length, 0);
  right.resize(length, 0);
  for (std::size_t i = 0; i < length; ++i)
    if (left[i] != right[i]) return left[i] > right[i] ? 1 : -1;
  return 0;
}

// Finds the updates folder for the build environment and creates it if needed. A packaged program
// takes the environment from build_config.json; the variable is looked at only when no such
// settings could be read. Readable settings without a text under "env" leave "prod" in place,
// whatever the variable says.
fs::path get_updates_dir(const LauncherLayout& layout) {
  std::string build_env = "prod";
  std::optional<nlohmann::json> packaged_settings;
  if (layout.packaged) {
    std::ifstream in(layout.project_root / "build_config.json");
    if (in) {
      // With exceptions off, broken JSON comes back as a discarded value, which is then treated
      // like a missing file.
      auto parsed = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_discarded() && parsed.is_object()) packaged_settings = std::move(parsed);
    }
  }
  if (packaged_settings) {
    if (auto it = packaged_settings->find("env"); it != packaged_settings->end() && it->is_string())
      build_env = it->get<std::string>();
  } else if (const char* env = std::getenv("QUELZO_BACKEND_BUILD_ENV"); env != nullptr) {
    build_env = env;
  }
  const fs::path dir = user_app_dir(build_env) / "updates";
  fs::create_directories(dir);
  return dir;
}

// The name becomes part of a local path, so it must be a single plain component. Whatever does not
// end in ".exe" gets the default name: "a/setup.exe" gives "setup.exe", but "a/setup.exe?x=1" and
// "a/" do not pass.
std::string installer_file_name(std::string_view download_url) {
  const auto slash = download_url.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? download_url : download_url.substr(slash + 1);
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  return plain && name.ends_with(".exe") ? std::string(name) : DEFAULT_INSTALLER_NAME;
}

// Returns the reason why the installer is refused, or an empty text when its signature fits the
// key. Unreadable files throw from read_file, so a caller has to treat an exception as a refusal
// too, as apply_update does.
std::string signature_problem(const fs::path& installer, const fs::path& signature_file, const SigningKey& key) {
  if (sodium_init() < 0) return "the signature library cannot start";
  if (key.public_key.empty()) return "no update signing key in the build settings";
  const auto public_key = from_base64(key.public_key, crypto_sign_PUBLICKEYBYTES);
  if (!public_key) return "the update signing key is not a base64 Ed25519 public key";
  std::error_code ec;
  if (!fs::is_regular_file(signature_file, ec)) return "no signature";
  const auto signature = from_base64(read_file(signature_file), crypto_sign_BYTES);
  if (!signature) return "the signature file holds no base64 Ed25519 signature";
  // The signature covers the complete file, so the installer is read into memory as a whole.
  const std::string content = read_file(installer);
  if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(content.data()),
                                  content.size(), public_key->data()) != 0)
    return "the signature is not " + (key.publisher.empty() ? std::string("the publisher") : key.publisher) + "'s";
  return "";
}

UpdateChecker::UpdateChecker(UpdateCheckerOptions options) : options_(std::move(options)) {}

// An offer is returned only for a version strictly newer than the current one. No update, a
// network failure and an unusable answer all give an empty result; only the log tells them apart.
std::optional<UpdateOffer> UpdateChecker::check_for_update() {
  log()->info("Checking for updates at {}", options_.version_url);
  log()->info("Current version: {}", options_.current_version);
  try {
    const Url url = split_url(options_.version_url);
    httplib::Client client = make_client(url, HTTP_TIMEOUT);
    const auto result = client.Get(url.target, httplib::Headers{{"User-Agent", "Quelzo/" + options_.current_version}});
    if (!result) throw NetworkError(httplib::to_string(result.error()));
    if (!success(result->status)) throw NetworkError("HTTP " + std::to_string(result->status));
    nlohmann::json body;
    try {
      body = nlohmann::json::parse(result->body);
    } catch (const nlohmann::json::exception& e) {  // a syntax error, or a number no double holds
      log()->warn("Failed to parse version.json: {}", e.what());
      return std::nullopt;
    }
    if (!body.is_object()) throw std::invalid_argument("version.json is not a JSON object");
    UpdateOffer offer{
        .version = text_or(body, "version", "0.0.0"),
        .download_url = text_or(body, "download_url", ""),
        .release_notes = text_or(body, "release_notes", ""),
    };
    log()->info("Remote version: {}", offer.version);
    if (compare_versions(offer.version, options_.current_version) > 0) {
      log()->info("Update available: {}", offer.version);
      // Kept only when there is an offer; a later check that finds nothing leaves the earlier one
      // in place.
      last_offer_ = offer;
      return offer;
    }
    log()->info("No update available");
    return std::nullopt;
  } catch (const NetworkError& e) {
    log()->warn("Failed to check for updates (network): {}", e.what());
  } catch (const std::exception& e) {
    log()->warn("Failed to check for updates: {}", e.what());
  }
  return std::nullopt;
}

std::optional<fs::path> UpdateChecker::download_update(const std::string& download_url,
                                                       const ProgressCallback& progress) {
  log()->info("Downloading update from {}", download_url);
  try {
    fs::create_directories(options_.updates_dir);
    const fs::path file = options_.updates_dir / installer_file_name(download_url);
    fs::path signature = file;
    signature += SIGNATURE_SUFFIX;
    // A signature left from an earlier download must never stand for this file.
    fs::remove(signature);
    const std::string user_agent = "Quelzo/" + options_.current_version;
    download_to_file(download_url, user_agent, file, progress);
    log()->info("Update downloaded to {}", file.string());
    try {
      download_to_file(download_url + SIGNATURE_SUFFIX, user_agent, signature, {});
    } catch (const std::exception& e) {
      // A transfer that broke off may have left part of a signature. It is removed so that
      // apply_update reports a missing signature and not a wrong one.
      fs::remove(signature);
      log()->warn("No signature for the update at {}{}: {}", download_url, SIGNATURE_SUFFIX, e.what());
    }
    return file;
  } catch (const std::exception& e) {
    log()->error("Failed to download update: {}", e.what());
    return std::nullopt;
  }
}

// True means that the installer was launched and the program should close. A refused installer is
// deleted together with its signature, while one that merely failed to launch stays on disk.
bool UpdateChecker::apply_update(const fs::path& installer_path) {
  std::error_code ec;
  if (!fs::is_regular_file(installer_path, ec)) {
    log()->error("Installer not found: {}", installer_path.string());
    return false;
  }
  fs::path signature = installer_path;
  signature += SIGNATURE_SUFFIX;
  std::string problem;
  try {
    problem = signature_problem(installer_path, signature, options_.signing_key);
  } catch (const std::exception& e) {
    // An exception during the check becomes a problem text, so a check that could not be completed
    // ends in refusal like a wrong signature.
    problem = e.what();
  }
  if (!problem.empty()) {
    fs::remove(installer_path, ec);
    fs::remove(signature, ec);
    log()->error("Installer refused and deleted, {}: {}", problem, installer_path.string());
    return false;
  }
  log()->info("Installer signature verified ({})", options_.signing_key.publisher);
  try {
    // A freshly written download has no execute permission. It is granted only here, after the
    // check, to the owner alone, and replaces the former permissions.
    fs::permissions(installer_path, fs::perms::owner_all, fs::perm_options::replace);
    log()->info("Launching installer: {}", installer_path.string());
    launch_detached({installer_path.string()});
  } catch (const std::exception& e) {
    log()->error("Failed to launch installer: {}", e.what());
    return false;
  }
  log()->info("Installer launched, app should close now");
  return true;
}

UpdateCheckerOptions update_options_for(const LauncherLayout& layout, const BuildInfo& build) {
  return UpdateCheckerOptions{
      .version_url = infrastructure::load_settings().update_url,
      .current_version = get_current_version(layout.project_root),
      .updates_dir = get_updates_dir(layout),
      .signing_key = {.publisher = build.update_publisher, .public_key = build.update_public_key},
  };
}

}  // namespace quelzo::launcher
