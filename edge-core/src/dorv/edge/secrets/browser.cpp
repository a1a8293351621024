/*
 * Runs the protected-browser tool call. `secret_browser_call` reads the arguments, resolves the
 * grant once to fill the audit's origin, opens a `PendingSecretAudit`, then takes a process-wide
 * atomic permit without waiting and dispatches through `protected_browser_operation` under the 55
 * s limit. A login resolves the policy, requires an empty session slot, finds the driver, takes
 * the write side of the tool gate, sends a pinned HEAD preflight, has the driver prepare the form,
 * fetches each bound field once, rechecks the alias, writes the values on the private channel,
 * submits, and stores the session in the shared slot. Action, status and close take the stored
 * session out of the slot by reference; action and status recheck the policy and put it back only
 * on success, while close hands it to `close_browser_session`.
 */
#include "dorv/edge/secrets/browser.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "dorv/common/log.hpp"
#include "dorv/common/secret_string.hpp"
#include "dorv/edge/secrets/active_catalog.hpp"
#include "dorv/edge/secrets/audit.hpp"
#include "dorv/edge/secrets/http.hpp"
#include "dorv/edge/secrets/references.hpp"
#include "dorv/edge/secrets/secret_fields.hpp"

namespace dorv::edge {
namespace {

// One logger, created on first use as a function-local static and shared by every call in this
// file.
const auto& logger() {
  static auto instance = log::logger("dorv_edge_core::secrets::browser");
  return instance;
}

// Driver tools called through `parse_browser_status`: prepare receives the policy object, and the
// other three receive the driver session id.
constexpr std::string_view kPrepareTool = "__edge_browser_prepare";
constexpr std::string_view kSubmitTool = "__edge_browser_submit";
constexpr std::string_view kActionTool = "__edge_browser_action";
constexpr std::string_view kStatusTool = "__edge_browser_status";
// Exact length that `valid_driver_session` requires of the driver's session id.
constexpr std::size_t kDriverSessionBytes = 36;

// `BrowserOperationPermit`: one protected-browser operation at a time in the process.
std::atomic<bool>& operation_permit() {
  // A single flag for the whole process, not one per reference, so a second call with any
  // reference is refused rather than queued.
  static std::atomic<bool> taken{false};
  return taken;
}

// Owner of the permit. Only `try_take` makes one with `held_` true, and a moved-from hold has
// `held_` false, so each successful take is followed by exactly one `store(false)`.
class PermitHold {
 public:
  static std::optional<PermitHold> try_take() {
    bool expected = false;
    // The compare-exchange flips false to true atomically. If another call holds the permit, the
    // exchange fails at once without waiting, and the caller answers `kBrowserOperationActive`.
    if (!operation_permit().compare_exchange_strong(expected, true)) return std::nullopt;
    return PermitHold();
  }
  PermitHold(PermitHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  // Move assignment is deleted so one live hold can never overwrite another and skip its release.
  PermitHold& operator=(PermitHold&&) = delete;
  ~PermitHold() {
    if (held_) operation_permit().store(false);
  }

 private:
  PermitHold() = default;
  bool held_ = true;
};

// Accepts "status" or {"status": null}. {"status": 1} is refused because the value must be null,
// and {"a": null, "b": null} is refused because the object must have exactly one member.
Result<BrowserOperation> read_operation(const Json& value) {
  auto named = [](std::string_view name) -> Result<BrowserOperation> {
    if (name == "login") return BrowserOperation::Login;
    if (name == "action") return BrowserOperation::Action;
    if (name == "status") return BrowserOperation::Status;
    if (name == "close") return BrowserOperation::Close;
    return Err(fmt::format("unknown operation `{}`", name));
  };
  if (value.is_string()) return named(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return named(value.begin().key());
  return Err("operation: expected a text or {\"<operation>\": null}");
}

// Null means no action name, the same as leaving the member out.
Result<std::optional<std::string>> read_action(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  return Err("action: expected a text or null");
}

// The policy's driver handle, copied under the running servers' lock.
rt::Task<Result<BrowserDriverHandle>> find_driver(std::string server_id) {
  // A missing entry, a missing service or an ended service all give `kBrowserNotRunning`. A
  // running server without a private channel gives `kPrivateChannelUnavailable`. The handle is
  // copied so nothing refers into the table once the lock is gone.
  auto& tables = mcp::mcp_server_tables();
  auto guard = co_await tables.running_lock.lock();
  auto it = tables.running.find(server_id);
  if (it == tables.running.end() || !it->second->service || it->second->service->ended()) {
    co_return Err(std::string(kBrowserNotRunning));
  }
  const auto& server = *it->second;
  if (!server.private_channel) co_return Err(std::string(kPrivateChannelUnavailable));
  co_return BrowserDriverHandle{server_id, server.service, server.private_channel, server.generation};
}

// The answer is read under the slot lock and can be stale once the lock is released, so login
// handles an occupied slot again at the store step.
rt::Task<bool> slot_is_empty() {
  auto& slot = browser_session_slot();
  auto guard = co_await slot.lock.lock();
  co_return !slot.session.has_value();
}

// Compares the whole alias by value with the active entries, so an alias edited or removed while
// fields were fetched stops the login before anything is written.
rt::Task<bool> alias_still_active(const SecretAlias& alias) {
  auto& catalog = edge_secret_catalog();
  auto guard = co_await catalog.lock.lock();
  co_return std::any_of(catalog.aliases.begin(), catalog.aliases.end(),
                        [&](const SecretAlias& active) { return active == alias; });
}

// `responded` false covers both a failed setopt and a failed transfer. `status` and `peer` are set
// only after a completed transfer.
struct PreflightOutcome {
  bool responded = false;
  long status = 0;
  std::optional<CheckedAddress> peer;
};

// The HEAD to the page: nothing but what the pinned client sends by itself.
rt::Task<PreflightOutcome> send_preflight(SecretHttpClient client, std::string url) {
  // Runs through `run_blocking` because `curl_easy_perform` blocks. Only URL and NOBODY are set
  // here; everything else is what `build_secret_http_client` put on the handle.
  auto work = [client = std::move(client), url = std::move(url)]() -> PreflightOutcome {
    PreflightOutcome outcome;
    CURL* c = client.handle();
    if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK || curl_easy_setopt(c, CURLOPT_NOBODY, 1L) != CURLE_OK) {
      return outcome;
    }
    if (curl_easy_perform(c) != CURLE_OK) return outcome;
    outcome.responded = true;
    // A failed getinfo leaves `status` at 0, which login then refuses as not 2xx.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &outcome.status);
    outcome.peer = client.peer();
    return outcome;
  };
  co_return co_await rt::run_blocking(std::move(work));
}

// True only for an object whose "session" is a text of exactly 36 characters, each a hex digit of
// either case or '-'. A 35-character text or one containing 'g' fails.
bool valid_driver_session(const Json& reply) {
  const Json* id = reply.is_object() ? json_member(reply, "session") : nullptr;
  if (!id || !id->is_string()) return false;
  const auto& text = id->get_ref<const std::string&>();
  return text.size() == kDriverSessionBytes && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Accepts an integer from 100 to 599 of either JSON integer kind. Unsigned values are
// range-checked as uint64 before the cast, so a huge unsigned value cannot wrap into range.
// Floats, texts and out-of-range numbers give nullopt.
std::optional<std::int64_t> submission_status(const Json& reply) {
  const Json* status = reply.is_object() ? json_member(reply, "status") : nullptr;
  if (!status || !status->is_number_integer()) return std::nullopt;
  if (status->is_number_unsigned()) {
    auto value = status->get<std::uint64_t>();
    if (value < 100 || value > 599) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  auto value = status->get<std::int64_t>();
  if (value < 100 || value > 599) return std::nullopt;
  return value;
}

// Re-resolves the stored reference text and requires both the alias and the grant to equal those
// captured at login. Any catalog edit in between ends the operation.
rt::Task<Status> recheck_browser_policy(const BrowserSession& session) {
  auto found = co_await resolve_browser_policy(session.reference);
  if (!found) co_return Err(std::move(found).error());
  if (!(found->alias == session.alias) || !(found->grant == session.grant)) {
    co_return Err(std::string(kBrowserPolicyChanged));
  }
  co_return Status{};
}

rt::Task<Result<Json>> login_operation(std::string reference, BrowserProviderContext context) {
  // Start of the 55 s budget, used below to shorten the HEAD's limits.
  const auto started = std::chrono::steady_clock::now();
  auto policy = co_await resolve_browser_policy(reference);
  if (!policy) co_return Err(std::move(policy).error());
  // Checked before the gate wait so an occupied slot fails without waiting.
  if (!co_await slot_is_empty()) co_return Err(std::string(kCloseSessionFirst));
  auto driver = co_await find_driver(policy->grant.server);
  if (!driver) co_return Err(std::move(driver).error());

  // Waits at most `gate_wait` for the write side of the tool gate. On timeout the login fails with
  // `kOtherToolsActive`; on success the held gate later moves into the session record.
  auto waiting = mcp::tool_gate().write();
  auto gate = co_await within_browser_limit(context.gate_wait, std::move(waiting));
  if (!gate) co_return Err(std::string(kOtherToolsActive));

  // Steps until the session record exists release the gate on failure (it is a local here).
  auto page = parse_secret_destination(policy->grant.page_url);
  if (!page) co_return Err(std::move(page).error());
  auto preflight_grant = browser_preflight_grant(policy->grant);
  if (!preflight_grant) co_return Err(std::move(preflight_grant).error());
  // The page's host is resolved and checked against `allow_private` before any connection is made.
  auto resolving = resolve_checked_destination(*page, policy->grant.allow_private, context.resolve);
  auto addresses = co_await std::move(resolving);
  if (!addresses) co_return Err(std::move(addresses).error());
  // The HEAD never runs past the operation's own limit.
  auto limits = context.preflight;
  // Example: if 50 s of the 55 s are gone, `left` is 5000 ms, so a configured total of 10000 ms
  // becomes 5000 ms and a longer connect limit is cut to the same. Once the budget is exceeded,
  // `left` is negative and the total is clamped to 1 ms.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      kBrowserOperationLimit - (std::chrono::steady_clock::now() - started));
  limits.total = std::max(std::chrono::milliseconds(1), std::min(limits.total, left));
  limits.connect = std::min(limits.connect, limits.total);
  auto client = build_secret_http_client(*page, *preflight_grant, *addresses, limits);
  if (!client) co_return Err(std::move(client).error());
  auto sending = send_preflight(std::move(*client), page->href());
  auto preflight = co_await std::move(sending);
  // Transport failures end the login here. Any status outside 200–299, redirects included, ends it
  // on the next line.
  if (!preflight.responded) co_return Err(std::string(kPreflightFailed));
  if (preflight.status < 200 || preflight.status > 299) co_return Err(std::string(kPreflightNeedsSuccess));

  // From here an early return drops `session`, which now owns the gate and the driver handle.
  BrowserSession session;
  session.reference = reference;
  session.alias = clone_secret_alias(policy->alias);
  session.grant = policy->grant;
  session.driver = std::move(*driver);
  session.last_used = browser_clock()->now();
  session.gate = std::move(*gate);

  auto policy_object = browser_policy_object(session.grant);
  if (!policy_object) co_return Err(std::string(kInvalidBrowserPolicy));
  // The peer actually connected to must be one of the resolved, checked addresses. Its IP is then
  // given to the driver as "address".
  if (!preflight.peer || !browser_peer_matches(*preflight.peer, *addresses)) {
    co_return Err(std::string(kPreflightAddressUnconfirmed));
  }
  (*policy_object)["address"] = preflight.peer->ip.to_string();

  auto preparing = parse_browser_status(session.driver, std::string(kPrepareTool), std::move(*policy_object));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return Err(std::move(prepared).error());
  // The prepare reply must equal the object rebuilt from its own session id, {"ready": true,
  // "session": id}.
  if (!valid_driver_session(*prepared)) co_return Err(std::string(kInvalidBrowserSession));
  const std::string driver_session = (*prepared)["session"].get<std::string>();
  const Json ready = {{"ready", true}, {"session", driver_session}};
  if (!browser_reply_equals(*prepared, ready)) co_return Err(std::string(kFormNotConfirmed));
  session.driver_session = driver_session;

  // An empty fetcher in the context falls back to the running edge's providers.
  auto fetch = context.fetch ? context.fetch : provider_field_fetcher(context.data_dir);
  std::map<std::string, SecretString> values;
  // Several bindings may name the same field; each field is fetched once, at its first occurrence.
  for (const auto& binding : session.grant.bindings) {
    if (values.contains(binding.field)) continue;
    auto fetching = fetch(session.alias, binding.field);
    auto value = co_await std::move(fetching);
    if (!value) co_return Err(std::move(value).error());
    values.emplace(binding.field, SecretString(std::move(*value)));
  }
  if (!co_await alias_still_active(session.alias)) co_return Err(std::string(kPolicyChangedBeforeSubmit));

  // The values live only inside this blocking write and are dropped with it.
  auto write = [channel = session.driver.channel, id = session.driver_session,
                values = std::move(values)]() mutable -> std::optional<Status> {
    // Moving the map into a local ties the values' lifetime to this call rather than to the lambda
    // object, which `run_blocking` may keep longer.
    auto line_values = std::move(values);
    auto written = mcp::write_private_browser_values(*channel, id, line_values);
    return written;
  };
  std::optional<Status> written;
  // A nullopt from the write and any non-cancellation exception both become
  // `kPrivateChannelStopped`. A `Status` error passes through with its own text.
  try {
    written = co_await rt::run_blocking(std::move(write));
  } catch (const boost::system::system_error&) {
    throw;  // cancelled: the session is destroyed on the way out
  } catch (...) {
    written.reset();
  }
  if (!written) co_return Err(std::string(kPrivateChannelStopped));
  if (!*written) co_return Err(std::move(*written).error());

  auto submitting = parse_browser_status(session.driver, std::string(kSubmitTool), Json{{"session", driver_session}});
  auto submitted = co_await std::move(submitting);
  if (!submitted) co_return Err(std::move(submitted).error());
  // The driver's reported HTTP status. `expected` is rebuilt from it, so any status from 100 to
  // 599 is accepted as long as the reply matches exactly.
  auto answered = submission_status(*submitted);
  if (!answered) co_return Err(std::string(kInvalidSubmissionStatus));
  const Json expected = {{"submitted", true}, {"status", *answered}};
  if (!browser_reply_equals(*submitted, expected)) co_return Err(std::string(kInvalidSubmissionStatus));

  // Copied before `session` is moved into the slot so that the idle reaper can be started on it
  // afterwards.
  auto liveness = session.liveness;
  std::optional<BrowserSession> replaced;
  {
    auto& slot = browser_session_slot();
    auto guard = co_await slot.lock.lock();
    if (slot.session) {
      replaced.emplace(std::move(*slot.session));
      slot.session.reset();
    }
    slot.session.emplace(std::move(session));
  }
  // The displaced session is destroyed only after the slot lock has been released.
  replaced.reset();
  co_await retire_browser_session_if_changed();
  spawn_browser_idle_reaper(liveness);
  co_return expected;
}

// On every failure below, the taken session is dropped instead of stored back. The action name
// must match one of the grant's configured actions exactly.
rt::Task<Result<Json>> action_operation(std::string reference, std::optional<std::string> action) {
  auto taken = co_await take_browser_session(reference);
  if (!taken) co_return Err(std::move(taken).error());
  BrowserSession session = std::move(*taken);
  auto checked = co_await recheck_browser_policy(session);
  if (!checked) co_return Err(std::move(checked).error());
  if (!action) co_return Err(std::string(kActionNeedsName));
  const auto& actions = session.grant.actions;
  if (std::none_of(actions.begin(), actions.end(), [&](const BrowserAction& a) { return a.name == *action; })) {
    co_return Err(std::string(kActionNotAllowed));
  }
  Json arguments = {{"session", session.driver_session}, {"action", *action}};
  auto calling = parse_browser_status(session.driver, std::string(kActionTool), std::move(arguments));
  auto reply = co_await std::move(calling);
  if (!reply) co_return Err(std::move(reply).error());
  const Json performed = {{"performed", true}};
  if (!browser_reply_equals(*reply, performed)) co_return Err(std::string(kInvalidActionStatus));
  // Stored back only after the driver confirmed {"performed": true}.
  co_await store_browser_session(std::move(session));
  co_return performed;
}

rt::Task<Result<Json>> status_operation(std::string reference) {
  auto taken = co_await take_browser_session(reference);
  if (!taken) co_return Err(std::move(taken).error());
  BrowserSession session = std::move(*taken);
  auto checked = co_await recheck_browser_policy(session);
  if (!checked) co_return Err(std::move(checked).error());
  Json arguments = {{"session", session.driver_session}};
  auto calling = parse_browser_status(session.driver, std::string(kStatusTool), std::move(arguments));
  auto reply = co_await std::move(calling);
  if (!reply) co_return Err(std::move(reply).error());
  // Both "active" and "submitted" must be true; otherwise the session is not stored back.
  const Json active = {{"active", true}, {"submitted", true}};
  if (!browser_reply_equals(*reply, active)) co_return Err(std::string(kSessionHasEnded));
  co_await store_browser_session(std::move(session));
  co_return active;
}

rt::Task<Result<Json>> close_operation(std::string reference) {
  auto taken = co_await take_browser_session(reference);
  if (!taken) co_return Err(std::move(taken).error());
  co_await close_browser_session(std::move(*taken));
  co_return Json{{"closed", true}};
}

// A provider context with only `data_dir` set.
rt::Task<Result<std::string>> fetch_from_provider(std::filesystem::path data_dir, const SecretAlias& alias,
                                                  std::string field) {
  SecretProviderContext context;
  context.data_dir = std::move(data_dir);
  auto fetching = fetch_secret_field(context, alias, std::move(field));
  co_return co_await std::move(fetching);
}

}  // namespace

// Object form: each key at most once, "reference" required, and the operation defaults to Login.
// Array form is positional, for example ["r", "close"] gives Close with no action. Other JSON
// kinds are refused.
Result<BrowserRequest> read_browser_request(const Json& arguments) {
  BrowserRequest request;
  if (arguments.is_object()) {
    std::set<std::string_view> seen;
    bool have_reference = false;
    for (const auto& [key, value] : arguments.items()) {
      // `seen` holds views into the keys of `arguments`, which outlives this loop.
      if (!seen.insert(key).second) return Err(fmt::format("duplicate field `{}`", key));
      if (key == "reference") {
        if (!value.is_string()) return Err("reference: expected a text");
        request.reference = value.get<std::string>();
        have_reference = true;
      } else if (key == "operation") {
        request.operation = DORV_TRY(read_operation(value));
      } else if (key == "action") {
        request.action = DORV_TRY(read_action(value));
      } else {
        return Err(fmt::format("unknown field `{}`", key));
      }
    }
    if (!have_reference) return Err("missing field `reference`");
    return request;
  }
  if (arguments.is_array()) {
    // An empty array has no reference, and a fourth element has no meaning.
    if (arguments.empty() || arguments.size() > 3) return Err("expected 1 to 3 elements");
    if (!arguments[0].is_string()) return Err("reference: expected a text");
    request.reference = arguments[0].get<std::string>();
    if (arguments.size() > 1) request.operation = DORV_TRY(read_operation(arguments[1]));
    if (arguments.size() > 2) request.action = DORV_TRY(read_action(arguments[2]));
    return request;
  }
  return Err("expected an object or an array");
}

std::string_view browser_audit_usage(BrowserOperation operation) {
  switch (operation) {
    case BrowserOperation::Login: return "browser_login";
    case BrowserOperation::Action: return "browser_action";
    case BrowserOperation::Status: return "browser_status";
    case BrowserOperation::Close: return "browser_close";
  }
  // Reached only for a value outside the four enumerators.
  return "browser_login";
}

// Both outcomes are refusals: no browser grant for the field gives `kBrowserUseNotAllowed`, and
// two or more give `kOneBrowserPolicyPerField` rather than picking one. The catalog lock is held
// through the search.
rt::Task<Result<BrowserPolicy>> resolve_browser_policy(std::string reference) {
  auto parsed = parse_secret_reference(reference);
  if (!parsed) co_return Err(std::move(parsed).error());
  auto& catalog = edge_secret_catalog();
  auto guard = co_await catalog.lock.lock();
  const SecretAlias* alias = find_alias(catalog.aliases, parsed->alias);
  if (!alias) co_return Err(std::string(kBrowserAliasNotAvailable));
  const BrowserGrant* found = nullptr;
  std::size_t count = 0;
  for (const auto& usage : alias->usages) {
    const auto* grant = std::get_if<BrowserGrant>(&usage.grant);
    if (!grant || grant->field != parsed->field) continue;
    ++count;
    found = grant;
  }
  if (count == 0) co_return Err(std::string(kBrowserUseNotAllowed));
  if (count > 1) co_return Err(std::string(kOneBrowserPolicyPerField));
  // Deep copies are returned so the caller can use them after the catalog lock is released.
  co_return BrowserPolicy{clone_secret_alias(*alias), *found};
}

// The grant's members are written first and "ca_pem" only when present. Both failures, while
// writing or while dumping, become `kInvalidBrowserPolicy`.
Result<Json> browser_policy_object(const BrowserGrant& grant) {
  try {
    Json object = Json::object();
    write_browser_grant_members(object, grant);
    if (grant.ca_pem) object["ca_pem"] = *grant.ca_pem;
    // The driver reads it as JSON text: texts that cannot be written as such are refused here.
    (void)object.dump();
    return object;
  } catch (const Json::exception&) {
    return Err(std::string(kInvalidBrowserPolicy));
  }
}

// Port and address family must match first, so an IPv4 peer never matches an IPv6 entry, even a
// mapped one.
bool browser_peer_matches(const CheckedAddress& peer, const CheckedAddressList& checked) {
  return std::any_of(checked.begin(), checked.end(), [&](const CheckedAddress& c) {
    if (c.port != peer.port || c.ip.is_v4() != peer.ip.is_v4()) return false;
    if (c.ip.is_v4()) return c.ip.to_v4() == peer.ip.to_v4();
    // address_v6 equality covers the bytes and the scope id.
    return c.ip.to_v6() == peer.ip.to_v6();
  });
}

// `data_dir` is captured by value so the fetcher can outlive its caller.
BrowserFieldFetcher provider_field_fetcher(std::filesystem::path data_dir) {
  return [data_dir = std::move(data_dir)](const SecretAlias& alias, std::string field) {
    return fetch_from_provider(data_dir, alias, std::move(field));
  };
}

// Dispatch only: the permit, the deadline and the audit are handled by `secret_browser_call`.
rt::Task<Result<Json>> protected_browser_operation(std::string reference, BrowserOperation operation,
                                                   std::optional<std::string> action, BrowserProviderContext context) {
  switch (operation) {
    case BrowserOperation::Login: co_return co_await login_operation(std::move(reference), std::move(context));
    case BrowserOperation::Action: co_return co_await action_operation(std::move(reference), std::move(action));
    case BrowserOperation::Status: co_return co_await status_operation(std::move(reference));
    case BrowserOperation::Close: co_return co_await close_operation(std::move(reference));
  }
  // Reached only for a value outside the four enumerators.
  co_return Err(std::string(kInvalidBrowserRequest));
}

rt::Task<Result<Json>> secret_browser_call(Json arguments, BrowserProviderContext context) {
  auto request = read_browser_request(arguments);
  // Unreadable arguments return before any audit record is opened.
  if (!request) co_return Err(std::string(kInvalidBrowserRequest));

  // A failed lookup only leaves the origin null; the real refusal comes from the operation itself,
  // under the audit.
  std::optional<std::string> origin;
  {
    auto policy = co_await resolve_browser_policy(request->reference);
    if (policy) origin = policy->grant.origin;
  }
  auto beginning = begin_secret_audit(context.data_dir, request->reference,
                                      std::string(browser_audit_usage(request->operation)), origin);
  // The record is opened before any secret is fetched, so a dropped call still writes "cancelled"
  // from the destructor.
  PendingSecretAudit audit(co_await std::move(beginning));

  // This value is kept only when the permit cannot be taken.
  Result<Json> outcome = Err(std::string(kBrowserOperationActive));
  if (auto permit = PermitHold::try_take()) {
    // A malformed reference is refused here under the permit and the audit, even though the origin
    // lookup above already failed on it.
    if (auto parsed = parse_secret_reference(request->reference); !parsed) {
      outcome = Err(std::move(parsed).error());
    } else if (request->action && request->operation != BrowserOperation::Action) {
      outcome = Err(std::string(kOnlyActionTakesName));
    } else {
      auto operation = protected_browser_operation(request->reference, request->operation, request->action,
                                                   std::move(context));
      // On timeout `finished` is empty, the operation is dropped, and the call answers
      // `kBrowserRequestTimedOut`.
      auto finished = co_await within_browser_limit(kBrowserOperationLimit, std::move(operation));
      outcome = finished ? std::move(*finished) : Err(std::string(kBrowserRequestTimedOut));
    }
  }
  // The permit was released when its block closed above. Only "success" or "denied_or_failed" is
  // written here.
  audit.finish(outcome ? kSecretAuditSuccess : kSecretAuditDeniedOrFailed);
  // The logged error is one of the fixed refusal texts, never a value.
  if (!outcome) logger()->debug("protected browser: {} refused: {}", browser_audit_usage(request->operation), outcome.error());
  co_return outcome;
}

}  // namespace dorv::edge
