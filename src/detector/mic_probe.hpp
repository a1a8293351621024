// The microphone probe: asks the sound server, once, whether some application is recording
// from a microphone (any source that is not the monitor of an output), and whether one of
// those recordings belongs to someone other than this program's own microphone capture.
//
// Guarantees:
// - Stateless: every call opens its own libpulse main loop and context, makes one connection,
//   two list requests, and releases everything before it returns. Safe from any thread, any
//   number of calls at once.
// - Bounded: the whole call, connection included, finishes within one deadline (2 s by
//   default). The probe sleeps in poll while it waits, so a server that accepts and never
//   answers costs no CPU; past the deadline the answer is "unavailable".
// - Never fails: every problem (no server, refused, failed context, old library, deadline)
//   answers unavailable, and nothing is logged; callers decide what that means.
//
// Our own microphone reaches the server as the ALSA default device, through PipeWire's ALSA
// layer ("PipeWire ALSA [{client}]") or PulseAudio's ALSA plug-in ("ALSA plug-in [{client}]"),
// where {client} is this executable's file name. Streams named either way count for `any`
// but not for `other`, so our recording alone never reads as another application's.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace dorv::app {

// One answer of the probe; std::nullopt in `MicProbeAnswer` stands for unavailable.
struct MicCapture {
  bool any = false;    // some application records from a non-monitor source and names itself
  bool other = false;  // one of those is not our own microphone capture
  bool operator==(const MicCapture&) const = default;
};
using MicProbeAnswer = std::optional<MicCapture>;

inline constexpr std::chrono::milliseconds kMicProbeDeadline{2000};

MicProbeAnswer probe_mic_capture(std::chrono::milliseconds deadline = kMicProbeDeadline);

// The same question asked over one connection that is kept between calls, for a caller that
// asks again and again (the detector's watcher, once a second): connecting costs the server
// and us more than the two lists. The answer and the deadline are the same as above; a kept
// connection that went bad (the server restarted) is replaced within the call. Calls are
// serialised; safe from any thread.
class MicProbeConnection {
 public:
  MicProbeConnection();
  ~MicProbeConnection();
  MicProbeConnection(const MicProbeConnection&) = delete;
  MicProbeConnection& operator=(const MicProbeConnection&) = delete;

  MicProbeAnswer probe(std::chrono::milliseconds deadline = kMicProbeDeadline);

 private:
  struct Connection;
  std::mutex mutex_;
  std::string client_;
  std::unique_ptr<Connection> connection_;
};

// The client name the probe gives the server and matches our own streams by: the running
// executable's file name, or "dorv-desktop" when it cannot be read or is not UTF-8.
std::string mic_probe_client_name();

}  // namespace dorv::app
