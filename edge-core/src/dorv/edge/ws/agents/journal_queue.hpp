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

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "dorv/common/runtime.hpp"

namespace dorv::edge::ws::agents {

using JournalQueue = boost::asio::strand<boost::asio::thread_pool::executor_type>;

// The process's one queue (a strand of the blocking pool).
JournalQueue& journal_queue();

// Operations handed to the queue that have not finished yet. Counted up when an operation is
// handed over and down once it has finished (its change committed), so a caller that reads
// zero knows every operation handed over before that read has finished.
std::atomic<std::size_t>& journal_queue_unfinished();

// True when no operation handed to the queue is waiting or running: a request that arrived
// after every earlier one finished may then read the journal at once without overtaking any.
inline bool journal_queue_idle() { return journal_queue_unfinished().load(std::memory_order_acquire) == 0; }

template <class F>
auto run_on_journal_queue(F fn) -> rt::Task<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  journal_queue_unfinished().fetch_add(1, std::memory_order_acq_rel);
  auto body = [fn = std::move(fn)]() mutable -> rt::Task<R> {
    struct Finished {
      ~Finished() { journal_queue_unfinished().fetch_sub(1, std::memory_order_acq_rel); }
    } finished;
    co_return fn();
  };
  auto detached_from_cancellation = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(journal_queue(), std::move(body), detached_from_cancellation);
}

}  // namespace dorv::edge::ws::agents
