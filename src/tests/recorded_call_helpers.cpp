#include "recorded_call.hpp"

namespace dorv::testing {

RecordedCall::RecordedCall(std::shared_ptr<shell::AppHandle> app, std::string command,
                           shell::Payload payload, std::string label) {
  request_.command = std::move(command);
  request_.payload = std::move(payload);
  request_.webview_label = std::move(label);
  request_.app = std::move(app);
  // The sink lives as long as some copy of the responder does: the note it carries tells the
  // call when the last holder has let go.
  struct ReleaseNote {
    explicit ReleaseNote(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    ReleaseNote(const ReleaseNote&) = delete;
    ReleaseNote& operator=(const ReleaseNote&) = delete;
    std::shared_ptr<Shared> shared;
    ~ReleaseNote() {
      std::lock_guard lock(shared->mutex);
      shared->released = true;
      shared->cv.notify_all();
    }
  };
  auto note = std::make_shared<ReleaseNote>(shared_);
  // A later answer never reaches the sink (the responder keeps it from the page); the hook
  // counts it, so that "answered once" can fail.
  request_.responder = shell::Responder(
      [shared = shared_, note](bool ok, std::string body) {
        std::lock_guard lock(shared->mutex);
        shared->answers.push_back(Answer{ok, std::move(body), std::this_thread::get_id()});
        shared->cv.notify_all();
      },
      {},
      [shared = shared_] {
        std::lock_guard lock(shared->mutex);
        ++shared->ignored;
      });
}

bool RecordedCall::wait_released(std::chrono::milliseconds timeout) {
  request_.responder = shell::Responder();
  std::unique_lock lock(shared_->mutex);
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->released; });
}

std::optional<Answer> RecordedCall::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->cv.wait_for(lock, timeout, [&] { return !shared_->answers.empty(); }))
    return std::nullopt;
  return shared_->answers.front();
}

std::size_t RecordedCall::answer_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->answers.size() + shared_->ignored;
}

std::string RecordedCall::error() {
  auto answer = wait();
  if (!answer || answer->ok) return "";
  return Json::parse(answer->body).get<std::string>();
}

}  // namespace dorv::testing
