// The output gate of local MCP operations: at most `kLocalOperationPermits` operations on the
// user's configured MCP servers at once, from the front end and the service together, and none
// while the protected browser holds `ToolGate`.
//
// `run_local_mcp_operation` takes a permit and then a read hold of `ToolGate`, both without
// waiting, and runs the operation as a task of its own that owns both, on the servers' own
// loop (`mcp_session_executor`). The caller awaits that
// task's result; when the caller goes away first (a dropped command, a cancelled link request)
// the operation runs on to its end and only then gives the permit and the hold back, so the
// count of operations reaching the servers is never understated.
//
// Refusals, as the caller sees them: "too many active local MCP operations", "a protected
// browser session is active", and "MCP operation stopped unexpectedly" for an operation that
// ended without a result (it threw).
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/mcp/session_executor.hpp"
#include "dorv/edge/mcp/tool_gate.hpp"

namespace dorv::edge::mcp {

inline constexpr std::size_t kLocalOperationPermits = 32;
inline constexpr std::string_view kTooManyLocalOperations = "too many active local MCP operations";
inline constexpr std::string_view kOperationStopped = "MCP operation stopped unexpectedly";

// A counting limit whose permits are only ever taken without waiting.
class LocalOperationPermits {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release() {
      if (auto* owner = std::exchange(owner_, nullptr)) owner->available_.fetch_add(1);
    }

   private:
    friend class LocalOperationPermits;
    explicit Permit(LocalOperationPermits* owner) : owner_(owner) {}
    LocalOperationPermits* owner_ = nullptr;
  };

  explicit LocalOperationPermits(std::size_t count) : available_(count) {}
  LocalOperationPermits(const LocalOperationPermits&) = delete;
  LocalOperationPermits& operator=(const LocalOperationPermits&) = delete;

  std::optional<Permit> try_acquire();
  std::size_t available() const { return available_.load(); }

 private:
  std::atomic<std::size_t> available_;
};

// The process's permits, created on first use.
LocalOperationPermits& local_operation_permits();

namespace detail {

template <class T>
struct OperationOutcome {
  std::optional<T> value;  // written before `finished` is set, read after
  rt::AsyncEvent finished;
};

void report_operation_failure(std::exception_ptr error);

template <class T>
rt::Task<void> run_owned_operation(rt::Task<T> operation, LocalOperationPermits::Permit permit,
                                   ToolGate::ReadHold hold, std::shared_ptr<OperationOutcome<T>> outcome) {
  try {
    outcome->value.emplace(co_await std::move(operation));
  } catch (...) {
    report_operation_failure(std::current_exception());
  }
  // Give both back before the result is announced: a caller that starts its next operation
  // at once must find them free.
  hold.release();
  permit.release();
  outcome->finished.set();
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

}  // namespace detail

// Runs `operation` behind the gate. When the operation itself answers a `Result<U>`, its
// error and the refusals share one `Result<U>`; otherwise the answer is `Result<T>`.
template <class T>
auto run_local_mcp_operation(rt::Task<T> operation)
    -> rt::Task<std::conditional_t<detail::IsResult<T>::value, T, Result<T>>> {
  auto permit = local_operation_permits().try_acquire();
  if (!permit) co_return Err(std::string(kTooManyLocalOperations));
  auto hold = acquire_tool_gate();
  if (!hold) co_return Err(std::move(hold).error());  // the permit goes back here

  auto outcome = std::make_shared<detail::OperationOutcome<T>>();
  auto task = detail::run_owned_operation<T>(std::move(operation), std::move(*permit), std::move(*hold), outcome);
  boost::asio::co_spawn(mcp_session_executor(), std::move(task), [](std::exception_ptr e) {
    if (e) rt::report_task_exception("local MCP operation", e);
  });
  co_await outcome->finished.wait();
  if (!outcome->value) co_return Err(std::string(kOperationStopped));
  co_return std::move(*outcome->value);
}

}  // namespace dorv::edge::mcp
