// Taking an agent's process group down once its runtime is retired: the detached cleanup task
// (`retire_group_escalate`), the bounded wait for a group to empty, and one inspection of a
// group on the blocking pool.
//
// Guarantees:
// - The task publishes exactly one outcome in the runtime's cleanup cell: retired (group and
//   child confirmed gone) or failed with a text; if it is dropped unfinished, its guard
//   publishes "ACP cleanup task stopped before completion".
// - Stages: close the child's input, wait for it, SIGTERM to the group, wait for the group to
//   empty (inspected every 50 ms), SIGKILL, wait again, reap. Each wait is bounded (3 s by
//   default), so the task ends.
// - The leader stays unreaped until the group has had its last signal: the group id cannot be
//   taken by another process while we may still signal it.
// - The child lock is held for the whole task.
// - Every wait may be awaited from any executor: the races inside run on strands of their own,
//   and an inspection abandoned at its deadline is left to finish on the blocking pool without
//   being cancelled under it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/child_process.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::edge::acp {

struct AgentRuntime;

struct CleanupState {
  enum class Kind { Pending, Retired, Failed } kind = Kind::Pending;
  std::string text;  // when failed

  static CleanupState retired() { return {Kind::Retired, {}}; }
  static CleanupState failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool pending() const { return kind == Kind::Pending; }
  bool operator==(const CleanupState&) const = default;
};

inline constexpr std::string_view kCleanupTaskDisappeared = "ACP process cleanup task disappeared";
inline constexpr std::string_view kCleanupTaskStopped = "ACP cleanup task stopped before completion";
inline constexpr std::string_view kInspectionTimedOut = "ACP cleanup group inspection timed out";

// A single-value broadcast cell with change notification: every change wakes every waiter.
class CleanupCell : public std::enable_shared_from_this<CleanupCell> {
 public:
  // A sending end; the cell knows when the last one is gone.
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<CleanupCell> cell);
    Sender(Sender&& other) noexcept : cell_(std::move(other.cell_)) {}
    Sender& operator=(Sender&&) = delete;
    ~Sender();
    void publish(CleanupState state) const;
    const std::shared_ptr<CleanupCell>& cell() const { return cell_; }

   private:
    std::shared_ptr<CleanupCell> cell_;
  };

  static std::shared_ptr<CleanupCell> create() { return std::shared_ptr<CleanupCell>(new CleanupCell()); }
  Sender sender() { return Sender(shared_from_this()); }

  CleanupState current();
  // How many times an outcome was published.
  std::uint64_t version();
  // The first outcome that is not pending; failed with "ACP process cleanup task disappeared"
  // once every sending end is gone while it is still pending.
  // A wait that ends otherwise (a race it lost) leaves nothing behind.
  rt::Task<CleanupState> wait_outcome();
  // Waits in `wait_outcome` right now.
  std::size_t waiting();

 private:
  CleanupCell() = default;
  void publish(CleanupState state);
  void sender_gone();
  std::mutex mutex_;
  CleanupState value_;
  std::uint64_t version_ = 0;
  std::size_t senders_ = 0;
  std::shared_ptr<rt::AsyncEvent> changed_ = std::make_shared<rt::AsyncEvent>();  // set and replaced by each change
};

// How long the cleanup waits; a test shortens them.
struct CleanupTimings {
  std::chrono::milliseconds stage_limit{3000};
  std::chrono::milliseconds group_poll{50};
};

// Whether `group` still has a live member: `kill_process_group_scan` on the blocking pool,
// abandoned at `deadline` ("ACP cleanup group inspection timed out").
rt::Task<Result<bool>> inspect_group_once(pid_t group, std::chrono::steady_clock::time_point deadline);

// Waits at most `timings.stage_limit` for the group to lose its last live member; true when
// confirmed. Looks at the child's exit without reaping it.
rt::Task<Result<bool>> wait_group_empty(Child* child, pid_t group, CleanupTimings timings);

// The cleanup task of one retired runtime. Start it with `start_group_cleanup`.
rt::Task<void> retire_group_escalate(std::shared_ptr<AgentRuntime> runtime, std::string agent_id,
                                     CleanupCell::Sender outcome);

// Starts `retire_group_escalate` detached, on a strand of its own.
void start_group_cleanup(std::shared_ptr<AgentRuntime> runtime, std::string agent_id, CleanupCell::Sender outcome);

}  // namespace dorv::edge::acp
