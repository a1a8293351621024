#include "dorv/edge/secrets/browser_session.hpp"

namespace dorv::edge {

BrowserSessionSlot& browser_session_slot() {
  static auto* slot = new BrowserSessionSlot();  // lives until the process ends
  return *slot;
}

rt::Task<void> close_browser_session(std::unique_ptr<BrowserSession> session) {
  session.reset();  // no driver session to close in this build
  co_return;
}

rt::Task<void> close_browser_session_task() {
  std::unique_ptr<BrowserSession> session;
  {
    auto& slot = browser_session_slot();
    auto guard = co_await slot.lock.lock();
    session = std::move(slot.session);
  }
  if (session) co_await close_browser_session(std::move(session));
}

}  // namespace dorv::edge
