// For a thread that waits on the network most of the time and does a little work each time it
// wakes (the service link's loop): what it can ask of the scheduler, and when it is worth
// staying awake instead of sleeping.
#pragma once

#include <chrono>

namespace dorv {

// Asks the scheduler to give the calling thread short time slices. A waking thread with a
// short slice gets an early deadline, so on a busy machine it runs at once instead of waiting
// for the running thread's slice to end. Kernels that do not take such requests (before 6.12)
// ignore or refuse it; either way nothing else changes.
void ask_for_short_time_slices();

// Whether a CPU is spare: fewer threads ready to run (the caller included) than online CPUs,
// and a load average over the last minute at least one CPU below their number. Polling instead of sleeping only pays while it takes a CPU nobody else wants;
// on a busy machine the poller burns its share, loses its wake-up advantage and waits behind
// others. The count comes from /proc/loadavg, read again at most every 10 ms.
class SpareCpu {
 public:
  bool now();

 private:
  std::chrono::steady_clock::time_point checked_{};
  bool spare_ = false;
};

}  // namespace dorv
