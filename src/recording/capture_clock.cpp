#include "recording/capture_clock.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace dorv::app {

CaptureClock::CaptureClock(std::optional<TimePoint> origin, std::uint32_t rate, std::int64_t gap, Write write,
                           Silence silence)
    : origin_(origin), rate_(rate), gap_(gap), write_(std::move(write)), silence_(std::move(silence)) {}

std::int64_t CaptureClock::samples_since_origin(TimePoint at) const { return samples_after(*origin_, at); }

std::int64_t CaptureClock::samples_after(TimePoint from, TimePoint at) const {
  return static_cast<std::int64_t>(std::llround(std::chrono::duration<double>(at - from).count() * rate_));
}

Status CaptureClock::deliver(TimePoint captured, std::span<const std::int16_t> samples) {
  if (!holding_) {
    if (!origin_ || samples_since_origin(captured) - written_ <= gap_) {
      written_ += static_cast<std::int64_t>(samples.size());
      return write_(samples);
    }
    holding_ = true;  // a gap, or a late wake-up: the window tells which
  } else if (earliest_ && samples_after(*earliest_, captured) - static_cast<std::int64_t>(held_.size()) > gap_) {
    // Later than the held run can explain: the data stopped inside the window (the output
    // was suspended while a late wake-up was being checked). Taken into the run, this buffer
    // would follow it at once and the gap would be lost; the run ends here instead, and this
    // buffer opens a window of its own, as it does after written data.
    DORV_TRY(settle());
    holding_ = true;
  }
  const auto first = captured - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(held_.size()) / rate_));
  if (!earliest_ || first < *earliest_) earliest_ = first;
  held_.insert(held_.end(), samples.begin(), samples.end());
  if (held_.size() >= rate_ / 2) return settle();
  return {};
}

Status CaptureClock::settle() {
  if (!holding_) return {};
  holding_ = false;
  auto held = std::exchange(held_, {});
  const auto earliest = std::exchange(earliest_, std::nullopt);
  const bool first = !std::exchange(anchored_once_, true);
  if (!earliest) return {};
  if (!origin_) origin_ = *earliest;
  const std::int64_t behind = samples_since_origin(*earliest) - written_;
  std::span<const std::int16_t> samples(held);
  if (behind > 0 && (first || behind > gap_)) {
    written_ += behind;
    DORV_TRY(silence_(behind));
  } else if (behind < 0 && first) {
    // Captured before the origin (by little): those samples are not part of the session.
    samples = samples.subspan(static_cast<std::size_t>(std::min<std::int64_t>(-behind, static_cast<std::int64_t>(samples.size()))));
  }
  written_ += static_cast<std::int64_t>(samples.size());
  return write_(samples);
}

}  // namespace dorv::app
