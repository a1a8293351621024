// The Codex status probe: the Codex application server spoken to over the ACP channel (the one
// place that opens an `AgentConnection` outside the agents), with its output capped at 64 KiB
// and each write limited to 2 seconds.
#include "dorv/edge/acp/channel.hpp"
#include "dorv/edge/acp/probe_child.hpp"
#include "dorv/edge/acp/profile/codex.hpp"
#include "dorv/edge/acp/requests.hpp"
#include "dorv/edge/journal/wall_clock.hpp"

namespace dorv::edge::acp {

namespace {

// The clientInfo object sent as the params of "initialize".
Json initialize_params() {
  Json client = Json::object();
  client["name"] = "dorv_edge";
  client["title"] = "Dorv Edge";
  client["version"] = "0.26.0";
  Json params = Json::object();
  params["clientInfo"] = std::move(client);
  return params;
}

// Sent as a notification after the initialize response, with no id, so it gets no reply.
constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"initialized","params":{}})";

// If the request cannot be started, its error is returned at once without waiting for a response.
rt::Task<Result<Json>> ask(const AgentConnection& connection, std::string_view method, Json params) {
  auto waiter = start_request(connection, method, std::move(params));
  if (!waiter) co_return Err(std::move(waiter).error());
  co_return co_await await_response(*waiter);
}

rt::Task<ProfileStatus> codex_dialogue(const AgentConnection& connection, const std::shared_ptr<AcpClock>& clock) {
  // The 8-second rate-limits budget is counted from here, so the initialize and account/read round
  // trips use part of it.
  const auto start = clock->now();
  Json init_params = initialize_params();
  auto initialized = co_await ask(connection, "initialize", std::move(init_params));
  // A failed initialize, or one whose result is not an object, gives unknown before anything else
  // is sent.
  if (!initialized || !initialized->is_object()) co_return ProfileStatus::unknown();
  if (connection.is_closed()) co_return ProfileStatus::unknown();
  if (!connection_send(connection, std::string(kInitialized))) co_return ProfileStatus::unknown();

  Json account_params = Json::object();
  // Asks for the account as it stands, without refreshing its token.
  account_params["refreshToken"] = false;
  auto account = co_await ask(connection, "account/read", std::move(account_params));
  if (!account) co_return ProfileStatus::unknown();
  ProfileStatus status = read_codex_account(*account);

  // Usage for every subscription account, whatever the judgement of its other members.
  const Json* type = nullptr;
  if (const Json* a = json_member(*account, "account"); a && a->is_object()) type = json_member(*a, "type");
  // Rate limits are asked for only for a "chatgpt" account, read straight from the raw result, so
  // even an account that read_codex_account judged unknown gets its usage. Any other account
  // returns its status as it is.
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "chatgpt") co_return status;
  const auto elapsed = clock->now() - start;
  // For example, if 3 s have passed, the request gets 5000 ms. If the whole budget is spent, no
  // request is sent.
  if (elapsed > kCodexRateLimitsBudget) co_return status;
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(kCodexRateLimitsBudget - elapsed);
  const AgentRequestTarget target{connection, nullptr, clock};
  const std::string method = "account/rateLimits/read";
  Json params = Json::object();
  params["excludeResetCreditDetails"] = true;
  auto limits = co_await request_with_timeout(target, method, params, remaining);
  if (limits) {
    // A timeout, an error or an unreadable result leaves the status without usage but does not
    // change its judgement.
    if (auto snapshot = read_codex_rate_limits(*limits, journal::unix_time_ms())) status.usage = std::move(snapshot);
  }
  co_return status;
}

}  // namespace

rt::Task<ProfileStatus> codex_status_probe(ChildCommand command, CodexProbeOptions options) {
  // Without an injected clock, the system clock measures the budget.
  auto clock = options.clock ? options.clock : system_acp_clock();
  auto spawned = spawn_probe_child(std::move(command));
  if (!spawned) co_return ProfileStatus::unknown();
  ProbeChild probe = std::move(*spawned);
  // The channel needs both pipes, so a child without them gives unknown.
  if (!probe.child().stdin_pipe() || !probe.child().stdout_pipe()) co_return ProfileStatus::unknown();

  // Declared after the child, so an abandoned probe lets go of the channel before the child.
  AgentConnection connection = AgentConnection::open(
      std::move(probe.child().stdin_pipe()), std::move(probe.child().stdout_pipe()),
      ChannelOptions{.write_limit = kCodexProbeWriteLimit, .output_cap = kCodexProbeOutputCap}, refusing_callbacks());
  ProfileStatus status = co_await codex_dialogue(connection, clock);

  // The order matters: waiters still pending are failed, then the channel task is awaited, then
  // the connection is dropped. Only after that is the child ended, so no part of the channel
  // outlives the pipes or the process.
  fail_pending_requests(*connection.shared(), kAgentProcessEnded);
  co_await connection.task_finished();
  connection = AgentConnection();
  co_await end_probe_child(std::move(probe));
  co_return status;
}

}  // namespace dorv::edge::acp
