// The protected-browser session: the one browser session a protected-browser login leaves open
// in its driver (a configured MCP server running a headless browser), kept here between the
// operations that use it.
//
// - `browser_session_slot()` holds at most one `BrowserSession`. An operation takes the session
//   out (`take_browser_session`, by its exact reference text) and puts it back when it succeeds
//   (`store_browser_session`); a session is never worked on while it sits in the slot, so the
//   reaper, a catalog retirement and the end of a link connection can take it at any moment.
// - A session holds the write side of `ToolGate` from its login until its driver close has
//   finished: no other tool runs while a protected-browser form is open.
// - Every way a session ends closes it. `close_browser_session` waits for the driver's close;
//   destroying a session in any other way (it is dropped by a failed, timed-out or cancelled
//   operation, the reaper, a retirement, a replacement) starts the same close in the background.
//   The close runs as a task of its own that owns the gate hold, so the gate is released when
//   that task ends, whether it succeeded, failed or was cancelled.
// - A driver that does not confirm a close with exactly {"closed": true} has its server removed
//   from the running servers (when that entry is still the instance the session used), so no
//   browser context is left behind. No caller ever sees an error of a close.
// - Every driver tool is called through `parse_browser_status`, which bounds the call to 20 s
//   and refuses a reply text over 1,024 bytes before parsing it.
//
// All the time limits (20 s per driver call, 30 s reaper rounds, 300 s idle, and the 55 s of
// the executor) run on `browser_clock()`, which tests replace.
//
// Lock order: the slot first, the active secret catalog second; nothing is held while a driver
// tool is called.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/race.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/mcp/client.hpp"
#include "dorv/edge/mcp/generation.hpp"
#include "dorv/edge/mcp/server_set.hpp"
#include "dorv/edge/mcp/tool_gate.hpp"
#include "dorv/edge/secrets/catalog_records.hpp"

namespace dorv::edge {

inline constexpr std::string_view kNoProtectedSession = "no protected session for this reference";
inline constexpr std::string_view kInvalidPrivateBrowserOperation = "invalid private browser operation";
inline constexpr std::string_view kBrowserOperationTimedOut = "protected browser operation timed out";
inline constexpr std::string_view kBrowserTransportFailed = "protected browser transport failed";
inline constexpr std::string_view kBrowserOperationFailed = "protected browser operation failed";
inline constexpr std::string_view kInvalidBrowserStatus = "invalid browser status";

inline constexpr std::string_view kBrowserCloseTool = "__edge_browser_close";

inline constexpr std::chrono::seconds kBrowserCallLimit{20};
inline constexpr std::chrono::seconds kBrowserReaperRound{30};
inline constexpr std::chrono::seconds kBrowserIdleLimit{300};
inline constexpr std::size_t kMaxBrowserReplyBytes = 1024;

// The monotonic clock and the sleeps of the protected browser.
class BrowserClock {
 public:
  virtual ~BrowserClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Resumes after `duration`; cancellable (a cancelled sleep throws operation_aborted).
  virtual rt::Task<void> sleep_for(std::chrono::milliseconds duration) = 0;
};

// The clock in use: the system's steady clock unless a test installed another.
std::shared_ptr<BrowserClock> browser_clock();
void set_browser_clock(std::shared_ptr<BrowserClock> clock);  // nullptr: the system's again
std::shared_ptr<BrowserClock> system_browser_clock();

// Runs `operation` against `limit` on the browser clock: its result, or nullopt when the limit
// passed first (the operation is then cancelled, which destroys what it held).
template <class T>
rt::Task<std::optional<T>> within_browser_limit(std::chrono::milliseconds limit, rt::Task<T> operation) {
  auto clock = browser_clock();
  auto sleep = clock->sleep_for(limit);
  auto raced = rt::race(std::move(operation), std::move(sleep));  // never a bare `||` here (race.hpp)
  auto first = co_await std::move(raced);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// What a session needs of its running driver server, copied out of the running servers'
// table at login. `instance` is the token of that start of the server.
struct BrowserDriverHandle {
  std::string server_id;
  std::shared_ptr<mcp::McpSession> peer;
  std::shared_ptr<mcp::PrivateBrowserChannel> channel;
  std::shared_ptr<mcp::McpGeneration> instance;
};

// Owned by the session; the idle reaper keeps only a weak reference to it.
struct BrowserLiveness {};

// One open driver session. Move-only; destroying one that still holds the gate starts the
// background close (see above).
class BrowserSession {
 public:
  BrowserSession() = default;
  BrowserSession(BrowserSession&&) noexcept = default;
  BrowserSession& operator=(BrowserSession&& other) noexcept;
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;
  ~BrowserSession();

  std::string reference;  // exactly as the login received it
  SecretAlias alias;      // deep copies as of the login
  BrowserGrant grant;
  BrowserDriverHandle driver;
  std::string driver_session;  // the driver's id, empty until prepared
  std::chrono::steady_clock::time_point last_used;
  std::shared_ptr<BrowserLiveness> liveness = std::make_shared<BrowserLiveness>();
  mcp::ToolGate::WriteHold gate;  // empty only once a close has taken it

 private:
  void destroy();
};

struct BrowserSessionSlot {
  rt::AsyncMutex lock;
  std::optional<BrowserSession> session;  // guarded by `lock`
};

// The process's slot, created on first use.
BrowserSessionSlot& browser_session_slot();

// The session of exactly this reference, taken out of the slot; any other session stays.
rt::Task<Result<BrowserSession>> take_browser_session(std::string reference);

// Puts the session back with a fresh last_used (a session already there is destroyed), then
// retires it when its alias is no longer in the active catalog unchanged.
rt::Task<void> store_browser_session(BrowserSession session);

// Ends the session in the slot when no alias of the active catalog equals (every member, byte
// for byte) the alias it was opened with. Locks the slot, then the active catalog: call it
// with neither held, e.g. right after a new catalog has been made active.
rt::Task<void> retire_browser_session_if_changed();

// Closes a session owned by the caller and waits for the driver's close (never fails).
rt::Task<void> close_browser_session(BrowserSession session);

// Takes whatever session the slot holds and closes it; run when a link connection ends.
rt::Task<void> close_browser_session_task();

// The background close: asks the driver to close; anything but exactly {"closed": true}
// removes the driver's server when it is still `driver.instance`. Releases `gate` at its end.
rt::Task<void> browser_session_close(BrowserDriverHandle driver, mcp::ToolGate::WriteHold gate);

// Starts the idle reaper of the session owning `liveness`: every 30 s it ends that session once
// it has sat in the slot for 300 s or more since its last_used; it stops when the session is
// gone or the slot holds a newer one.
void spawn_browser_idle_reaper(const std::shared_ptr<BrowserLiveness>& liveness);

// Calls one driver tool with an arguments object, bounded to 20 s, and answers the JSON value
// of its one text item. Errors: the texts above.
rt::Task<Result<Json>> parse_browser_status(BrowserDriverHandle driver, std::string tool, Json arguments);

// Equality of JSON values as the driver's replies are compared: member order ignored, kinds
// strict (1, 1.0 and true are three different values), a repeated member never equal.
bool browser_reply_equals(const Json& reply, const Json& expected);

}  // namespace dorv::edge
