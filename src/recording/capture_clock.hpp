// Keeps one capture file on the session's clock: sample n of the file stands for n / rate
// seconds after the session's origin, whenever the capture's data come.
//
// Each buffer comes with the time its first sample was captured at the latest: the moment
// it reached this process less what this side still holds behind it. Data only ever reach
// us late (a thread woken late makes them look younger), never early, so the earliest time
// any buffer puts a run of continuous samples at is the best estimate of that run's start.
//
// The file is therefore anchored over a window, not on one buffer: the first half second is
// held, the run's start is the earliest estimate over it, and the held samples are written
// after that much silence. A buffer that comes later than the file's position can explain
// (more than `gap` samples: the output was suspended, the device dropped audio or stalled)
// opens a new window the same way, so the gap is padded where it occurred. So does a buffer
// that comes later than the held run can explain: the run ends where its data stopped.
//
// The sound server's own latency figure is not used: it comes from an interpolated clock
// that starts from a reading taken before the stream delivered anything, so after a start or
// a resume it overstates the latency by the whole start-up time (measured 270-480 ms on an
// idle machine) and bends back to the true figure over the next second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "dorv/common/result.hpp"

namespace dorv::app {

class CaptureClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // `write` appends samples to the file, `silence` appends that many zero samples.
  using Write = std::function<Status(std::span<const std::int16_t>)>;
  using Silence = std::function<Status(std::int64_t)>;

  // Without an origin the first window's start becomes it.
  CaptureClock(std::optional<TimePoint> origin, std::uint32_t rate, std::int64_t gap, Write write, Silence silence);

  // One buffer whose first sample was captured at `captured` at the latest.
  Status deliver(TimePoint captured, std::span<const std::int16_t> samples);
  // Writes what is held (at a stop, or when the stream ends).
  Status settle();

  // Samples in the file so far, silence included; held samples are not counted.
  std::int64_t written() const { return written_; }
  std::size_t held() const { return held_.size(); }

 private:
  std::int64_t samples_since_origin(TimePoint at) const;
  std::int64_t samples_after(TimePoint from, TimePoint at) const;

  std::optional<TimePoint> origin_;
  std::uint32_t rate_;
  std::int64_t gap_;
  Write write_;
  Silence silence_;
  bool holding_ = true;
  bool anchored_once_ = false;
  std::vector<std::int16_t> held_;
  std::optional<TimePoint> earliest_;  // of the first held sample
  std::int64_t written_ = 0;
};

}  // namespace dorv::app
