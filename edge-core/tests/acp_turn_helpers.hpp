// Drivers of the prompt-turn tests: an agent runtime around a real test agent (the SDK
// conformance agent or the python fault agent) whose child leads its own group and whose
// session updates reach the turn, a journal on disk with an admitted entry, and what the link's
// request handler does for a turn (control record, running-turn table, the task) with a handle
// to cancel the task at any wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "acp_test_helpers.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/agent_runtime.hpp"
#include "dorv/edge/acp/turn/prompt_turn.hpp"
#include "dorv/edge/acp/turn/session_updates.hpp"
#include "dorv/edge/journal/journal.hpp"

namespace dorv::edge::acp::testing {

extern const Json kInitializeParams;

struct AgentUnderTest {
  std::shared_ptr<AgentRuntime> runtime;
  std::shared_ptr<ManualAcpClock> clock;
  std::filesystem::path record;  // what the agent received (conformance: its records; fault: raw lines)
  pid_t group = 0;

  std::vector<Json> records() const;  // the conformance agent's records
  std::vector<Json> requests(const std::string& method) const;
  std::vector<std::string> lines() const;  // the fault agent's raw lines
};

// The SDK agent with `script`, initialized; the runtime has the id `agent_id`, generation 7, a
// manual clock, and is listed in the runtime table when `listed`.
AgentUnderTest sdk_agent_runtime(const std::string& agent_id, Json script, const std::filesystem::path& dir,
                                 bool listed = false);
// The fault agent with `start_actions` (run before it reads), answering every other request.
AgentUnderTest fault_agent_runtime(const std::string& agent_id, Json start_actions, const std::filesystem::path& dir,
                                   bool listed = false);

// A journal on disk under `root` for the runtime, with the runtime's journal and agent key set.
journal::JournalHandle open_turn_journal(const std::filesystem::path& root);
// Admits a turn directly: an open entry of `conversation` (agent key "agent").
std::string admit_entry(journal::Journal& journal, const std::string& conversation, std::uint64_t n);
// The entry of `result_id` as the file holds it now (null when absent).
Json stored_entry(const std::filesystem::path& root, const std::string& result_id);

// Collects what reaches a turn's sink.
struct SinkLog {
  std::mutex mutex;
  std::vector<Json> updates;
  std::vector<Json> snapshot();
  std::string text();  // the agent_message_chunk texts joined
};

// One turn started the way the link's request handler starts it.
struct RunningTurn {
  std::shared_ptr<TurnControl> control;
  std::string result_id;
  std::shared_ptr<SinkLog> sink;
  std::future<TurnResult> result;
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  std::shared_ptr<boost::asio::cancellation_signal> signal;

  RunningTurn(std::shared_ptr<TurnControl> control, std::string result_id, std::shared_ptr<SinkLog> sink,
              std::future<TurnResult> result, boost::asio::strand<boost::asio::io_context::executor_type> strand,
              std::shared_ptr<boost::asio::cancellation_signal> signal);
  RunningTurn(RunningTurn&&) = default;
  RunningTurn& operator=(RunningTurn&&) = delete;
  // A turn still running when its test stops early is cancelled and waited for (up to 20 s),
  // so that it does not go on using what the test lent it.
  ~RunningTurn();

  // Cancels the task at the wait it is in (terminal cancellation, on the task's strand).
  void abort();
  // The result, failing the test when it takes more than 20 s.
  TurnResult wait();
};

struct TurnStart {
  std::string conversation = "conv-1";
  bool one_off = false;
  std::optional<Json> continuation;
  std::vector<ContentBlock> prompt = {text_block("hello")};
  std::uint64_t entry = 1;          // the turn id is "t{entry}"
  journal::JournalHandle journal;   // the runtime's when empty
  // Put the entry into the journal directly instead of through admission (for a turn whose
  // conversation state admission would refuse, to test the turn's own checks).
  bool direct_entry = false;
};

RunningTurn start_turn(const std::shared_ptr<AgentRuntime>& runtime, TurnStart start);

// Opens a named conversation explicitly (as the link's session-open does).
Status open_conversation(const std::shared_ptr<AgentRuntime>& runtime, const std::string& conversation);

}  // namespace dorv::edge::acp::testing
