// The asynchronous runtime shared by the whole program.
//
// - `io()`: one io_context run by a few worker threads, created on first use. Command tasks,
//   link tasks and request handlers are coroutines (asio::awaitable) on it.
// - `blocking_pool()`: a thread pool for file, keychain, child-process and model work.
//   A coroutine moves work there with `co_await run_blocking(fn)`.
// - `spawn(awaitable)`: starts a detached task; an escaping exception is logged, never lost.
// - `block_on(awaitable)`: runs a task on the runtime and waits for it from a thread that is
//   not a runtime worker (the main thread at exit, tests).
// - `run_on(executor, awaitable)`: runs a task on another executor (a strand, the runtime) and
//   waits for it, passing the caller's cancellation on. Use it for every such wait instead of
//   `co_await co_spawn(executor, task, use_awaitable)`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace dorv::rt {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

asio::io_context& io();
asio::thread_pool& blocking_pool();

// Logs an exception that escaped a detached task (`what` names the task).
void report_task_exception(std::string_view what, std::exception_ptr error);

// Runs `fn()` on the blocking pool and resumes the calling coroutine on its own executor
// with the result; an exception thrown by `fn` is rethrown in the caller.
//
// g++ 12 can destroy a class temporary that is an argument inside a co_await expression twice
// (a double free once the object owns memory). So a callable with captures is named first and
// moved in: `auto work = [path] {...}; co_await run_blocking(std::move(work));`, never written
// as a temporary inside the co_await. This function follows the same rule itself.
//
// The work cannot be interrupted, so the caller's cancellation is not passed to it: a
// cancellation reaching the spawned work while it runs on its pool thread makes Asio throw
// from the spawn frame there, outside any catch, which ends the process. A caller cancelled
// meanwhile resumes with the result and sees operation_aborted at its next co_await.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto body = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
  auto detached_from_cancellation = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(blocking_pool(), std::move(body), detached_from_cancellation);
}

// Runs `task` on `executor` and waits for its result (or exception).
//
// The caller's cancellation reaches the task through a signal that both sides own. Asio 1.81's
// own forwarding (`co_await co_spawn(executor, task, use_awaitable)`) posts the cancellation to
// the task's executor pointing at a signal kept in the caller's cancellation slot; when the task
// ends meanwhile, the resumed caller reuses its slot (its next co_await) or ends, the signal is
// freed, and the posted emit writes to freed memory: a crash when one side of a race waits on
// another executor and the race is decided by the other side.
template <class T, class Executor>
Task<T> run_on(Executor executor, Task<T> task) {
  auto forward = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state_t{};
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([forward, executor](asio::cancellation_type type) {
      asio::dispatch(executor, [forward, type] { forward->emit(type); });
    });
  }
  struct Unhook {
    asio::cancellation_slot slot;
    ~Unhook() {
      if (slot.is_connected()) slot.clear();
    }
  } unhook{caller};
  auto bound = asio::bind_cancellation_slot(forward->slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(executor, std::move(task), bound);
}

// Starts `task` detached on the runtime.
template <class T>
void spawn(Task<T> task, std::string_view what = "task") {
  asio::co_spawn(io(), std::move(task), [what = std::string(what)](std::exception_ptr e, auto&&...) {
    if (e) report_task_exception(what, e);
  });
}
inline void spawn(Task<void> task, std::string_view what = "task") {
  asio::co_spawn(io(), std::move(task), [what = std::string(what)](std::exception_ptr e) {
    if (e) report_task_exception(what, e);
  });
}

// Runs `task` on the runtime and waits for its result. Never call it from a runtime worker.
template <class T>
T block_on(Task<T> task) {
  return asio::co_spawn(io(), std::move(task), asio::use_future).get();
}

}  // namespace dorv::rt
