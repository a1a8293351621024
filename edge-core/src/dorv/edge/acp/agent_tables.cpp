/*
 * Builds slots and their listings, forms the texts an agent lookup reports, and holds the two
 * process-wide tables. The tables are allocated once and never freed. Inserting replaces a slot in
 * place and gives the old one back, so the caller decides when it is dropped.
 */
#include "dorv/edge/acp/agent_tables.hpp"

#include <fmt/format.h>

#include "dorv/common/utf8.hpp"

namespace dorv::edge::acp {

SlotListing slot_listing(const AgentRuntime& runtime) {
  // The arguments are copied and the working folder becomes text, with bytes that are not UTF-8
  // replaced.
  return SlotListing{runtime.config.args, clone_agent_config(runtime.config), utf8_lossy(runtime.config.cwd)};
}

AgentSlot AgentSlot::with_reason(std::string reason, std::uint64_t generation) {
  AgentSlot slot;
  slot.generation = generation;
  slot.status_message = std::move(reason);
  return slot;
}

AgentSlot AgentSlot::with_cleanup_failure(std::string error, std::uint64_t generation) {
  AgentSlot slot;
  slot.generation = generation;
  // The follow-up keeps its default kind, RemoveSlot, and no runtime is kept alive.
  slot.pending_retirement = PendingRetirement{RetirementFollowUp{}, std::move(error), nullptr};
  return slot;
}

std::string agent_slot_error(const AgentSlot& slot) {
  // A pending clean-up error takes precedence over the status message.
  if (slot.pending_retirement && slot.pending_retirement->cleanup_error) {
    return fmt::format("acp_agent_cleanup_failed: {}; waiting for the previous process group to retire",
                       *slot.pending_retirement->cleanup_error);
  }
  return slot.status_message;
}

AgentRuntimeTable& agent_runtime_table() {
  static auto* table = new AgentRuntimeTable();  // never destroyed: tasks may outlive main
  return *table;
}

AgentSlotTable& agent_slot_table() {
  static auto* table = new AgentSlotTable();
  return *table;
}

std::optional<AgentSlot> agent_table_insert(AgentSlotTable& table, const std::string& agent_id, AgentSlot slot) {
  std::optional<AgentSlot> old;
  if (auto it = table.entries.find(agent_id); it != table.entries.end()) {
    // The new slot goes in place and the previous one comes out.
    old = std::exchange(it->second, std::move(slot));
  } else {
    table.entries.emplace(agent_id, std::move(slot));
  }
  return old;
}

std::string generation_tagged_message(const AgentRuntime& runtime, std::string_view text) {
  const std::string tag = fmt::format("[ACP generation {}]", runtime.generation);
  // With generation 3, "x [ACP generation 3]" comes back unchanged and "x" becomes "x [ACP
  // generation 3]", so tagging twice adds no second tag.
  if (text.ends_with(tag)) return std::string(text);
  return fmt::format("{} {}", text, tag);
}

}  // namespace dorv::edge::acp
