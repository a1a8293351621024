/*
 * Runs one "tools/call". edge_mcp_tools_call picks a built-in handler by name, or forwards the
 * call to the server recorded in tool_routes. Each path yields an Ending that pairs the answer
 * with the error text its log record will carry. The answer is then checked with the caller's
 * ReplyFits, and only after that is the record written, so a result swapped for the too-big error
 * is recorded with that error. The screenshot path hands its ToolGate hold to a detached job,
 * shares its state through a ScreenshotJob, and waits on the job's event.
 */
#include "dorv/edge/ws/edge_mcp_call.hpp"

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "dorv/common/base64.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/edge/mcp/operations.hpp"
#include "dorv/edge/mcp/output_gate.hpp"
#include "dorv/edge/mcp/secret_refusal.hpp"
#include "dorv/edge/mcp/tool_gate.hpp"
#include "dorv/edge/screenshot_consent.hpp"
#include "dorv/edge/secrets/active_catalog.hpp"
#include "dorv/edge/secrets/browser.hpp"
#include "dorv/edge/secrets/http_executor.hpp"
#include "dorv/edge/ws/edge_mcp_tools.hpp"

namespace dorv::edge::ws {
namespace {

constexpr std::string_view kScreenshotNotEnabled = "the screenshot tool is not enabled on this machine";
constexpr std::string_view kUnsuccessfulStatus = "operation returned an unsuccessful status";

// How one call ends: the answer and the error its record carries (none: "ok").
struct Ending {
  Json answer;
  // Any text here becomes the record's "error" member and sets its status to "error".
  std::optional<std::string> record_error;
};

// Braced initialisation evaluates left to right, so the answer's text item is built from `text`
// before `text` is moved into record_error; the caller and the log see the same words.
Ending error_ending(std::string text) { return Ending{tool_error_result(text), std::move(text)}; }

// A built-in tool's own result: recorded as unsuccessful when it is marked as an error.
Ending builtin_ending(Json result) {
  // A result without a boolean "isError" counts as a success.
  bool is_error = json_bool(result, "isError").value_or(false);
  return Ending{std::move(result), is_error ? std::optional<std::string>(kUnsuccessfulStatus) : std::nullopt};
}

// The screenshot job runs detached on the blocking pool with the `ToolGate` hold, so that an
// aborted request leaves it to finish (and release the hold) on its own.
struct ScreenshotJob {
  // Reset when the capture throws; otherwise it holds what the capture returned, which may itself
  // be an error Result.
  std::optional<Result<std::vector<std::uint8_t>>> png;
  std::string failure;  // why the job ended without a result
  rt::AsyncEvent done;
};

rt::Task<void> run_screenshot_job(std::shared_ptr<LinkHost> host, mcp::ToolGate::ReadHold hold,
                                  std::shared_ptr<ScreenshotJob> job) {
  // The capture's exception is caught here so that the hold is still released and `done` is still
  // set; without this, the waiting request would never wake.
  try {
    auto capture = [host]() -> std::optional<Result<std::vector<std::uint8_t>>> { return host->take_screenshot(); };
    job->png = co_await rt::run_blocking(std::move(capture));
  } catch (const std::exception& e) {
    job->png.reset();
    job->failure = e.what();
  }
  // The hold is released before `done` is signalled, so the request resumes only after the job has
  // given up its hold.
  hold.release();
  job->done.set();
}

rt::Task<Ending> screenshot(const LinkContext& context) {
  // The checks run in this order: consent, then the gate, then the host. With consent off, no hold
  // is requested at all.
  if (!screenshot_consent()) co_return error_ending(std::string(kScreenshotNotEnabled));
  auto hold = mcp::acquire_tool_gate();
  if (!hold) co_return error_ending(std::move(hold).error());
  if (!context.host) co_return error_ending("screenshot task failed: no host");
  auto job = std::make_shared<ScreenshotJob>();
  // The task receives its own copies of the host pointer, the hold and `job`. It can therefore
  // finish even if this coroutine is aborted during the wait below.
  auto task = run_screenshot_job(context.host, std::move(*hold), job);
  rt::spawn(std::move(task), "screenshot job");
  co_await job->done.wait();
  // No value means the capture threw. A value that holds an error passes that error's text on
  // unchanged.
  if (!job->png) co_return error_ending(fmt::format("screenshot task failed: {}", job->failure));
  if (!*job->png) co_return error_ending(std::move(job->png->error()));
  // The PNG bytes travel base64-encoded as one MCP image item.
  Json image = Json{{"type", "image"}, {"data", base64_encode(std::span<const std::uint8_t>(**job->png))},
                    {"mimeType", "image/png"}};
  co_return builtin_ending(Json{{"content", Json::array({std::move(image)})}, {"isError", false}});
}

rt::Task<Ending> secrets_list() {
  Json view;
  {
    auto& catalog = edge_secret_catalog();
    // The alias view is built while the catalog lock is held; serialisation happens after the lock
    // is dropped.
    auto guard = co_await catalog.lock.lock();
    view = secrets_list_view(catalog.aliases);
  }
  // The listing goes out as compact JSON text inside one text item, not as structured content.
  Json text_item = Json{{"type", "text"}, {"text", to_compact(view)}};
  co_return builtin_ending(Json{{"content", Json::array({std::move(text_item)})}, {"isError", false}});
}

// The protected browser: one generated status object as the text item, or the executor's text.
// No `ToolGate` hold here: a login takes the write side itself.
rt::Task<Ending> secret_browser(const LinkContext& context, Json arguments) {
  BrowserProviderContext provider;
  provider.data_dir = context.data_dir;
  provider.fetch = provider_field_fetcher(context.data_dir);
  // The arguments pass through untouched, including the binary placeholder that
  // edge_mcp_tools_call substitutes for a call marked as having repeated members.
  auto call = secret_browser_call(std::move(arguments), std::move(provider));
  auto outcome = co_await std::move(call);
  if (!outcome) co_return error_ending(std::move(outcome).error());
  Json text_item = Json{{"type", "text"}, {"text", to_compact(*outcome)}};
  co_return builtin_ending(Json{{"content", Json::array({std::move(text_item)})}, {"isError", false}});
}

rt::Task<Ending> secret_http_request(const LinkContext& context, Json arguments) {
  SecretProviderContext provider;
  provider.data_dir = context.data_dir;
  auto execution = execute_secret_http_request(std::move(provider), std::move(arguments),
                                               context.secret_http ? *context.secret_http : SecretHttpExecutorOptions{});
  auto result = co_await std::move(execution);
  if (!result) co_return error_ending(std::move(result).error());
  // The executor's result is passed on as it is; its "isError" decides the record's status.
  co_return builtin_ending(std::move(*result));
}

rt::Task<std::optional<std::string>> route_of(const std::string& name) {
  auto& table = tool_routes();
  auto guard = co_await table.lock.lock();
  auto it = table.routes.find(name);
  // The server id is copied out while the lock is held, so the caller never reads the shared map
  // unlocked.
  if (it == table.routes.end()) co_return std::nullopt;
  co_return it->second;
}

rt::Task<Ending> forward(std::string name, Json arguments) {
  auto server = co_await route_of(name);
  if (!server) {
    // A miss triggers one full relisting, which rebuilds the routes, and then one more lookup. A
    // tool added since the last listing is found without the service having to list first.
    co_await edge_mcp_tools_list();  // refreshes the routes
    server = co_await route_of(name);
  }
  // The answer names the tool, but the record carries only the fixed text "unknown tool".
  if (!server) co_return Ending{tool_error_result(fmt::format("unknown tool: {}", name)), "unknown tool"};
  // The route lookup comes first, so an unknown tool reports that, not a secret refusal. Arguments
  // with secret references are refused before anything reaches the server.
  if (auto refused = mcp::reject_secret_references(arguments); !refused) co_return error_ending(refused.error());

  auto call = mcp::mcp_call_tool_request(std::move(*server), name, std::move(arguments));
  auto output = co_await mcp::run_local_mcp_operation(std::move(call));
  if (!output) co_return error_ending(std::move(output).error());
  std::optional<std::string> record_error;
  if (output->is_error) {
    std::string joined = mcp::join_text_content(output->content);
    // A server-reported error records its joined text content, or "error" when that text is empty.
    // The answer still carries the server's content unchanged.
    record_error = joined.empty() ? std::string("error") : std::move(joined);
  }
  Json answer = Json::object();
  answer["content"] = std::move(output->content);
  answer["isError"] = output->is_error;
  co_return Ending{std::move(answer), std::move(record_error)};
}

}  // namespace

constexpr std::string_view kRepeatedArgumentsMark = "dorv:repeated-arguments";

// The value is an empty binary; only its type matters. A member already present under this name is
// overwritten.
void mark_repeated_arguments(Json& params) { params[std::string(kRepeatedArgumentsMark)] = Json::binary({}); }

bool repeated_arguments_marked(const Json& params) {
  // Both conditions are required: `params` must be an object, and the member must be binary. A
  // member with this name that came from JSON text cannot be binary, so it never counts.
  const Json* mark = params.is_object() ? json_member(params, kRepeatedArgumentsMark) : nullptr;
  return mark != nullptr && mark->is_binary();
}

Json tool_error_result(std::string_view message) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

void write_tool_log_record(const LinkContext& context, std::string_view tool,
                           std::chrono::steady_clock::time_point start, const std::optional<std::string>& error) {
  // Whole milliseconds since `start`. Because `start` is taken before dispatch, the figure
  // includes route refreshes and the size check.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  Json record = Json::object();
  record["tool"] = tool;
  record["durationMs"] = elapsed.count();
  record["status"] = error ? "error" : "ok";
  if (error) record["error"] = *error;
  // Queued, not written here: the call's answer does not wait for the file (see logs.hpp).
  queue_edge_log_append(context.data_dir, kEdgeLogKindTool, record);
  // The host copy is skipped when the link has no host; the edge log entry is queued either way.
  if (context.host) context.host->log_tool_call(record);
}

rt::Task<Json> edge_mcp_tools_call(LinkContext context, Json params, ReplyFits fits) {
  auto start = std::chrono::steady_clock::now();
  // A missing or non-string name becomes "". That matches no built-in, so it is looked up as a
  // forwarded tool.
  std::string name = params.is_object() ? json_string(params, "name").value_or("") : "";
  Json arguments = Json::object();
  // The arguments default to {} when absent; a present value of any type is passed on as given.
  if (const Json* given = params.is_object() ? json_member(params, "arguments") : nullptr) arguments = *given;

  Ending ending;
  if (name == kScreenshotTool) {
    ending = co_await screenshot(context);
  } else if (name == kSecretsListTool) {
    ending = co_await secrets_list();
  } else if (name == kSecretHttpTool) {
    // Arguments that held a repeated member are unreadable: no reader takes a binary value.
    if (repeated_arguments_marked(params)) arguments = Json::binary({});
    ending = co_await secret_http_request(context, std::move(arguments));
  } else if (name == kSecretBrowserTool) {
    if (repeated_arguments_marked(params)) arguments = Json::binary({});
    ending = co_await secret_browser(context, std::move(arguments));
  } else {
    ending = co_await forward(name, std::move(arguments));
  }
  // The ReplyFits callback serialises the whole reply frame. A failing check replaces the answer
  // with the too-big tool error, and an empty ReplyFits skips the check.
  if (fits && !fits(ending.answer)) ending = error_ending(std::string(kToolResultTooBig));
  write_tool_log_record(context, name, start, ending.record_error);
  co_return std::move(ending.answer);
}

}  // namespace dorv::edge::ws
