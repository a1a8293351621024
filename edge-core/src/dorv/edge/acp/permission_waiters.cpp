#include "dorv/edge/acp/permission_waiters.hpp"

#include <unordered_map>

namespace dorv::edge::acp {
namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<std::string, PermissionWaiter> entries;
};

Table& table() {
  static auto* t = new Table;  // process-wide, never destroyed
  return *t;
}

}  // namespace

PermissionAnswerSender& PermissionAnswerSender::operator=(PermissionAnswerSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

PermissionAnswerSender::~PermissionAnswerSender() { close(); }

void PermissionAnswerSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->changed.notify_all();
  state_.reset();
}

bool PermissionAnswerSender::offer(std::string option_id) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->answer) return false;
    state_->answer = std::move(option_id);
  }
  state_->changed.notify_all();
  return true;
}

PermissionAnswerReceiver::~PermissionAnswerReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
}

PermissionAnswerReceiver::State PermissionAnswerReceiver::state() const {
  std::lock_guard lock(state_->mutex);
  if (state_->answer) return State::Answered;
  return state_->sender_gone ? State::Closed : State::Waiting;
}

std::optional<std::string> PermissionAnswerReceiver::answer() const {
  std::lock_guard lock(state_->mutex);
  return state_->answer;
}

PermissionAnswerReceiver::State PermissionAnswerReceiver::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->answer || state_->sender_gone; });
  return state_->answer ? State::Answered : State::Closed;
}

PermissionChannel make_permission_channel() {
  auto state = std::make_shared<detail::AnswerState>();
  return {PermissionAnswerSender(state), PermissionAnswerReceiver(state)};
}

void permission_waiters_insert(std::string request_id, PermissionWaiter waiter) {
  std::optional<PermissionWaiter> replaced;
  {
    std::lock_guard lock(table().mutex);
    auto [it, inserted] = table().entries.try_emplace(std::move(request_id), std::move(waiter));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(waiter);
    }
  }
  // `replaced` closes its channel here, outside the table's lock.
}

std::optional<PermissionWaiter> permission_waiters_take(const std::string& request_id) {
  std::lock_guard lock(table().mutex);
  auto node = table().entries.extract(request_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::vector<PermissionWaiter> permission_waiters_take_all() {
  std::vector<PermissionWaiter> out;
  std::lock_guard lock(table().mutex);
  out.reserve(table().entries.size());
  for (auto& [id, waiter] : table().entries) out.push_back(std::move(waiter));
  table().entries.clear();
  return out;
}

}  // namespace dorv::edge::acp
