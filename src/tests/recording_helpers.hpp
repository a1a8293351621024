// Test doubles and peers for recording sessions:
// - `PrivatePulse`: a PulseAudio server of the test's own on a private socket, with one null
//   sink "dorv_null" as default (its monitor is the "system audio"); it sets PULSE_SERVER for
//   the test process while it lives. Tests whose result depends on stream state use it instead
//   of the session's shared server.
// - `ScriptedMic`: a microphone capture that behaves like the real thread through the same
//   channels: it writes a real 16 kHz WAV in real time, reports ready when told (or an error,
//   or closes), and answers the stop with a duration, an error, a dropped reply, or not at all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/wav.hpp"
#include "recording/mic_capture.hpp"

namespace dorv::test {

class PrivatePulse {
 public:
  PrivatePulse();
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool ok() const { return ok_; }
  const std::string& server() const { return server_; }  // "unix:/…/native"
  // Plays `seconds` of a sine of `hz` at `amplitude` (0..1) into dorv_null, in the background.
  void play_tone(double hz, double seconds, double amplitude, const std::string& sink = "dorv_null");
  // Adds a feedable microphone: the null sink "dorv_mic_feed", whose monitor is remapped to the
  // default source "dorv_mic", and the silent source "dorv_silence".
  bool add_mic_feed();
  // Unloads the null sink (and so its monitor) while streams use it.
  bool unload_sink();
  // pactl on this server.
  bool pactl(std::vector<std::string> args);
  // Plays `samples` (16 kHz mono) into `sink` in the background, at low latency.
  void play(const std::vector<std::int16_t>& samples, const std::string& sink);
  // Waits (at most `limit`) until `sink` has a player's stream: a player is a process of its
  // own and may take seconds to connect on a loaded machine, and a null sink with no stream
  // that asks for low latency renders (and feeds its monitor) in blocks of up to 2 s.
  bool wait_until_playing(const std::string& sink, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Ends the server at once (SIGKILL), as a crashed sound server would.
  void kill_server();

 private:
  dorv::testing::TempDir dir_{"dorv-pulse"};
  std::string server_;
  std::optional<dorv::testing::ScopedEnv> env_;
  std::optional<Child> server_process_;
  std::vector<Child> players_;
  bool ok_ = false;
};

// A one-time gate a test opens.
class Gate {
 public:
  void open();
  void wait();
  bool is_open();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct ScriptedMic {
  enum class Ready { Now, WhenOpened, Error, Close };
  enum class Stop { Duration, Error, DropReply, NotListening };

  Ready ready = Ready::Now;
  std::string ready_error = "open mic wav: scripted failure";
  Stop stop = Stop::Duration;
  std::string stop_error = "wav finalize: scripted failure";
  Gate ready_gate;  // for Ready::WhenOpened
  std::optional<Gate> reply_gate;  // when set, the reply waits for it
  bool create_file_on_error = true;  // the real thread leaves the file it created

  std::atomic<int> starts{0};
  std::atomic<bool> stop_seen{false};

  // A starter for `RecorderDeps::start_mic` (keeps this object alive in its threads).
  static app::MicStarter starter(std::shared_ptr<ScriptedMic> mic);
};

// Runs the queued main-loop work (events, idle reset) of the default main context.
void pump_main_context();

// A test that sets what a process keeps once for its whole life (the upload queue and journal
// loaded by the real stop or by setup, the tray icon, the session bus that libnotify holds)
// runs alone in a child process of this program: the test `suite`.DISABLED_`test`, with our
// environment less GoogleTest's own settings (a sharded run would leave it out of its shard).
// Answers whether it ran and passed; its output is ours.
bool passes_in_own_process(const std::string& suite, const std::string& test);

// ALSA reads its configuration once per process and keeps it: while this lives, ALSA reads the
// configuration in `config_home`/alsa/asoundrc (XDG_CONFIG_HOME) anew, whatever an earlier test
// of the process had it read; at its end the variable is put back and the configuration
// dropped again, so the next user reads its own. No ALSA handle may be open across either end.
class ScopedAlsaConfiguration {
 public:
  explicit ScopedAlsaConfiguration(const std::filesystem::path& config_home);
  ~ScopedAlsaConfiguration();
  ScopedAlsaConfiguration(const ScopedAlsaConfiguration&) = delete;
  ScopedAlsaConfiguration& operator=(const ScopedAlsaConfiguration&) = delete;

 private:
  std::optional<dorv::testing::ScopedEnv> config_home_;  // ended before the second drop
};

// ---- what a capture has written so far ----
//
// A capture writes its file through a small buffer (wav::kBufferBytes), so what is on disk lags
// what it has taken by less than that buffer; a test that needs some audio recorded before its
// next step waits for it here instead of for a time.

inline constexpr std::size_t kCaptureBufferSamples = wav::kBufferBytes / 2;

// The whole samples a capture file holds after its 44-byte header, whatever the header says.
std::vector<std::int16_t> samples_on_disk(const std::filesystem::path& path);
// How many whole samples the file holds after its header (0 when it does not exist).
std::size_t sample_count_on_disk(const std::filesystem::path& path);
// Waits (at most a minute) until the file holds at least `count` samples after its header.
bool wait_for_samples_on_disk(const std::filesystem::path& path, std::size_t count);

// Goertzel: the amplitude of `hz` in `count` samples (16 kHz) from `from`.
double tone_level(const std::vector<std::int16_t>& s, std::size_t from, std::size_t count, double hz);
// The loudest level of `hz` over windows of `window` samples, half a window apart, from `from` on.
double best_level(const std::vector<std::int16_t>& s, double hz, std::size_t from = 0, std::size_t window = 8000);

// Waits (at most a minute) until the capture file holds `window` samples of `hz` on disk (one
// window, on the half-window grid `best_level` uses, above a fifth of the full scale). The
// test's null sinks render up to 2 s ahead while only a player streams, and their monitors give
// nothing new until that much has passed (measured: a sink's latency 1.6 s falling at 1 s a
// second, the first system data 0.8-1.4 s after a session's start), so a fixed wait after the
// start may leave next to none of a tone in the file.
bool wait_for_tone_on_disk(const std::filesystem::path& path, double hz, std::size_t window = 1600);

}  // namespace dorv::test
