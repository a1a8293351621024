#include "dorv/edge/ws/agents/journal_queue.hpp"

namespace dorv::edge::ws::agents {

JournalQueue& journal_queue() {
  static JournalQueue queue = boost::asio::make_strand(rt::blocking_pool().get_executor());
  return queue;
}

}  // namespace dorv::edge::ws::agents
