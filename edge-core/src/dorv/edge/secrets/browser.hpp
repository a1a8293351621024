// The protected-browser executor behind the edge tool "secret_browser": logs into a web form
// the user configured locally, with secret values that never leave the desktop, and then
// clicks named buttons of that site, reports the session's status or closes it.
//
// One call (`secret_browser_call`): read the arguments (no audit for unreadable ones), look the
// grant up once for the audit's origin, begin the audit record, take the single operation
// permit without waiting, then run the operation within 55 s, give the permit back, finish the
// audit record. Only generated status objects come back: never page content, a value or a
// screenshot.
//
// A login: checks the driver server, waits (at most 55 s) for the write side of `ToolGate`,
// sends one HEAD to the page through the destination guard and the pinned client (no header,
// no secret, 2xx only, the peer must be one of the checked addresses), has the driver prepare
// the form pinned to that address, fetches the values, checks that the alias is still the one
// active unchanged, writes the values on the driver's private pipe (the only place a value
// goes), has the form submitted and keeps the session (browser_session.hpp).
//
// Failures are fixed texts (below, and those of the session, reference, guard and provider
// code). From the moment a session record exists, a failure or the deadline destroys it, which
// closes the driver session and frees the gate in the background.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/secrets/browser_session.hpp"
#include "dorv/edge/secrets/catalog_records.hpp"
#include "dorv/edge/secrets/destination_guard.hpp"
#include "dorv/edge/secrets/secret_http_client.hpp"

namespace dorv::edge {

inline constexpr std::string_view kInvalidBrowserRequest = "invalid protected browser request";
inline constexpr std::string_view kBrowserOperationActive = "another protected browser operation is active";
inline constexpr std::string_view kOnlyActionTakesName = "only a browser action accepts an action name";
inline constexpr std::string_view kBrowserRequestTimedOut = "protected browser request timed out";
inline constexpr std::string_view kBrowserAliasNotAvailable = "secret alias is not available";
inline constexpr std::string_view kBrowserUseNotAllowed = "browser secret use is not allowed by local policy";
inline constexpr std::string_view kOneBrowserPolicyPerField = "configure exactly one browser policy per reference field";
inline constexpr std::string_view kCloseSessionFirst = "close the active protected browser session before logging in";
inline constexpr std::string_view kBrowserNotRunning = "protected browser is not running";
inline constexpr std::string_view kPrivateChannelUnavailable = "private browser channel is unavailable";
inline constexpr std::string_view kOtherToolsActive = "other tools are still active; retry the protected browser";
inline constexpr std::string_view kPreflightFailed = "browser destination preflight failed";
inline constexpr std::string_view kPreflightNeedsSuccess =
    "browser destination preflight requires a successful HTTPS response";
inline constexpr std::string_view kInvalidBrowserPolicy = "invalid browser policy";
inline constexpr std::string_view kPreflightAddressUnconfirmed = "browser preflight did not confirm a checked address";
inline constexpr std::string_view kInvalidBrowserSession = "invalid protected browser session";
inline constexpr std::string_view kFormNotConfirmed = "protected browser did not confirm the configured form";
inline constexpr std::string_view kPolicyChangedBeforeSubmit = "secret policy changed before the form was submitted";
inline constexpr std::string_view kPrivateChannelStopped = "private browser channel stopped";
inline constexpr std::string_view kInvalidSubmissionStatus = "invalid browser submission status";
inline constexpr std::string_view kBrowserPolicyChanged = "protected browser policy changed";
inline constexpr std::string_view kActionNeedsName = "browser action requires a configured name";
inline constexpr std::string_view kActionNotAllowed = "browser action is not allowed by local policy";
inline constexpr std::string_view kInvalidActionStatus = "invalid browser action status";
inline constexpr std::string_view kSessionHasEnded = "protected browser session has ended";

inline constexpr std::chrono::seconds kBrowserOperationLimit{55};

enum class BrowserOperation { Login, Action, Status, Close };

// The tool's arguments: an object {"reference", "operation"?, "action"?} or the array
// [reference, operation?, action?]. The operation is a text or {"<operation>": null}.
struct BrowserRequest {
  std::string reference;
  BrowserOperation operation = BrowserOperation::Login;
  std::optional<std::string> action;
};

// Unknown, repeated or mistyped members and a missing reference are refused (the text says
// which; callers answer kInvalidBrowserRequest).
Result<BrowserRequest> read_browser_request(const Json& arguments);

// "browser_login", "browser_action", "browser_status" or "browser_close".
std::string_view browser_audit_usage(BrowserOperation operation);

struct BrowserPolicy {
  SecretAlias alias;  // deep copies out of the active catalog
  BrowserGrant grant;
};

// The one browser grant of the reference's alias keyed by its field, read under the active
// catalog's lock.
rt::Task<Result<BrowserPolicy>> resolve_browser_policy(std::string reference);

// The driver's policy object without "address": the grant's members in their order, "ca_pem"
// only when there is one.
Result<Json> browser_policy_object(const BrowserGrant& grant);

// Whether the preflight's peer is one of the checked addresses: address (for IPv6 with its
// scope id) and port.
bool browser_peer_matches(const CheckedAddress& peer, const CheckedAddressList& checked);

// Reads one alias field from its provider for a login.
using BrowserFieldFetcher =
    std::function<rt::Task<Result<std::string>>(const SecretAlias& alias, std::string field)>;

// What the tool layer hands the executor.
struct BrowserProviderContext {
  std::filesystem::path data_dir;  // the edge log's folder (audit records)
  BrowserFieldFetcher fetch;       // empty: the providers of the running edge
  DestinationResolver resolve = system_resolve_destination;
  SecretHttpLimits preflight{std::chrono::milliseconds(10'000), std::chrono::milliseconds(20'000)};
  // How long a login waits for running tools (on the browser clock); the call's own 55 s run too.
  std::chrono::milliseconds gate_wait = kBrowserOperationLimit;
};

// The running edge's field reader: `fetch_secret_field` with `data_dir` as the providers' host.
BrowserFieldFetcher provider_field_fetcher(std::filesystem::path data_dir);

// Runs one operation to its end (no permit, no deadline, no audit: see secret_browser_call).
rt::Task<Result<Json>> protected_browser_operation(std::string reference, BrowserOperation operation,
                                                   std::optional<std::string> action, BrowserProviderContext context);

// The whole tool call: the result object, or the error text of the tool's error result.
rt::Task<Result<Json>> secret_browser_call(Json arguments, BrowserProviderContext context);

}  // namespace dorv::edge
