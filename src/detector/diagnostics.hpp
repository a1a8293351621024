// The detector's diagnostics: while the debug log is on, a thread records every 1.5 s which
// candidate meeting windows exist while a microphone is in use. No window class or title ever
// reaches the file: each candidate is written as "<redacted:N>" with its description's length
// in Unicode scalar values, beside the audio state and fixed texts.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "detector/mic_probe.hpp"
#include "detector/windows.hpp"

namespace dorv::app {

struct DiagnosticsPorts {
  std::function<MicProbeAnswer()> probe_mic = [] { return probe_mic_capture(); };
  std::function<std::vector<ClientWindow>()> list_windows = list_client_windows;
  std::function<void(std::string_view)> log;  // default: detector_debug_log
};

inline constexpr std::chrono::milliseconds kDiagnosticsInterval{1500};

// One diagnostics session: its pass count and whether the "lobby-ax" line was written.
class DetectorDiagnostics {
 public:
  explicit DetectorDiagnostics(DiagnosticsPorts ports);
  // The session's first line.
  void begin();
  // One pass: nothing unless a microphone is captured and a candidate window exists.
  void pass();

 private:
  DiagnosticsPorts ports_;
  unsigned long counted_ = 0;
  bool lobby_ax_written_ = false;
};

// "class | title" when the lower-cased text holds a meeting keyword, else nothing.
std::optional<std::string> candidate_description(const ClientWindow& window);

}  // namespace dorv::app
