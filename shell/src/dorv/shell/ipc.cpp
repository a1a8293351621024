/*
 * Gives the IPC types their ownership rules. A `Payload` zeroes its JSON or bytes before it is
 * replaced or destroyed. A `BinaryAnswer` owns its descriptor until `release_fd` takes it. Copies
 * of a `Responder` share one atomic flag, so only the first answer reaches a sink. A `Channel`
 * forwards its messages to the app.
 */
#include "dorv/shell/ipc.hpp"

#include <unistd.h>

#include <utility>

#include "dorv/common/log.hpp"
#include "dorv/common/json_wipe.hpp"
#include "dorv/common/secret_string.hpp"
#include "dorv/shell/app.hpp"

namespace dorv::shell {

Payload& Payload::operator=(const Payload& other) {
  if (this != &other) {
    // The old contents are zeroed before the assignment releases them.
    wipe();
    Base::operator=(other);
  }
  return *this;
}

Payload& Payload::operator=(Payload&& other) noexcept {
  if (this != &other) {
    wipe();
    Base::operator=(std::move(static_cast<Base&>(other)));
  }
  return *this;
}

Payload::~Payload() { wipe(); }

void Payload::wipe() noexcept {
  if (auto* json = std::get_if<Json>(this)) {
    wipe_json(*json);
  } else if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(this)) {
    // Zeroes the whole capacity, not just the size, so bytes left from earlier growth are cleared
    // too.
    wipe_bytes(bytes->data(), bytes->capacity());
    bytes->clear();
  }
}

BinaryAnswer::BinaryAnswer(BinaryAnswer&& other) noexcept
    : bytes(std::move(other.bytes)), fd(other.release_fd()), size(other.size) {}

BinaryAnswer& BinaryAnswer::operator=(BinaryAnswer&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor this answer already holds, which would otherwise leak when it is
    // overwritten.
    if (fd >= 0) ::close(fd);
    bytes = std::move(other.bytes);
    fd = other.release_fd();
    size = other.size;
  }
  return *this;
}

BinaryAnswer::~BinaryAnswer() {
  if (fd >= 0) ::close(fd);
}

int BinaryAnswer::release_fd() { return std::exchange(fd, -1); }

Responder::Responder(Sink sink, BinarySink binary, Ignored ignored) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->binary = std::move(binary);
  shared_->ignored = ignored ? std::move(ignored) : Ignored(&Responder::log_ignored_answer);
}

void Responder::log_ignored_answer() {
  log::logger("dorv_shell::ipc")->debug("second answer to one call ignored");
}

bool Responder::claim() const {
  // A default-constructed responder has no shared state: every answer it is given is logged and
  // dropped.
  if (!shared_) {
    log_ignored_answer();
    return false;
  }
  // `exchange` returns the earlier value atomically, so when two threads answer at once exactly
  // one of them sees false.
  if (shared_->answered.exchange(true)) {
    shared_->ignored();
    return false;
  }
  return true;
}

void Responder::resolve_binary(BinaryAnswer answer) const {
  if (!claim()) return;
  // The claim is already made, so this error counts as the call's one answer.
  if (!shared_->binary) {
    shared_->sink(false, to_compact(Json("binary answers are not supported")));
    return;
  }
  shared_->binary(std::move(answer));
}

void Responder::resolve(const Json& value) const {
  if (!claim()) return;
  shared_->sink(true, to_compact(value));
}

void Responder::reject(const std::string& error) const {
  if (!claim()) return;
  shared_->sink(false, to_compact(Json(error)));
}

bool Responder::answered() const { return shared_ && shared_->answered.load(); }

Channel::Channel(std::shared_ptr<AppHandle> app, std::string webview_label, std::uint64_t id)
    : app_(std::move(app)), webview_label_(std::move(webview_label)), id_(id) {}

void Channel::send(const Json& message) const {
  // A default-constructed channel has no app, and sending on it does nothing.
  if (app_) app_->send_channel(webview_label_, id_, message);
}

}  // namespace dorv::shell
