// For tests: waiting for a state that another thread or process brings about.
//
// The limit only keeps a broken build from hanging: it is far above what a loaded machine
// needs, and a test never passes or fails on how soon the state came.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string_view>
#include <thread>

namespace dorv::testing {

inline constexpr std::chrono::seconds kEventuallyLimit{60};
// For waits whose correct run may itself be long on a loaded machine (a server's start, an
// agent's whole turn, a stalled registry's answer): still only a hang reaches it.
inline constexpr std::chrono::seconds kHangBound{120};

// Polls `condition` every `interval` until it holds (true) or `limit` passes (false). A
// condition that starts programs or reads whole files asks for a longer interval, so that the
// polling itself does not load what it waits for.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = kEventuallyLimit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    if (interval.count() == 0) {
      std::this_thread::yield();  // a state that comes within microseconds, many times over
    } else {
      std::this_thread::sleep_for(interval);
    }
  }
  return true;
}

// Waits for work a test started on another thread (a std::async future) that only a fault keeps
// from ending: at most `limit`, a bound that only catches a hang. The future's destructor would
// wait on, and the program with it, where the failure's reason is lost; so past the bound the
// test program prints what hangs and ends at once with status 1.
template <class Future>
void wait_or_end_program(const Future& future, std::string_view what, std::chrono::milliseconds limit = kEventuallyLimit) {
  if (!future.valid() || future.wait_for(limit) == std::future_status::ready) return;
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s: not done after %lld s; the test program ends here\n", static_cast<int>(what.size()),
               what.data(), static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace dorv::testing
