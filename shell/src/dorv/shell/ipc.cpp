#include "dorv/shell/ipc.hpp"

#include "dorv/common/log.hpp"
#include "dorv/shell/app.hpp"

namespace dorv::shell {

Responder::Responder(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

void Responder::resolve(const Json& value) const {
  if (!shared_ || shared_->answered.exchange(true)) {
    log::logger("dorv_shell::ipc")->debug("second answer to one call ignored");
    return;
  }
  shared_->sink(true, to_compact(value));
}

void Responder::reject(const std::string& error) const {
  if (!shared_ || shared_->answered.exchange(true)) {
    log::logger("dorv_shell::ipc")->debug("second answer to one call ignored");
    return;
  }
  shared_->sink(false, to_compact(Json(error)));
}

bool Responder::answered() const { return shared_ && shared_->answered.load(); }

Channel::Channel(std::shared_ptr<AppHandle> app, std::string webview_label, std::uint64_t id)
    : app_(std::move(app)), webview_label_(std::move(webview_label)), id_(id) {}

void Channel::send(const Json& message) const {
  if (app_) app_->send_channel(webview_label_, id_, message);
}

}  // namespace dorv::shell
