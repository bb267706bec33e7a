#pragma once
// The online service over HTTP(S) with cpp-httplib: certificates checked against the system's CA store, one
// time-out per call, failures told apart. Also the sign-in callback listener and the system browser.
#include "quelzo/application/online_service.hpp"
#include "quelzo/application/remote_auth.hpp"

namespace quelzo::infrastructure {

// One connection per call; safe to use from several threads.
class HttpOnlineService final : public application::OnlineService {
 public:
  application::CloudReply send(const application::CloudRequest& request) override;
};

class HttpCallbackListener final : public application::CallbackListener {
 public:
  bool serve_one(int port, std::chrono::milliseconds wait,
                 const std::function<application::CallbackAnswer(const application::Params&)>& answer) override;
};

// `xdg-open` when there is one on PATH; otherwise the address is logged for the user to open.
class XdgBrowserOpener final : public application::BrowserOpener {
 public:
  void open(const std::string& url) override;
};

}  // namespace quelzo::infrastructure
