// The long-wait pool: threads of their own for blocking work that waits seconds or longer (a
// streamed answer, a download, a server start waiting for its turn, a send waiting for room).
//
// Such waits never take the threads of `blocking_pool()` (runtime.hpp), which short blocking
// work needs (files, the keychain, status checks): on a machine with few cores that pool has
// four threads, and four streams would otherwise leave a status command waiting behind them.
#pragma once

#include <dorv/common/runtime.hpp>

namespace dorv::rt {

asio::thread_pool& long_wait_pool();

// `run_blocking` on the long-wait pool (the caller's cancellation is not passed to the work
// either, for the same reason).
template <class F>
auto run_long_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto body = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
  auto detached_from_cancellation = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(long_wait_pool(), std::move(body), detached_from_cancellation);
}

// Thread counts of the two pools, for a test that needs a small machine's pools. Each takes
// effect only before its pool's first use; false when it came too late.
bool set_blocking_pool_threads(unsigned threads);
bool set_long_wait_pool_threads(unsigned threads);

}  // namespace dorv::rt
