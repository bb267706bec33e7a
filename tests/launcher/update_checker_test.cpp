/*
 * Drives the update checker from version comparison to the start of a signed installer, against a
 * real HTTP server on a loopback port. The fixture owns a temporary directory and that server, and
 * the checkers it makes point at both. A test sets what the server answers, calls the checker and
 * then compares the result, the files on disk and the captured log lines. The installer tests
 * follow the whole path: they publish a script with its signature, download both, pass the file to
 * apply_update and look for a marker file that the script writes when it runs. Server answers are
 * shared between test and handler threads, so they sit behind a mutex.
 */
#include "quelzo/launcher/update_checker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <sodium.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::LogCapture;

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened gives
// an empty string, not an error.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Versions, CompareNumberByNumber) {
  struct Case {
    std::string a, b;
    int result;
  };
  // Missing parts count as zero, so v1.2 equals 1.2.0. Parts compare as numbers, so 10 beats 9 and
  // 01 equals 1, and leading v's are dropped, even two of them.
  for (const auto& c : std::vector<Case>{{"v1.2", "1.2.0", 0},
                                         {"1.10.0", "1.9.9", 1},
                                         {"1.9.9", "1.10.0", -1},
                                         {"vv2", "1.99.99", 1},
                                         {"1.0.0.1", "1", 1},
                                         {"0.5.1", "v0.5.1", 0},
                                         {"0.0.0", "0.0.1", -1},
                                         {"2.01", "2.1", 0}}) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.result) << c.a << " vs " << c.b;
    // Swapping the operands must negate the result, so the shorter version is tried on both sides.
    EXPECT_EQ(compare_versions(c.b, c.a), -c.result) << c.b << " vs " << c.a;
  }
  // Suffixes, empty parts, signs and blanks are refused with an exception instead of being read as
  // zero.
  for (const std::string bad : {"1.2.0-beta", "", "1..2", "1.x", "-1.0", "1.2 ", "v", "1.+2"})
    EXPECT_THROW(compare_versions(bad, "1.0.0"), std::invalid_argument) << bad;
}

TEST(Versions, CurrentVersionIsTheTrimmedFileOrZero) {
  support::TempDir tmp;
  LogCapture capture("launcher.update_checker");
  EXPECT_EQ(get_current_version(tmp.path()), "0.0.0");
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "VERSION file not found, defaulting to 0.0.0"));
  std::ofstream(tmp.path() / "VERSION") << "  1.4.0\n";
  EXPECT_EQ(get_current_version(tmp.path()), "1.4.0");
}

TEST(UpdatesDir, FollowsThePackagedBuildSettingsOrTheBackendVariable) {
  support::TempDir tmp;
  // The updates directory is built from HOME, so this keeps the directories made below inside the
  // temporary one.
  support::ScopedEnv home("HOME", tmp.path().string());
  const fs::path resources = tmp.path() / "resources";
  fs::create_directories(resources);
  const auto dir_for = [&](bool packaged, const std::optional<std::string>& settings,
                           const std::optional<std::string>& variable) {
    // The previous call's settings file goes first, so a call with nullopt really runs without
    // one.
    fs::remove(resources / "build_config.json");
    if (settings) std::ofstream(resources / "build_config.json") << *settings;
    support::ScopedEnv env("QUELZO_BACKEND_BUILD_ENV", variable);
    return get_updates_dir({.packaged = packaged, .project_root = resources, .executable = {}});
  };
  const fs::path prod = tmp.path() / ".quelzo" / "updates";
  const fs::path staging = tmp.path() / ".quelzo-dev" / "updates";
  // A packaged build follows its settings file, and the variable counts only when that file cannot
  // be parsed. An unpackaged run ignores the file and follows the variable. Only staging leads to
  // .quelzo-dev; dev and an absent value both end in .quelzo.
  EXPECT_EQ(dir_for(true, R"({"env": "staging"})", "prod"), staging);
  EXPECT_EQ(dir_for(true, R"({"env": "dev"})", "staging"), prod);
  EXPECT_EQ(dir_for(true, R"({"build_date": "x"})", "staging"), prod);  // a usable file without env: prod
  EXPECT_EQ(dir_for(true, "{broken", "staging"), staging);
  EXPECT_EQ(dir_for(false, R"({"env": "staging"})", std::nullopt), prod);
  EXPECT_EQ(dir_for(false, std::nullopt, "staging"), staging);
  // Asking for the path also creates the directory, together with its missing parent.
  EXPECT_TRUE(fs::is_directory(prod));
  EXPECT_TRUE(fs::is_directory(staging));
}

