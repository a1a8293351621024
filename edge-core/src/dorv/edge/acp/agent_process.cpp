#include "dorv/edge/acp/agent_process.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "dorv/edge/acp/agent_runtime.hpp"

namespace dorv::edge::acp {

namespace asio = boost::asio;

Result<AgentChild> start_child_with_channel(ChildCommand command, ChannelOptions options,
                                            std::shared_ptr<AgentCallbacks> callbacks) {
  command.stdin_mode = Stdio::Pipe;
  command.stdout_mode = Stdio::Pipe;
  command.new_process_group = true;
  Child child = DORV_TRY(spawn_child(command));
  UniqueFd to_child = std::move(child.stdin_pipe());
  UniqueFd from_child = std::move(child.stdout_pipe());
  AgentConnection connection =
      AgentConnection::open(std::move(to_child), std::move(from_child), options, std::move(callbacks));
  return AgentChild{std::move(child), std::move(connection)};
}

Status start_agent_child(const std::shared_ptr<AgentRuntime>& runtime, ChildCommand command, ChannelOptions options,
                         std::shared_ptr<AgentCallbacks> callbacks) {
  AgentChild started = DORV_TRY(start_child_with_channel(std::move(command), options, std::move(callbacks)));
  const pid_t pid = started.child.pid();
  runtime->connection = std::move(started.connection);
  runtime->process_id = pid;
  runtime->has_process_group = 1;
  runtime->process_group = pid;
  runtime->child.emplace(std::move(started.child));
  // Started here, with the agent, so that no host has to remember it: without it a prompt to an
  // agent that died while its tools hold its output would wait for the turn's whole deadline.
  watch_agent_exit(runtime);
  return {};
}

std::string process_exited_text(const ExitStatus& status) {
  return fmt::format("ACP agent process exited: {}", status.describe());
}

namespace {

// With the child's lock held: records how the process ended, once it has, and has the channel
// close with it the first time, once the channel has taken in what the agent wrote. Looks
// without reaping: the leader stays a zombie until the retirement has sent its group the last
// signal, so that its group id stays ours until then.
void read_exit_locked(AgentRuntime& runtime) {
  if (!runtime.child) return;
  std::optional<ExitStatus> ended = runtime.child->peek_exit();
  if (!ended) return;
  std::string text = process_exited_text(*ended);
  if (runtime.process_end.record(text) && runtime.connection) {
    close_after_pending_output(*runtime.connection.shared(), text);
  }
}

rt::Task<void> exit_watch(std::weak_ptr<AgentRuntime> weak, UniqueFd pidfd) {
  auto executor = co_await asio::this_coro::executor;
  {
    // A pidfd becomes readable when its process has exited (before it is reaped).
    asio::posix::stream_descriptor readiness(executor, pidfd.release());
    boost::system::error_code ignored;
    co_await readiness.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ignored));
  }
  // The exit status may come a moment after the pidfd (the keeper hears it from the child's
  // reaper): look again, more slowly each time, until it is read, holding no reference to the
  // runtime in between. One look alone could find nothing and leave the channel open for as
  // long as a tool holds the agent's output.
  asio::steady_timer pause_timer(executor);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    {
      std::shared_ptr<AgentRuntime> runtime = weak.lock();
      if (!runtime || runtime->process_end.text()) co_return;
      auto guard = co_await runtime->child_lock.lock();
      read_exit_locked(*runtime);
      // Read, or no process left to read it from (handed over or reaped elsewhere).
      if (runtime->process_end.text() || !runtime->child || runtime->child->pid() <= 0) co_return;
    }
    boost::system::error_code cancelled;
    pause_timer.expires_after(pause);
    co_await pause_timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    if (cancelled) co_return;
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

std::optional<std::string> agent_process_end(AgentRuntime& runtime) {
  if (!runtime.process_end.text()) {
    if (auto guard = runtime.child_lock.try_lock()) read_exit_locked(runtime);
  }
  return runtime.process_end.text();
}

void watch_agent_exit(const std::shared_ptr<AgentRuntime>& runtime) {
  if (!runtime->process_id) return;
  // Opened while the child is ours and not yet reaped, so the id cannot name another process.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *runtime->process_id, 0)));
  if (!pidfd) return;
  rt::spawn(exit_watch(runtime, std::move(pidfd)), "acp agent exit watch");
}

}  // namespace dorv::edge::acp
