// The queue of the agent journal's work: every journal operation of the link's agent actions
// (open, turn state, acknowledgement, admission) runs here, one at a time, on a thread of the
// blocking pool.
//
// The journal's own mutex serialises its operations anyway, and one of them may take long (a
// first open loads up to 40 MiB; a change writes the snapshot with fsync). Without this queue a
// burst of journal requests parks one pool thread each on that mutex and starves every other
// blocking task; with it, the burst waits here holding no thread, takes at most one pool thread
// at a time, and the other actions keep answering.
//
// `run_on_journal_queue(fn)` behaves like `rt::run_blocking(fn)` (result or rethrown exception,
// cancellation not passed on), with the same rule against temporaries inside co_await.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

#include "dorv/common/runtime.hpp"

namespace dorv::edge::ws::agents {

using JournalQueue = boost::asio::strand<boost::asio::thread_pool::executor_type>;

// The process's one queue (a strand of the blocking pool).
JournalQueue& journal_queue();

template <class F>
auto run_on_journal_queue(F fn) -> rt::Task<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  auto body = [fn = std::move(fn)]() mutable -> rt::Task<R> { co_return fn(); };
  auto detached_from_cancellation = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(journal_queue(), std::move(body), detached_from_cancellation);
}

}  // namespace dorv::edge::ws::agents