TEST(InstallerName, IsAPlainExeNameOrTheDefaultAndAlwaysStaysInTheUpdatesDirectory) {
  struct Case {
    std::string url, name;
  };
  // The text after the last slash is kept if it is a plain .exe name, otherwise the default is
  // used. A query hides the ending and a backslash can act as a separator, so both give the
  // default. %2F is not decoded and stays ordinary text within a single name.
  for (const auto& c : std::vector<Case>{
           {"https://updates.example/1.5/QuelzoSetup-1.5.0.exe", "QuelzoSetup-1.5.0.exe"},
           {"https://updates.example/releases/latest", "QuelzoSetup.exe"},
           {"https://updates.example/releases/", "QuelzoSetup.exe"},
           {"https://updates.example/a/../", "QuelzoSetup.exe"},
           {"https://updates.example/a/..", "QuelzoSetup.exe"},
           {"https://updates.example/a/.", "QuelzoSetup.exe"},
           {"https://updates.example/x\\..\\evil.exe", "QuelzoSetup.exe"},
           {"https://updates.example/setup.exe?token=1", "QuelzoSetup.exe"},
           {"https://updates.example/..%2F..%2Fevil.exe", "..%2F..%2Fevil.exe"},
           {"setup.exe", "setup.exe"},
       }) {
    const std::string name = installer_file_name(c.url);
    EXPECT_EQ(name, c.name) << c.url;
    // A name with a separator in it would move the parent away from /updates.
    EXPECT_EQ((fs::path("/updates") / name).parent_path(), fs::path("/updates")) << c.url;
  }
  // The explicit length carries the string past the embedded zero byte, where construction from a
  // plain literal would stop after the a.
  EXPECT_EQ(installer_file_name(std::string("https://h/a\0b.exe", 18)), "QuelzoSetup.exe");
}

// A key pair for signing test installers.
struct TestKey {
  TestKey() {
    // sodium_init has to come before the key functions. It returns 1 when the library is already
    // set up, so a second key in the same process passes as well.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key, secret_key);
  }
  std::string public_base64() const { return base64(public_key, sizeof public_key); }
  std::string sign(const std::string& content) const {
    unsigned char signature[crypto_sign_BYTES];
    // The signature covers exactly these bytes and is kept apart from them. The null pointer skips
    // the length output, as the size is fixed at crypto_sign_BYTES.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                         secret_key);
    // The newline makes the signature look like a text file, so the checker has to accept one
    // after the base64.
    return base64(signature, sizeof signature) + "\n";
  }
  static std::string base64(const unsigned char* bytes, std::size_t size) {
    // The encoded length includes the closing zero byte that sodium writes, and the resize below
    // drops it again. A 32-byte public key needs 45 bytes here and ends as 44 characters.
    std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
  }
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
};

// The update server: version.json, installers with and without a length, one cut short, their signatures.
class UpdateServer {
 public:
  UpdateServer() : port_(support::free_loopback_port()) {
    server_.Get("/version.json", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      user_agent_ = req.get_header_value("User-Agent");
      res.status = version_status_;
      res.set_content(version_body_, "application/json");
    });
    server_.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      const auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server_.Get(R"(/chunked/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Copied because the provider runs after the handler has returned and released the lock. A
      // name that was never put throws, which httplib turns into an error status, so asking here
      // for an absent .sig fails too.
      const std::string content = files_.at(req.matches[1]);
      res.set_chunked_content_provider("application/octet-stream", [content](std::size_t offset, httplib::DataSink& sink) {
        // httplib calls again with the offset advanced by what was written, until done closes the
        // chunked body.
        if (offset >= content.size()) {
          sink.done();
          return true;
        }
        // 20000 bytes leave as six pieces of 3000 and one of 2000.
        sink.write(content.data() + offset, std::min<std::size_t>(3000, content.size() - offset));
        return true;
      });
    });
    server_.Get("/short/Setup.exe", [](const httplib::Request&, httplib::Response& res) {
      // Announces 100000 bytes and breaks off after 30000.
      res.set_content_provider(100000, "application/octet-stream",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // Offsets 0, 10000 and 20000 each send a piece; at 30000 the
                                 // false return makes httplib give up the response.
                                 if (offset >= 30000) return false;
                                 const std::string piece(10000, 'x');
                                 sink.write(piece.data(), piece.size());
                                 return true;
                               });
    });
    // Binding before the thread starts lets a failure reach the test as an exception; thrown
    // inside the thread it would end the process.
    if (!server_.bind_to_port("127.0.0.1", port_)) throw std::runtime_error("cannot bind the update server");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~UpdateServer() {
    // stop makes listen_after_bind return; without it the join would wait for ever.
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void answer_version(int status, std::string body) {
    std::lock_guard lock(mutex_);
    version_status_ = status;
    version_body_ = std::move(body);
  }
  void put(const std::string& name, std::string content) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier file of the same name, so one test can serve several signatures in turn.
    files_[name] = std::move(content);
  }
  std::string user_agent() {
    std::lock_guard lock(mutex_);
    return user_agent_;
  }

 private:
  int port_;
  httplib::Server server_;
  std::thread thread_;
  // Guards the four members below it. port_ needs no lock, as it is fixed before the thread
  // starts.
  std::mutex mutex_;
  int version_status_ = 200;
  std::string version_body_;
  std::string user_agent_;
  std::map<std::string, std::string> files_;
};

