// For tests and benchmarks: a node host where coding agents run. The desktop program starts no
// agent, so the link's agent actions can only be driven end to end with this host: it starts
// the SDK conformance agent (tests/peers/acp/conformance_agent.mjs) as a real child through the
// program's start path, says "initialize" to it, builds the agent's `AgentRuntime` (channel,
// process, configuration, sessions with the node's journal under "<data>/acp-turns", clock and
// management permits) and registers it in the process-wide `AgentRuntimeTable`, so that the real
// link code, the real journal and a real ACP peer run the whole road.
//
// Use:
//   auto host = AgentTestHost::create(::dorv::build_tree::source_dir(), data.path());
//   auto agent = host->start_agent({.id = "coder"});
//   ws_connect(host->link_context(), service.url(), "token");
//   … the service stand-in sends agent actions …
// The host is also the link's `LinkHost`: it refuses every agent-management operation as the
// quiet host does; scripted hosts derive from it and override what they answer.
//
// Guarantees:
// - `start_agent` returns only once the agent answered "initialize" and its runtime is in the
//   table; a failure throws `std::runtime_error` and leaves nothing running or registered.
// - Agents of the same id replace each other (the older one is stopped first).
// - `stop_agent` takes the agent out of the runtime table, closes its channel and kills and reaps
//   its process group before it returns; the destructor does the same without waiting (it may
//   run on a runtime thread). The test's own references to the runtime stay valid.
// - Nothing here is compiled into the program: the header is included by tests only.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/agent_process.hpp"
#include "dorv/edge/acp/agent_runtime.hpp"
#include "dorv/edge/acp/agent_tables.hpp"
#include "dorv/edge/acp/callbacks.hpp"
#include "dorv/edge/acp/requests.hpp"
#include "dorv/edge/journal/open.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/testing/quiet_host.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge::acp::testing {

// The node journal's folder under the data folder (the link's agent handlers open the same).
inline constexpr std::string_view kTestJournalFolder = "acp-turns";

// How one test agent is started and what its runtime records.
struct TestAgentStart {
  std::string id = "coder";
  std::string name;                 // display name; empty: the id
  Json script = Json::object();     // the conformance agent's script (see its header)
  std::optional<std::string> cwd;   // the agent's working folder; none: the host's work folder
  // The command and arguments the configuration records (the listing reads them, a restart
  // would repeat them). Empty: "node" and the agent's own arguments.
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> auth_profile_id;
  PermissionPolicy permission = PermissionPolicy::Deny;
  std::optional<std::uint32_t> parallelism;
  std::uint64_t generation = 1;
  std::size_t management_permits = kManagementCallPermits;
  std::shared_ptr<AcpClock> clock;            // none: the system clock
  std::shared_ptr<AgentCallbacks> callbacks;  // none: every agent request refused
  ChannelOptions channel;
  // Whether the agent retains its conversations' dossiers in the node's journal.
  bool journal = true;
};

class AgentTestHost : public ws::testing::QuietLinkHost, public std::enable_shared_from_this<AgentTestHost> {
 public:
  // `source_dir`: the repository's root (tests pass ::dorv::build_tree::source_dir()); `data_dir`: the link's
  // application data folder (must exist).
  static std::shared_ptr<AgentTestHost> create(std::filesystem::path source_dir, std::filesystem::path data_dir) {
    return std::shared_ptr<AgentTestHost>(new AgentTestHost(std::move(source_dir), std::move(data_dir)));
  }

  // The last reference may be dropped on a runtime thread (a link that ended after the test):
  // nothing here waits. Channels close at once; table entries go and processes are reaped by a
  // task of their own (and a child left at exit dies with the test process).
  ~AgentTestHost() override {
    for (auto& [id, started] : agents_) {
      if (started.runtime->connection) fail_pending_requests(*started.runtime->connection.shared(), kAgentProcessEnded);
      rt::spawn(retire(started.runtime), "test agent retire");
    }
  }

