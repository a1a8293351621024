#include "dorv/edge/acp/agent_tables.hpp"

#include <fmt/format.h>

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

std::string agent_slot_error(const AgentSlot& slot) {
  if (slot.kind == AgentSlot::Kind::CleanupFailed) {
    return fmt::format("acp_agent_cleanup_failed: {}; waiting for the previous process group to retire", slot.text);
  }
  return slot.text;
}

AgentRuntimeTable& agent_runtime_table() {
  static auto* table = new AgentRuntimeTable();  // never destroyed: tasks may outlive main
  return *table;
}

AgentSlotTable& agent_slot_table() {
  static auto* table = new AgentSlotTable();
  return *table;
}

}  // namespace dorv::edge::acp