class UpdateCheckerTest : public ::testing::Test {
 protected:
  UpdateChecker checker(SigningKey key = {}) {
    return UpdateChecker({.version_url = server_.url("/version.json"),
                          .current_version = "1.4.0",
                          .updates_dir = updates_dir(),
                          .signing_key = key});
  }
  // Only a path: the fixture does not create the directory, so that is left to the checker.
  fs::path updates_dir() const { return tmp_.path() / "home" / ".quelzo" / "updates"; }

  support::TempDir tmp_;
  UpdateServer server_;
};

TEST_F(UpdateCheckerTest, OffersOnlyANewerVersionAndEveryFailureIsNoUpdate) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool offered;
    std::string log;  // the last line's start, at its level
    spdlog::level::level_enum level;
  };
  // The log text tells the failures apart. A bad status is a network failure, and text that is not
  // JSON or not UTF-8 is a parse failure. Valid JSON of the wrong shape, or a version that cannot
  // be compared, gives the general message. A missing version is no failure, and 1.4 equals the
  // current 1.4.0.
  const std::vector<Case> cases = {
      {"newer", 200, R"({"version": "v1.5.0", "download_url": "https://d/x.exe", "release_notes": "https://n"})", true,
       "Update available: v1.5.0", spdlog::level::info},
      {"same", 200, R"({"version": "1.4"})", false, "No update available", spdlog::level::info},
      {"older", 200, R"({"version": "1.3.9"})", false, "No update available", spdlog::level::info},
      {"no version", 200, R"({"download_url": "https://d/x.exe"})", false, "No update available", spdlog::level::info},
      {"beta", 200, R"({"version": "1.5.0-beta"})", false, "Failed to check for updates: ", spdlog::level::warn},
      {"garbage", 200, "<html>not json", false, "Failed to parse version.json: ", spdlog::level::warn},
      {"not utf-8", 200, "{\"version\": \"\xff\xfe\"}", false, "Failed to parse version.json: ", spdlog::level::warn},
      {"array", 200, "[1, 2]", false, "Failed to check for updates: ", spdlog::level::warn},
      {"number", 200, R"({"version": 2})", false, "Failed to check for updates: ", spdlog::level::warn},
      {"server error", 500, "{}", false, "Failed to check for updates (network): HTTP 500", spdlog::level::warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.answer_version(c.status, c.body);
    // A new checker for each case, so last_offer cannot hold an offer from the one before.
    UpdateChecker checker = this->checker();
    LogCapture capture("launcher.update_checker");
    const auto offer = checker.check_for_update();
    EXPECT_EQ(offer.has_value(), c.offered);
    EXPECT_EQ(checker.last_offer().has_value(), c.offered);
    const auto lines = capture.lines();
    // Stops here when nothing was logged, since front and back need at least one line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().message, "Checking for updates at " + server_.url("/version.json"));
    EXPECT_EQ(lines.back().level, c.level);
    EXPECT_TRUE(lines.back().message.starts_with(c.log)) << lines.back().message;
    if (c.offered) {
      EXPECT_EQ(offer->download_url, "https://d/x.exe");
      EXPECT_EQ(offer->release_notes, "https://n");
    }
  }
  EXPECT_EQ(server_.user_agent(), "Quelzo/1.4.0");
}

TEST_F(UpdateCheckerTest, AnUnreachableServerIsANetworkFailure) {
  // Nothing should be listening on a port that was just found free, so the request fails while
  // connecting and has no status to report.
  UpdateChecker checker({.version_url = "http://127.0.0.1:" + std::to_string(support::free_loopback_port()) + "/version.json",
                         .current_version = "1.4.0", .updates_dir = updates_dir(), .signing_key = {}});
  LogCapture capture("launcher.update_checker");
  EXPECT_FALSE(checker.check_for_update());
  EXPECT_EQ(capture.count_prefix(spdlog::level::warn, "Failed to check for updates (network): "), 1u);
}

TEST_F(UpdateCheckerTest, DownloadsInEightKibPiecesReportingProgressWhenTheLengthIsKnown) {
  std::string content(50'000, '\0');
  // 7 shares no factor with 256, so the content runs through all byte values; zero bytes and line
  // ends must survive the download too.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  server_.put("QuelzoSetup-1.5.0.exe", content);
  server_.put("QuelzoSetup-1.5.0.exe.sig", "signature");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  LogCapture capture("launcher.update_checker");
  const auto file = checker().download_update(server_.url("/files/QuelzoSetup-1.5.0.exe"),
                                              [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); });
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, updates_dir() / "QuelzoSetup-1.5.0.exe");
  EXPECT_EQ(read_text(*file), content);
  EXPECT_EQ(read_text(updates_dir() / "QuelzoSetup-1.5.0.exe.sig"), "signature");
  using Report = std::pair<std::uint64_t, std::uint64_t>;
  std::vector<Report> expected;
  // Gives 8192 to 49152 in six steps; the remaining 848 bytes make the seventh report, at the full
  // 50000.
  for (std::uint64_t done = 8192; done < 50'000; done += 8192) expected.emplace_back(done, 50'000);
  expected.emplace_back(50'000, 50'000);  // six full pieces and the rest
  EXPECT_EQ(reports, expected);
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Update downloaded to " + file->string()));
}

