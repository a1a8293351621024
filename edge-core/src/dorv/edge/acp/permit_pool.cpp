#include "dorv/edge/acp/management_calls.hpp"

#include <atomic>

namespace dorv::edge::acp {

struct ManagementCalls::Permit::State {
  std::atomic<std::size_t> available;
  std::atomic<bool> closed{false};
  explicit State(std::size_t permits) : available(permits) {}
};

ManagementCalls::ManagementCalls(std::size_t permits) : state_(std::make_shared<Permit::State>(permits)) {}

std::size_t ManagementCalls::available() const { return state_->available.load(); }
bool ManagementCalls::closed() const { return state_->closed.load(); }
void ManagementCalls::close() { state_->closed.store(true); }

std::optional<ManagementCalls::Permit> ManagementCalls::try_take() {
  if (state_->closed.load()) return std::nullopt;
  std::size_t count = state_->available.load();
  // Retry while another caller changes the count under us; never wait for a permit.
  while (count > 0) {
    if (state_->available.compare_exchange_weak(count, count - 1)) return Permit(state_);
  }
  return std::nullopt;
}

ManagementCalls::Permit::~Permit() {
  if (state_) state_->available.fetch_add(1);
}

}  // namespace dorv::edge::acp
