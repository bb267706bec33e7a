#pragma once
// The online service over HTTP(S) with cpp-httplib: certificates checked against the system's CA store, one
// total time-out per call, bounded answers, failures told apart. Also the sign-in callback listener and the system browser.
#include <chrono>
#include <cstddef>

#include "quelzo/application/online_service.hpp"
#include "quelzo/application/remote_auth.hpp"

namespace quelzo::infrastructure {

// Answers from the service are read up to this size; a larger one is a failure.
inline constexpr std::size_t CLOUD_ANSWER_MAX_BYTES = 8 * 1024 * 1024;

// One connection per call, its time-out bounding the whole call; safe to use from several threads. An answer larger
// than CLOUD_ANSWER_MAX_BYTES or nested deeper than JSON_MAX_DEPTH is a failure (OTHER), so none reaches a caller.
class HttpOnlineService final : public application::OnlineService {
 public:
  application::CloudReply send(const application::CloudRequest& request) override;
};

// The callback listener: asynchronous on one thread, so that a client that sends slowly or holds connections open
// delays nobody. Each connection must bring its request head within CALLBACK_REQUEST_TIMEOUT and
// CALLBACK_HEAD_MAX_BYTES (a longer one answers 431); beyond CALLBACK_MAX_CONNECTIONS open at once the oldest
// is closed.
inline constexpr std::chrono::seconds CALLBACK_REQUEST_TIMEOUT{5};
inline constexpr std::size_t CALLBACK_HEAD_MAX_BYTES = 16 * 1024;
inline constexpr std::size_t CALLBACK_MAX_CONNECTIONS = 16;
inline constexpr std::chrono::milliseconds CALLBACK_ABANDON_CHECK{50};

class HttpCallbackListener final : public application::CallbackListener {
 public:
  bool serve(int port, std::chrono::milliseconds wait,
             const std::function<application::CallbackAnswer(const application::Params&)>& answer,
             const std::function<bool()>& abandoned) override;
};

// `xdg-open` when there is one on PATH; otherwise the address is logged for the user to open.
class XdgBrowserOpener final : public application::BrowserOpener {
 public:
  void open(const std::string& url) override;
};

}  // namespace quelzo::infrastructure