TEST_F(UpdateCheckerTest, WithoutALengthThereIsNoProgressButTheDownloadCompletes) {
  const std::string content(20'000, 'z');
  server_.put("latest", content);
  int reports = 0;
  // A chunked response has no Content-Length, so there is no total to hand to the callback.
  const auto file = checker().download_update(server_.url("/chunked/latest"), [&](auto, auto) { ++reports; });
  ASSERT_TRUE(file);
  // The address ends in latest, which is not an .exe name, so the file gets the default one.
  EXPECT_EQ(*file, updates_dir() / "QuelzoSetup.exe");
  EXPECT_EQ(read_text(*file), content);
  EXPECT_EQ(reports, 0);
  EXPECT_FALSE(fs::exists(updates_dir() / "QuelzoSetup.exe.sig"));  // none served
}

TEST_F(UpdateCheckerTest, FailedDownloadsGiveNothingAndWriteOnlyInsideTheUpdatesDirectory) {
  struct Case {
    std::string name, path, error;
  };
  // The 404 is matched with its status; the other two are matched by the common start of the
  // message alone.
  for (const auto& c : std::vector<Case>{{"cut short", "/short/Setup.exe", "Failed to download update: "},
                                         {"missing", "/files/missing.exe", "Failed to download update: HTTP 404"},
                                         {"dot dot", "/files/a/..", "Failed to download update: "}}) {
    SCOPED_TRACE(c.name);
    LogCapture capture("launcher.update_checker");
    EXPECT_FALSE(checker().download_update(server_.url(c.path)));
    EXPECT_EQ(capture.count_prefix(spdlog::level::err, c.error), 1u);
  }
  // Everything written lies in the updates directory; the cut-short file stays there, partly written.
  for (const auto& entry : fs::recursive_directory_iterator(tmp_.path())) {
    // The walk starts at the temporary root, above home, so a file that landed beside or above the
    // updates directory is found as well.
    if (entry.is_regular_file()) { EXPECT_EQ(entry.path().parent_path(), updates_dir()) << entry.path(); }
  }
  EXPECT_EQ(fs::file_size(updates_dir() / "Setup.exe"), 30'000u);
  EXPECT_FALSE(fs::exists(updates_dir() / "missing.exe"));
}

// An installer that records that it ran, in which session, and whether it got the launcher's descriptor.
std::string installer_script(const fs::path& marker, int launcher_fd) {
  // $$ is the shell's process id and field 6 of its stat file the session id; cutting at blanks
  // works because the script's file name has none. An entry under /proc/$$/fd exists only if that
  // descriptor was inherited, and $# counts the arguments. The record is written under a temporary
  // name and then renamed, so a marker that exists is complete.
  return "#!/bin/sh\nsid=$(cut -d' ' -f6 /proc/$$/stat)\n"
         "if [ -e /proc/$$/fd/" + std::to_string(launcher_fd) + " ]; then fd=inherited; else fd=none; fi\n"
         "echo \"$$ $sid $fd $#\" > '" + marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" +
         marker.string() + "'\n";
}

class ApplyUpdate : public UpdateCheckerTest {
 protected:
  // Without O_CLOEXEC the descriptor survives an exec, so the script reports it as inherited
  // unless apply_update keeps it from the child.
  ApplyUpdate() : launcher_fd_(::open("/dev/null", O_RDONLY)) {}  // inheritable on purpose
  ~ApplyUpdate() override { ::close(launcher_fd_); }

  // Publishes the script and a signature, then fetches both through the checker, so apply_update
  // gets files that came the usual way. An empty argument means a valid signature made with key_;
  // anything else is served as it stands.
  fs::path download_signed(const std::string& signature) {
    const std::string content = installer_script(marker(), launcher_fd_);
    server_.put("QuelzoSetup-1.5.0.exe", content);
    server_.put("QuelzoSetup-1.5.0.exe.sig", signature.empty() ? key_.sign(content) : signature);
    return *checker().download_update(server_.url("/files/QuelzoSetup-1.5.0.exe"));
  }
  fs::path marker() const { return tmp_.path() / "installer-ran"; }

  TestKey key_;
  int launcher_fd_;
};

TEST_F(ApplyUpdate, AnInstallerSignedByThePublisherStartsDetached) {
  const fs::path installer = download_signed("");
  LogCapture capture("launcher.update_checker");
  EXPECT_TRUE(checker({.publisher = "Quelzo", .public_key = key_.public_base64()}).apply_update(installer));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Launching installer: " + installer.string()));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Installer launched, app should close now"));
  // apply_update returns once the installer is started, not when it has finished, so the marker is
  // polled for up to ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(marker()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // If the marker never came, the record is empty and pid and sid are equal empty strings; the
  // checks on fd and arguments are then the ones that fail.
  std::istringstream record(read_text(marker()));
  std::string pid, sid, fd, arguments;
  record >> pid >> sid >> fd >> arguments;
  EXPECT_EQ(pid, sid);  // leads its own session
  EXPECT_EQ(fd, "none");
  EXPECT_EQ(arguments, "0");
}