  AgentTestHost(const AgentTestHost&) = delete;
  AgentTestHost& operator=(const AgentTestHost&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& work_dir() const { return work_.path(); }

  // What `ws_connect` is given: this data folder, agents running, this host.
  ws::LinkContext link_context() {
    ws::LinkContext context;
    context.data_dir = data_dir_;
    context.runs_agents = true;
    context.host = shared_from_this();
    return context;
  }

  // The node's journal ("<data>/acp-turns"), opened on first use; the handle the link's agent
  // handlers get from `journal_open` for the same folder.
  journal::JournalHandle journal() {
    std::lock_guard lock(mutex_);
    if (!journal_) {
      auto opened = journal::journal_open(data_dir_ / kTestJournalFolder);
      if (!opened) throw std::runtime_error("open the node journal: " + opened.error());
      journal_ = std::move(*opened);
    }
    return journal_;
  }

  // Starts the agent, registers its runtime and returns it; see the header comment.
  std::shared_ptr<AgentRuntime> start_agent(TestAgentStart start) {
    ::signal(SIGPIPE, SIG_IGN);  // as the program does: a dead agent's pipe must not end the test
    stop_agent(start.id);
    const std::filesystem::path record = work_.path() / fmt::format("record-{}-{}", start.id, ++started_);

    ChildCommand command;
    command.program = "node";
    command.args = {(source_dir_ / "tests/peers/acp/conformance_agent.mjs").string(), "--script",
                    to_compact(start.script), "--record", record.string()};
    command.stderr_mode = Stdio::Inherit;
    auto runtime = std::make_shared<AgentRuntime>(start.id, start.management_permits);
    auto started = start_agent_child(runtime, command, start.channel,
                                     start.callbacks ? start.callbacks : refusing_callbacks());
    if (!started) throw std::runtime_error("start the conformance agent: " + started.error());
    runtime->generation = start.generation;
    runtime->display_name = start.name.empty() ? start.id : start.name;
    runtime->parallelism = start.parallelism;
    if (start.clock) runtime->clock = start.clock;
    runtime->config.command = start.command.empty() ? command.program : start.command;
    runtime->config.args = start.command.empty() && start.args.empty() ? command.args : start.args;
    runtime->config.cwd = start.cwd ? *start.cwd : work_.path().string();
    runtime->config.auth_profile_id = start.auth_profile_id;
    runtime->config.permission = start.permission;
    runtime->launch_settings = LaunchSettings{command.program, command.args, {}};

    auto initialized = say_initialize(runtime->connection);
    if (!initialized) {
      discard(runtime);
      throw std::runtime_error("initialize the conformance agent: " + initialized.error());
    }
    const Json& answer = *initialized;
    const Json* info = json_member(answer, "agentInfo");
    if (info && info->is_object()) {
      const std::string name = info->value("name", "");
      const std::string version = info->value("version", "");
      runtime->agent_info = version.empty() ? name : name + " " + version;
      runtime->sessions.adapter_label = runtime->agent_info;
    }
    const Json* capabilities = json_member(answer, "agentCapabilities");
    runtime->sessions.supports_load = capabilities && capabilities->is_object() &&
                                      capabilities->value("loadSession", false);
    if (capabilities && capabilities->is_object()) {
      if (const Json* prompt = json_member(*capabilities, "promptCapabilities"); prompt && prompt->is_object()) {
        runtime->prompt_capabilities.image = prompt->value("image", false);
        runtime->prompt_capabilities.audio = prompt->value("audio", false);
        runtime->prompt_capabilities.embedded_context = prompt->value("embeddedContext", false);
      }
    }
    // The SDK agent serves session/close (and checks what we send with it).
    runtime->sessions.supports_close = true;
    if (const Json* methods = json_member(answer, "authMethods"); methods && methods->is_array()) {
      for (const auto& method : *methods) {
        if (method.is_object() && method.contains("id") && method["id"].is_string())
          runtime->sessions.auth_methods.push_back(method["id"].get<std::string>());
      }
    }
    if (start.journal) runtime->sessions.journal = journal();
    runtime->sessions.agent_key = start.id;
    runtime->sessions.instance_tag = fmt::format("test-{}-{}-{}", ::getpid(), start.id, started_.load());

    rt::block_on(put_runtime(runtime));
    std::lock_guard lock(mutex_);
    agents_[start.id] = Started{runtime, record};
    return runtime;
  }

  // The running agent started under `id`, or null.
  std::shared_ptr<AgentRuntime> agent(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = agents_.find(id);
    return it == agents_.end() ? nullptr : it->second.runtime;
  }

  // Kills the agent's process group but leaves its runtime in the table (an agent that died
  // under the node). Waits until the process has ended, without reaping it, so that the
  // program's own status query is the first to learn how.
  void kill_process(const std::string& id) {
    auto runtime = agent(id);
    if (!runtime) throw std::runtime_error("no test agent " + id);
    rt::block_on(kill_child(runtime));
  }

  // Takes the agent out of the runtime table and ends its process; false when this host has
  // no agent of that id.
  bool stop_agent(const std::string& id) {
    std::shared_ptr<AgentRuntime> runtime;
    {
      std::lock_guard lock(mutex_);
      auto it = agents_.find(id);
      if (it == agents_.end()) return false;
      runtime = it->second.runtime;
      agents_.erase(it);
    }
    rt::block_on(remove_runtime(runtime));
    discard(runtime);
    return true;
  }

  // Puts a slot with `reason` under `id` (an agent that is stopping or failed); `stop_agent`
  // does not remove slots, `remove_slot` does.
  void put_slot(const std::string& id, std::string reason, std::uint64_t generation = 1) {
    rt::block_on(insert_slot(id, AgentSlot::with_reason(std::move(reason), generation)));
  }
  void put_slot(const std::string& id, AgentSlot slot) { rt::block_on(insert_slot(id, std::move(slot))); }
  void remove_slot(const std::string& id) { rt::block_on(erase_slot(id)); }

  // The messages the agent handled, as its record file lists them (see the agent's header).
  std::vector<Json> records(const std::string& id) const {
    std::filesystem::path path;
    {
      std::lock_guard lock(mutex_);
      auto it = agents_.find(id);
      if (it == agents_.end()) return {};
      path = it->second.record;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<Json> out;
    std::string line;
    std::istringstream lines(all.str());
    while (std::getline(lines, line)) {
      if (auto value = parse_json(line)) out.push_back(std::move(*value));
    }
    return out;
  }
  // The methods of the requests and notifications the agent handled, in order.
  std::vector<std::string> methods(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& record : records(id)) {
      if (record.contains("method") && record.value("kind", "") != "client_answer")
        out.push_back(record["method"].get<std::string>());
    }
    return out;
  }

 protected:
  AgentTestHost(std::filesystem::path source_dir, std::filesystem::path data_dir)
      : source_dir_(std::move(source_dir)), data_dir_(std::move(data_dir)) {}

 private:
  struct Started {
    std::shared_ptr<AgentRuntime> runtime;
    std::filesystem::path record;
  };

  static Result<Json> say_initialize(const AgentConnection& connection) {
    Json params = {{"protocolVersion", 1},
                   {"clientCapabilities",
                    {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
                   {"clientInfo", {{"name", "dorv-edge"}, {"version", "0.0.0"}}}};
    auto waiter = start_request(connection, "initialize", std::move(params));
    if (!waiter) return Err(waiter.error());
    auto wait = [](ResponseWaiter& w) -> rt::Task<Result<Json>> { co_return co_await await_response(w); };
    return rt::block_on(wait(*waiter));
  }

  static rt::Task<void> put_runtime(std::shared_ptr<AgentRuntime> runtime) {
    auto& table = agent_runtime_table();
    auto guard = co_await table.mutex.lock();
    table.entries[runtime->id] = runtime;
  }

  static rt::Task<void> remove_runtime(std::shared_ptr<AgentRuntime> runtime) {
    auto& table = agent_runtime_table();
    auto guard = co_await table.mutex.lock();
    auto it = table.entries.find(runtime->id);
    if (it != table.entries.end() && it->second == runtime) table.entries.erase(it);
  }

  static rt::Task<void> insert_slot(std::string id, AgentSlot slot) {
    auto& table = agent_slot_table();
    std::optional<AgentSlot> old;
    {
      auto guard = co_await table.mutex.lock();
      old = agent_table_insert(table, id, std::move(slot));
    }
  }

  static rt::Task<void> erase_slot(std::string id) {
    auto& table = agent_slot_table();
    std::optional<AgentSlot> old;
    {
      auto guard = co_await table.mutex.lock();
      auto it = table.entries.find(id);
      if (it != table.entries.end()) {
        old = std::move(it->second);
        table.entries.erase(it);
      }
    }
  }

  static rt::Task<void> kill_child(std::shared_ptr<AgentRuntime> runtime) {
    auto guard = co_await runtime->child_lock.lock();
    if (!runtime->child || runtime->child->reaped()) co_return;
    runtime->child->kill(SIGKILL);
    co_await runtime->child->async_wait_exit_unreaped();
  }

  static rt::Task<void> retire(std::shared_ptr<AgentRuntime> runtime) {
    co_await remove_runtime(runtime);
    co_await reap_child(runtime);
  }

  static rt::Task<void> reap_child(std::shared_ptr<AgentRuntime> runtime) {
    auto guard = co_await runtime->child_lock.lock();
    if (runtime->child && !runtime->child->reaped()) (void)runtime->child->kill_and_reap();
  }

  // Closes the channel and ends the process group; the runtime object itself lives on while
  // anyone holds it.
  static void discard(const std::shared_ptr<AgentRuntime>& runtime) {
    if (runtime->connection) fail_pending_requests(*runtime->connection.shared(), kAgentProcessEnded);
    rt::block_on(reap_child(runtime));
  }

  std::filesystem::path source_dir_;
  std::filesystem::path data_dir_;
  dorv::testing::TempDir work_{"dorv-agent-host"};
  mutable std::mutex mutex_;
  std::map<std::string, Started> agents_;
  journal::JournalHandle journal_;
  std::atomic<std::uint64_t> started_{0};
};

}  // namespace dorv::edge::acp::testing
