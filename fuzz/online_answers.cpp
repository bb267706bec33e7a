// The online service's answers, whatever they hold, through the sign-in and the account checks that read them.
// The input is a list of answers separated by 0xFF bytes; each answer's first byte picks its status (or a failed
// connection), the rest is its body. Every answer is turned into an outcome, never a crash.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quelzo/application/remote_auth.hpp"
#include "quelzo/logging/logging.hpp"

using namespace quelzo::application;

namespace {

class ScriptedService final : public OnlineService {
 public:
  explicit ScriptedService(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  CloudReply send(const CloudRequest&) override {
    if (next_ >= answers_.size()) return {.failure = CloudFailure::CONNECTION_REFUSED, .error = "refused"};
    const std::string& answer = answers_[next_++];
    static constexpr int STATUSES[] = {0, 200, 201, 400, 401, 403, 404, 422, 500, 503};
    const int status = answer.empty() ? 200 : STATUSES[static_cast<unsigned char>(answer[0]) % 10];
    const std::string body = answer.empty() ? "" : answer.substr(1);
    if (status == 0) return {.failure = CloudFailure::TIMEOUT, .error = "timed out"};
    return {.failure = status < 300 ? CloudFailure::NONE : CloudFailure::BAD_STATUS, .status = status, .body = body};
  }

 private:
  std::vector<std::string> answers_;
  std::size_t next_ = 0;
};

class NoListener final : public CallbackListener {
 public:
  bool serve(int, std::chrono::milliseconds, const std::function<CallbackAnswer(const Params&)>&,
             const std::function<bool()>&) override {
    return false;
  }
};

class NoBrowser final : public BrowserOpener {
 public:
  void open(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quelzo::logging::setup_logging({.file = std::nullopt, .console = false});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> answers(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF)
      answers.emplace_back();
    else
      answers.back() += static_cast<char>(data[i]);
  }
  auto service = std::make_shared<ScriptedService>(answers);
  RemoteAuthManager auth({.service = service, .listener = std::make_shared<NoListener>(),
                          .browser = std::make_shared<NoBrowser>()},
                         {.backend_url = "http://cloud.invalid", .oauth_url = "http://cloud.invalid"});
  const auto login = auth.login_with_password("ann@example.org", "secret");
  if (login) {
    (void)auth.retry_connection();
  }
  (void)auth.can_reach_backend();
  return 0;
}