TEST_F(ApplyUpdate, AnInstallerWithoutAValidSignatureIsDeletedAndNeverRuns) {
  const TestKey other;
  struct Case {
    std::string name;
    std::string signature;  // served; empty: a good one
    // Runs between download and apply_update, so it changes files that had arrived intact.
    std::function<void(const fs::path&)> tamper;
    SigningKey key;
  };
  // The foreign signature is well-formed base64 of the right size, but made with another key over
  // other text. The changed installer keeps its own good signature, which no longer matches the
  // longer file.
  const std::vector<Case> cases = {
      {"no key in the settings", "", {}, {.publisher = "Quelzo", .public_key = ""}},
      {"malformed key", "", {}, {.publisher = "Quelzo", .public_key = "bm90IGEga2V5"}},
      {"no signature", "", [](const fs::path& file) { fs::remove(fs::path(file.string() + ".sig")); }, {}},
      {"signature is not base64", "%%%", {}, {}},
      {"foreign signature", other.sign("anything"), {}, {}},
      {"changed installer", "", [](const fs::path& file) { std::ofstream(file, std::ios::app) << "\nrm -rf ~\n"; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Downloaded afresh in each round, because the refusal in the round before deleted both files.
    const fs::path installer = download_signed(c.signature);
    if (c.tamper) c.tamper(installer);
    // The case's name decides: one containing the word key brings its own SigningKey, the others
    // get the matching key so that only the file or its signature can cause the refusal. A new
    // case has to be named with this in mind.
    const SigningKey key = c.name.find("key") != std::string::npos
                               ? c.key
                               : SigningKey{.publisher = "Quelzo", .public_key = key_.public_base64()};
    LogCapture capture("launcher.update_checker");
    EXPECT_FALSE(checker(key).apply_update(installer));
    EXPECT_FALSE(fs::exists(installer));
    EXPECT_FALSE(fs::exists(installer.string() + ".sig"));
    EXPECT_EQ(capture.count_prefix(spdlog::level::err, "Installer refused and deleted, "), 1u);
    EXPECT_FALSE(capture.contains_text("Launching installer"));
  }
  // A started installer would run on its own and might write late, so the marker gets 200 ms to
  // appear before its absence counts. The path is the same for each case, so one look covers them
  // all.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(ApplyUpdate, AMissingInstallerIsReported) {
  LogCapture capture("launcher.update_checker");
  // The checker has the empty default key here, yet the log must name the missing file.
  EXPECT_FALSE(checker().apply_update(updates_dir() / "gone.exe"));
  EXPECT_TRUE(capture.contains(spdlog::level::err, "Installer not found: " + (updates_dir() / "gone.exe").string()));
}

}  // namespace
}  // namespace quelzo::launcher
