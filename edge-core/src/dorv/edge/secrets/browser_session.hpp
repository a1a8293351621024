// The protected-browser session slot: the one open protected-browser session of the process,
// or none. This build opens no session (the protected-browser executor comes with the secrets
// work), so the slot stays empty; the end of a link connection still empties and closes it, so
// that no session can outlive its connection once sessions exist.
#pragma once

#include <memory>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::edge {

// One open driver session. Its members (reference, alias copy, driver handle, the `ToolGate`
// write hold …) belong to the protected-browser executor.
struct BrowserSession {};

struct BrowserSessionSlot {
  rt::AsyncMutex lock;
  std::unique_ptr<BrowserSession> session;  // guarded by `lock`
};

// The process's slot, created on first use.
BrowserSessionSlot& browser_session_slot();

// Closes a session owned by the caller.
rt::Task<void> close_browser_session(std::unique_ptr<BrowserSession> session);

// Takes whatever session the slot holds and closes it.
rt::Task<void> close_browser_session_task();

}  // namespace dorv::edge
