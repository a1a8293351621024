// For tests: the process-wide agent tables (agent_tables.hpp) empty for one scope and put back
// at its end. The entries found at the start are set aside; at the end whatever the scope left
// (its runtimes, its slots) is taken out and the entries set aside return. So one test's agents
// and slots never show in another test's agent list, whatever order the tests run in.
//
// Taking an entry out only forgets it: the test still ends its own children. Construct and
// destroy it on a thread that is not a runtime worker (the test's own thread).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/agent_tables.hpp"

namespace dorv::edge::acp::testing {

class ScopedAgentTables {
 public:
  ScopedAgentTables() { rt::block_on(swap_with(saved_runtimes_, saved_slots_)); }
  ~ScopedAgentTables() {
    auto left_runtimes = std::move(saved_runtimes_);
    auto left_slots = std::move(saved_slots_);
    rt::block_on(swap_with(left_runtimes, left_slots));
    // What the scope left is dropped here, outside the tables' locks.
  }
  ScopedAgentTables(const ScopedAgentTables&) = delete;
  ScopedAgentTables& operator=(const ScopedAgentTables&) = delete;

 private:
  using Runtimes = decltype(AgentRuntimeTable::entries);
  using Slots = decltype(AgentSlotTable::entries);

  // Exchanges the tables' entries with `runtimes` and `slots`, the runtime table's lock first.
  static rt::Task<void> swap_with(Runtimes& runtimes, Slots& slots) {
    auto& runtime_table = agent_runtime_table();
    auto runtime_guard = co_await runtime_table.mutex.lock();
    auto& slot_table = agent_slot_table();
    auto slot_guard = co_await slot_table.mutex.lock();
    std::swap(runtime_table.entries, runtimes);
    std::swap(slot_table.entries, slots);
  }

  Runtimes saved_runtimes_;
  Slots saved_slots_;
};

}  // namespace dorv::edge::acp::testing
