// Helpers of the ACP channel tests: a clock the test moves by hand, and the two test agents
// (tests/peers/acp: the conformance agent on the protocol's SDK and the python fault agent)
// started through the real start path with a record file of what they received.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/testing/manual_clock.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/agent_process.hpp"
#include "dorv/edge/acp/clock.hpp"
#include "dorv/edge/acp/requests.hpp"

namespace dorv::edge::acp::testing {

// The bound of every wait below: it only ends a test that would otherwise hang. A loaded
// machine can take tens of seconds over what a quiet one does in one (an agent's node start, a
// large line through a busy pipe), so it is far above that and never decides a correct run.
using ::dorv::testing::kHangBound;

// The clock the tests stand still and move by hand.
using ManualAcpClock = ::dorv::testing::ManualClock;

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
  // Waits until `count` lines were received (up to `kHangBound`); returns all of them.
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
// Waits (polling, up to `kHangBound`) until no process of `group` is left, zombies included.
bool wait_group_vanished(pid_t group);

// Blocking forms for test bodies.
Result<Json> request(const AgentConnection& connection, const std::string& method, const Json& params);
Result<Json> await_blocking(ResponseWaiter& waiter);
// The outcome, or nothing when there is none within `limit` (the waiter keeps waiting then).
std::optional<Result<Json>> await_within(ResponseWaiter& waiter,
                                         std::chrono::milliseconds limit = kHangBound);
// Waits until the channel's task has ended (up to `kHangBound`; false when it did not).
bool wait_task_finished(const AgentConnection& connection);

// Waits until `done` holds, looking every 2 ms; false when it still does not after `limit`
// (a bound for a test that would otherwise hang, never a verdict's window).
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = kHangBound);

// The future's value, or nothing when it is still not ready after `limit` (a bound for a test
// that would otherwise hang, never a verdict's window).
template <class T>
std::optional<T> result_within(std::future<T>& future, std::chrono::seconds limit = kHangBound) {
  if (!future.valid() || future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Ends, however a test ends, the work it started on other threads that only the test can let
// finish (a wait on a clock it moves by hand, on a stop it sets): until every future it watches
// is ready or taken, `end_it` is called again (move the clock past every limit, set the stop)
// and the futures looked at anew. Declared after the futures and what they use, it runs before
// their destructors would block, so a failed assertion reports and the program goes on.
template <class T>
class FinishOnExit {
 public:
  FinishOnExit(std::function<void()> end_it, std::vector<std::future<T>*> futures)
      : end_it_(std::move(end_it)), futures_(std::move(futures)) {}
  // Every future the list holds when the scope ends.
  FinishOnExit(std::function<void()> end_it, std::vector<std::future<T>>& list)
      : end_it_(std::move(end_it)), list_(&list) {}
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;
  ~FinishOnExit() {
    if (list_) {
      for (auto& future : *list_) futures_.push_back(&future);
    }
    for (auto* future : futures_) {
      while (future->valid() && future->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        end_it_();
        future->wait_for(std::chrono::milliseconds(5));
      }
    }
  }

 private:
  std::function<void()> end_it_;
  std::vector<std::future<T>*> futures_;
  std::vector<std::future<T>>* list_ = nullptr;
};

// An `end_it` for FinishOnExit: moves `clock` an hour on, past every limit of the agent runtime.
inline std::function<void()> pass_every_limit(const std::shared_ptr<ManualAcpClock>& clock) {
  return [clock] { clock->advance(std::chrono::hours(1)); };
}

}  // namespace dorv::edge::acp::testing
