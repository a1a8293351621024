#include "recorded_call.hpp"

namespace dorv::testing {

RecordedCall::RecordedCall(std::shared_ptr<shell::AppHandle> app, std::string command,
                           shell::Payload payload, std::string label) {
  request_.command = std::move(command);
  request_.payload = std::move(payload);
  request_.webview_label = std::move(label);
  request_.app = std::move(app);
  request_.responder = shell::Responder([shared = shared_](bool ok, std::string body) {
    std::lock_guard lock(shared->mutex);
    shared->answers.push_back(Answer{ok, std::move(body), std::this_thread::get_id()});
    shared->cv.notify_all();
  });
}

std::optional<Answer> RecordedCall::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->cv.wait_for(lock, timeout, [&] { return !shared_->answers.empty(); }))
    return std::nullopt;
  return shared_->answers.front();
}

std::size_t RecordedCall::answer_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->answers.size();
}

std::string RecordedCall::error() {
  auto answer = wait();
  if (!answer || answer->ok) return "";
  return Json::parse(answer->body).get<std::string>();
}

}  // namespace dorv::testing
