// `ObservedTransport`: one MCP server child's standard input and output, carrying one JSON-RPC
// message per line, and the child's end when the session is over.
//
// Receiving (`receive`):
// - a line ends at a line feed; a carriage return before it and a UTF-8 byte order mark at
//   its start are removed; a last line without a line feed still counts at end of input;
// - text that is not JSON (or is nested deeper than `ws::kMaxFrameDepth`) is skipped;
// - unknown notifications are skipped; any other malformed message is answered with -32600
//   "Invalid request" and reading goes on;
// - end of input, a read error, a line longer than `kMaxLineBytes`, or an answer that cannot
//   be written end the stream.
// Sending (`send`) writes one compact line under the writer's lock, so lines never interleave;
// a line that fits the pipe is written before `send` first suspends.
// Closing (`close`, once, by the session when it ends) closes the child's input, gives the
// child `exit_grace` to exit, then kills its process group, and always reaps it. After the
// leader is reaped, helpers it left in its group are killed too. `child_exited` is set only
// when the child's end was confirmed.
//
// Without a child (a test over a socket pair) close only closes the writer and sets the flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/mcp/session_executor.hpp"

namespace dorv::edge::mcp {

inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kChildExitGrace{3000};

// What the set of servers and anyone stopping them need to know about one child while it
// runs: the group to kill when a stop cannot wait any longer (0 once the child is reaped and
// its group emptied) and whether its end was confirmed.
struct ChildWatch {
  std::atomic<pid_t> group{0};
  std::atomic<bool> exited{false};
  std::atomic<bool> killed{false};  // the child had to be killed after its grace
  // Removed (with what still uses it) once the child ended; set before the transport starts.
  std::optional<std::filesystem::path> scratch_folder;

  // SIGKILL to the child's group while it still has one.
  void kill_group_now();
};

class ObservedTransport {
 public:
  // `from_child`: the child's standard output; `to_child`: its standard input.
  ObservedTransport(UniqueFd from_child, UniqueFd to_child, std::optional<Child> child,
                    std::shared_ptr<ChildWatch> watch, std::chrono::milliseconds exit_grace = kChildExitGrace);
  ~ObservedTransport();
  ObservedTransport(const ObservedTransport&) = delete;
  ObservedTransport& operator=(const ObservedTransport&) = delete;

  // The next message, or nullopt at the end of the stream.
  rt::Task<std::optional<Json>> receive();
  // Writes one message; fails once the writer is gone (closed) or the write fails.
  rt::Task<Status> send(Json message);
  rt::Task<void> close();

  // The first step of a send, taken without suspending: the line (ended by its line feed) is
  // written whole when the writer is free and the pipe takes it. Otherwise `finish_line` writes
  // it (or its rest, when part went out: the writer's lock stays held until then).
  struct LineStart {
    enum class Outcome { Written, Closed, MustWait } outcome = Outcome::MustWait;
    std::optional<rt::AsyncMutex::Guard> guard;  // held while part of the line is out
    std::size_t written = 0;
  };
  LineStart start_line(const std::string& line);
  // False when the writer is gone or failed.
  rt::Task<bool> finish_line(std::string line, LineStart start);

 private:
  rt::Task<bool> write_line(std::string line);  // false when the writer is gone or failed

  boost::asio::posix::stream_descriptor reader_;
  std::string buffer_;
  bool input_ended_ = false;
  rt::AsyncMutex writer_lock_;
  std::optional<boost::asio::posix::stream_descriptor> writer_;  // guarded by writer_lock_
  std::optional<Child> child_;
  std::shared_ptr<ChildWatch> watch_;
  std::chrono::milliseconds exit_grace_;
};

}  // namespace dorv::edge::mcp
