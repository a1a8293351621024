/*
 * A test double for the app and for a command's reply. FakeApp drops emitted events and keeps each
 * channel send in a mutex-guarded list, which channel_messages returns as a copy. RecordedCall
 * builds a command request whose responder appends every answer, along with the answering thread's
 * id, to shared state and wakes any waiter. wait, answer_count and error all read that shared
 * list.
 */
#include "fake_app.hpp"

namespace dorv::testing {

void FakeApp::emit(std::string_view, const Json&) {}
void FakeApp::emit_to(std::string_view, std::string_view, const Json&) {}

void FakeApp::send_channel(std::string_view label, std::uint64_t id, const Json& message) {
  std::lock_guard lock(mutex_);
  channel_messages_.push_back({std::string(label), id, message});
}

std::vector<FakeApp::ChannelMessage> FakeApp::channel_messages() const {
  std::lock_guard lock(mutex_);
  return channel_messages_;
}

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
  // The first answer stays queued, so repeated waits return the same answer and answer_count still
  // counts it. error relies on this and on a failed body being a JSON string.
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
