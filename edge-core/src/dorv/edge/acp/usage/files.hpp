// The token usage of one prompt turn, read from the agent's own session log (Claude Code,
// Codex, Kimi CLI keep one each, in a format of their own).
//
// The reader answers only when the log names that turn without doubt; in every other case it
// answers nothing and the turn is reported without native usage. It is safe against the
// agent's tree: it never follows a symbolic link into or inside it, looks at no more than 8,192
// entries and 500 ms per walk, reads at most 32 MiB of a log and 1 MiB of a Kimi "state.json",
// never blocks on a FIFO, and changes nothing. A log that the agent is still writing settles
// across up to three attempts (25 ms apart).
//
// Blocking: run it on the blocking pool, holding a permit of `native_usage_readers()`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::edge::acp {

enum class NativeAgentKind : std::uint8_t { Claude, Codex, Kimi };

struct NativeUsageSource {
  std::filesystem::path directory;  // the agent's state root
  NativeAgentKind kind = NativeAgentKind::Claude;
};

struct NativeUsageRequest {
  NativeUsageSource source;
  std::string session_id;
  std::filesystem::path cwd;     // the working directory the session was opened with
  std::uint64_t window_start_ms = 0;  // exclusive
  std::uint64_t window_end_ms = 0;    // inclusive
};

// The bounds of one read; tests shorten them.
struct NativeUsageLimits {
  std::size_t walk_entries = 8192;
  std::chrono::milliseconds walk_time{500};
  int attempts = 3;
  std::chrono::milliseconds pause{25};
  std::size_t log_bytes = 33'554'432;
  std::size_t state_bytes = 1'048'576;
  // Waits out `pause` between two attempts: the real sleep (a test puts its own step there).
  std::function<void(std::chrono::milliseconds)> wait_pause = [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
  };
};

// One of the process's reader places; given back when dropped.
class NativeUsagePermit {
 public:
  NativeUsagePermit() = default;
  NativeUsagePermit(NativeUsagePermit&&) noexcept = default;
  NativeUsagePermit& operator=(NativeUsagePermit&&) noexcept = default;
  ~NativeUsagePermit() = default;

 private:
  friend class NativeUsageReaders;
  std::shared_ptr<void> held_;
};

// A fixed number of reader places, taken without waiting.
class NativeUsageReaders {
 public:
  explicit NativeUsageReaders(std::size_t permits);
  // A permit, or nothing when all are taken.
  std::optional<NativeUsagePermit> try_acquire();
  std::size_t available() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process's readers: 4 places.
NativeUsageReaders& native_usage_readers();
inline constexpr std::string_view kNativeUsageCapacityReached = "acp: native usage reader capacity reached";
inline constexpr std::string_view kNoNativeTurnUsage = "acp: no unambiguous native turn usage in the session window";

// {"inputTokens", "outputTokens", "totalTokens", "cachedReadTokens", "cachedWriteTokens"} of
// the one turn in the window, or nothing. The permit is given back when the read ends.
std::optional<Json> read_native_session_usage(const NativeUsageRequest& request, NativeUsagePermit permit,
                                              const NativeUsageLimits& limits = {});

// ---- parts, for tests ----

// An RFC 3339 date-time string with an offset, at or after 1970, as milliseconds.
std::optional<std::uint64_t> timestamp_millis(const Json& value);
// Whether a working directory recorded in a log names the requested one.
bool cwd_matches(const Json* recorded, const std::filesystem::path& requested);
// A regular file (not through a final symbolic link) of at most `limit` bytes, as UTF-8 text.
Result<std::string> read_text_file_capped(const std::filesystem::path& path, std::size_t limit);

}  // namespace dorv::edge::acp
