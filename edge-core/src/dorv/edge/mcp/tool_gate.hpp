// `ToolGate`: the process-wide gate between ordinary tool work and the protected browser.
//
// Every ordinary tool operation (listing tools or resources, reading a resource, calling a
// configured server's tool, a screenshot) holds the read side for its whole life; an open
// protected-browser session holds the write side, so that no other tool runs while a browser
// form is being filled in. The gate guards nothing but itself.
//
// Guarantees:
// - Readers never wait: `try_read` (and `acquire_tool_gate`) refuse at once while the write
//   side is held or a writer waits for it, so a login that waits for running tools to finish
//   is not starved by new ones.
// - A writer waits (`write`) until every read hold is gone; writers are served in the order
//   they asked. A writer whose wait is cancelled leaves no trace: the gate opens to readers
//   again once no writer holds or waits.
// - Holds are movable and release on destruction, so a hold moved into a task is released
//   exactly when that task lets go of it. A hold must not outlive its gate (the process-wide
//   gate lives until the process ends).
//
// Threads: any; the gate's state is behind a plain mutex held only for bookkeeping.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::edge::mcp {

// The refusal of an ordinary tool operation while the protected browser owns the gate.
inline constexpr std::string_view kToolGateBusy = "a protected browser session is active";

class ToolGate {
 public:
  class ReadHold {
   public:
    ReadHold() = default;
    ReadHold(ReadHold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    ReadHold& operator=(ReadHold&& other) noexcept;
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;
    ~ReadHold() { release(); }
    void release();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class ToolGate;
    explicit ReadHold(ToolGate* gate) : gate_(gate) {}
    ToolGate* gate_ = nullptr;
  };

  class WriteHold {
   public:
    WriteHold() = default;
    WriteHold(WriteHold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    WriteHold& operator=(WriteHold&& other) noexcept;
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;
    ~WriteHold() { release(); }
    void release();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class ToolGate;
    explicit WriteHold(ToolGate* gate) : gate_(gate) {}
    ToolGate* gate_ = nullptr;
  };

  ToolGate() = default;
  ToolGate(const ToolGate&) = delete;
  ToolGate& operator=(const ToolGate&) = delete;

  // A shared hold, or nothing while the write side is held or a writer waits. Never waits.
  std::optional<ReadHold> try_read();
  // The write side, once every read hold is gone and earlier writers are done.
  rt::Task<WriteHold> write();
  // The write side when it is free right now (no reader, no writer holding or waiting).
  std::optional<WriteHold> try_write();

  std::size_t readers() const;
  bool write_held_or_wanted() const;
  // Writers parked in `write`, not yet granted.
  std::size_t writers_waiting() const;

 private:
  struct Waiter;
  void release_read();
  void release_write();
  // With the mutex held: hands the write side to the first waiting writer when the gate is
  // free; answers the waiter to wake (outside the lock), if any.
  std::shared_ptr<Waiter> grant_next_locked();

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

// The one gate of the process, created on first use.
ToolGate& tool_gate();

// A shared hold of `tool_gate()`, or "a protected browser session is active". Never waits.
Result<ToolGate::ReadHold> acquire_tool_gate();

}  // namespace dorv::edge::mcp
