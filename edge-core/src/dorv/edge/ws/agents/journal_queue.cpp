/*
 * Keeps the process's single journal strand and its unfinished-operation counter as function-local
 * statics, created on first use.
 */
#include "dorv/edge/ws/agents/journal_queue.hpp"

namespace dorv::edge::ws::agents {

JournalQueue& journal_queue() {
  static JournalQueue queue = boost::asio::make_strand(rt::blocking_pool().get_executor());
  return queue;
}

std::atomic<std::size_t>& journal_queue_unfinished() {
  static std::atomic<std::size_t> count{0};
  return count;
}

}  // namespace dorv::edge::ws::agents
