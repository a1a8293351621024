// Helpers of the ACP channel tests: a clock the test moves by hand, and the two test agents
// (tests/peers/acp: the conformance agent on the protocol's SDK and the python fault agent)
// started through the real start path with a record file of what they received.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "dorv/common/json.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/agent_process.hpp"
#include "dorv/edge/acp/clock.hpp"
#include "dorv/edge/acp/requests.hpp"

namespace dorv::edge::acp::testing {

// A clock that stands still until the test advances it; sleepers wake when their time comes.
class ManualAcpClock final : public AcpClock {
 public:
  time_point now() override;
  rt::Task<void> sleep_until(time_point when) override;
  // Moves the time on and wakes the sleeps now due; returns how many it woke (0: the move
  // changed nothing for anyone waiting on this clock).
  std::size_t advance(std::chrono::milliseconds by);
  std::size_t sleepers();  // sleeps waited on right now
  // Whether a sleep until exactly `due` is waited on right now.
  bool has_sleeper_due(time_point due);

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Sleeper {
    time_point due;
    std::shared_ptr<Signal> wake;
  };
  std::mutex mutex_;
  time_point now_ = time_point{} + std::chrono::hours(1);
  std::vector<Sleeper> sleepers_;
};

std::filesystem::path fault_agent_path();
std::filesystem::path conformance_agent_path();

// Ignores SIGPIPE for the test process, as the program does.
void ignore_sigpipe();

// A test agent child with its channel and the record of what it received.
class TestAgent {
 public:
  // The fault agent with `script` actions run at its start (may be null) and, when asked,
  // answering every request.
  static TestAgent fault(Json script = nullptr, bool answer_all = false, ChannelOptions options = {},
                         std::shared_ptr<AgentCallbacks> callbacks = nullptr);
  // The conformance agent with its script.
  static TestAgent conformance(Json script = Json::object(), ChannelOptions options = {},
                               std::shared_ptr<AgentCallbacks> callbacks = nullptr);

  TestAgent(TestAgent&&) = default;
  ~TestAgent();

  AgentConnection& connection() { return agent_->connection; }
  Child& child() { return agent_->child; }
  // Drops the channel's handle (the child is left to the destructor).
  void drop_connection() { agent_->connection = AgentConnection(); }

  // The lines received so far, each with its newline.
  std::vector<std::string> lines();
  // Waits until `count` lines were received (up to 20 s); returns all of them.
  std::vector<std::string> wait_for_lines(std::size_t count);
  // The conformance agent's records, parsed.
  std::vector<Json> records();
  std::vector<Json> wait_for_records(std::size_t count);

 private:
  TestAgent() = default;
  std::unique_ptr<dorv::testing::TempDir> dir_;
  std::filesystem::path record_;
  std::optional<AgentChild> agent_;
};

// A file the conformance agent waits for before it answers a method (its "until_file" rule):
// the test opens the gate once what it looks at is in place.
class AnswerGate {
 public:
  std::string path() const { return (dir_.path() / "open").string(); }
  void open() const;

  // Opens the gate when it goes out of scope: declared after the threads that wait for the
  // answer, it lets them end before they are waited for on a failed step.
  struct OpenOnExit {
    const AnswerGate& gate;
    ~OpenOnExit() { gate.open(); }
  };

 private:
  dorv::testing::TempDir dir_{"acp-gate"};
};

// {"jsonrpc":"2.0","method":"fault/do","params":{"actions": actions}} queued on the channel.
Status fault_do(const AgentConnection& connection, Json actions);

// What a fault agent has received of everything sent on `connection` so far (`lines` reads
// its record): a marker notification is queued behind it all and waited for, since the channel
// writes in order, and the lines before the marker are returned. Nothing when the marker never
// arrived.
std::optional<std::vector<std::string>> lines_before_marker(const AgentConnection& connection,
                                                            const std::function<std::vector<std::string>()>& lines);

// Another write end of the standard output of the running process `pid`, opened through /proc:
// while it is held the output cannot end, whatever becomes of the process and what it started
// (its reaper ends those once it has exited). Invalid when the open failed.
UniqueFd hold_output_of(pid_t pid);

// The processes under /proc whose group is `group`, zombies included.
std::vector<pid_t> group_members(pid_t group);
// Waits (up to 20 s, polling) until no process of `group` is left, zombies included.
bool wait_group_vanished(pid_t group);

// Blocking forms for test bodies.
Result<Json> request(const AgentConnection& connection, const std::string& method, const Json& params);
Result<Json> await_blocking(ResponseWaiter& waiter);
// The outcome, or nothing when there is none within `limit` (the waiter keeps waiting then).
std::optional<Result<Json>> await_within(ResponseWaiter& waiter,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20));
// Waits until the channel's task has ended (up to 20 s; false when it did not).
bool wait_task_finished(const AgentConnection& connection);

// Waits until `done` holds, looking every 2 ms; false when it still does not after `limit`
// (a bound for a test that would otherwise hang, never a verdict's window).
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace dorv::edge::acp::testing
