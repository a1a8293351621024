/*
 * Implements a non-waiting counting semaphore whose count and closed flag live in a shared State.
 * Each Permit holds that State, so a permit dropped after its pool still has a count to return to.
 */
#include "dorv/edge/acp/permit_pool.hpp"

#include <atomic>

namespace dorv::edge::acp {

struct PermitPool::Permit::State {
  std::atomic<std::size_t> available;
  std::atomic<bool> closed{false};
  explicit State(std::size_t permits) : available(permits) {}
};

PermitPool::PermitPool(std::size_t permits) : state_(std::make_shared<Permit::State>(permits)) {}

std::size_t PermitPool::available() const { return state_->available.load(); }
bool PermitPool::closed() const { return state_->closed.load(); }
void PermitPool::close() { state_->closed.store(true); }

std::optional<PermitPool::Permit> PermitPool::try_take() {
  if (state_->closed.load()) return std::nullopt;
  std::size_t count = state_->available.load();
  // Retry while another caller changes the count under us; never wait for a permit.
  while (count > 0) {
    // On failure, including a spurious one, compare_exchange_weak reloads `count`, so the loop
    // retries with the current value until a take succeeds or the count reaches 0.
    if (state_->available.compare_exchange_weak(count, count - 1)) return Permit(state_);
  }
  return std::nullopt;
}

PermitPool::Permit::~Permit() {
  if (state_) state_->available.fetch_add(1);
}

}  // namespace dorv::edge::acp
