// For tests: waiting for a state that another thread or process brings about.
//
// The limit only keeps a broken build from hanging: it is far above what a loaded machine
// needs, and a test never passes or fails on how soon the state came.
#pragma once

#include <chrono>
#include <thread>

namespace dorv::testing {

inline constexpr std::chrono::seconds kEventuallyLimit{60};

// Polls `condition` every `interval` until it holds (true) or `limit` passes (false). A
// condition that starts programs or reads whole files asks for a longer interval, so that the
// polling itself does not load what it waits for.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = kEventuallyLimit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace dorv::testing
