// The asynchronous runtime shared by the whole program.
//
// - `io()`: one io_context run by a few worker threads, created on first use. Command tasks,
//   link tasks and request handlers are coroutines (asio::awaitable) on it.
// - `blocking_pool()`: a thread pool for file, keychain, child-process and model work.
//   A coroutine moves work there with `co_await run_blocking(fn)`.
// - `spawn(awaitable)`: starts a detached task; an escaping exception is logged, never lost.
// - `block_on(awaitable)`: runs a task on the runtime and waits for it from a thread that is
//   not a runtime worker (the main thread at exit, tests).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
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
