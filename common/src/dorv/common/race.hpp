// `race(a, b, ...)`: the first of two or more tasks to succeed, the other cancelled, as the awaitable
// operators' `a || b`, but safe on the multi-threaded runtime.
//
// `a || b` starts both tasks on the caller's executor. On the runtime's io_context (several
// threads) Asio 1.81 goes wrong when a task ends while the group is still being started:
// - the group may complete and the awaiting coroutine resume on another thread before the
//   starting thread registers the group's cancellation handler on that coroutine's slot; the
//   late registration then destroys whatever the resumed coroutine has put there since (e.g.
//   the handler of a `run_blocking` in flight), and the state it frees is read as
//   "cancelled": "co_await: Operation canceled" is thrown from the spawn frame on the blocking
//   pool, outside any catch, and ends the process;
// - a task cancelled by the winner from another thread before its first suspension throws the
//   same way out of its own spawn frame.
// `race` runs the two tasks on a strand of the caller's executor: starting the group, the
// tasks, their cancellation and the group's completion take turns, so none of this can meet.
// Both tasks and everything they resume into run on that strand.
//
// The result is the operators' result (a `std::variant` of the two, `std::monostate` for a
// void task). Use `race` wherever `||` would run on an executor with more than one thread;
// on the link's own loop (one thread) the operators are safe as they are.
#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dorv/common/runtime.hpp"

namespace dorv::rt {

namespace detail {
using namespace asio::experimental::awaitable_operators;

// A left fold, as `a || b || c` is written: the operators flatten it into one variant.
template <class... Ts>
using RaceResult = typename decltype((... || std::declval<Task<Ts>>()))::value_type;

template <class... Ts>
Task<RaceResult<Ts...>> race_here(Task<Ts>... tasks) {
  co_return co_await (... || std::move(tasks));
}
}  // namespace detail

template <class... Ts>
  requires(sizeof...(Ts) >= 2)
Task<detail::RaceResult<Ts...>> race(Task<Ts>... tasks) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto raced = run_on(strand, detail::race_here<Ts...>(std::move(tasks)...));
  co_return co_await std::move(raced);
}

}  // namespace dorv::rt
