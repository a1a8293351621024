// acp_catalog and acp_install: the node's fixed catalog of coding agents (the 28 rows of the
// built-in table, with descriptions and icons from the public ACP registry and the host's
// installed flags), and the install of one catalog agent through the host.
//
// Guarantees:
// - acp_catalog always answers its 28 entries in table order, also without a request id (then
//   without "request_id"); without the registry the entries lack "description" and "icon".
// - acp_install checks its request completely (catalog id, instance id, auth profile id, cwd,
//   parallelism, in that order) before anything leaves the node; a malformed request gets its
//   own text and code.
// - Network work (the registry, the package registries of the pin) never runs on the link's
//   thread: it runs on the long-wait pool, so other frames are answered meanwhile, and waits for
//   the registry queue asynchronously (one fetch at a time, no thread held by a waiter), so a
//   hanging registry never blocks other link actions. Installs run one at a time for the same
//   reason.
// - The desktop host refuses the install after the pin: "this host cannot install ACP agents".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/catalog/pin.hpp"
#include "dorv/edge/acp/catalog/registry.hpp"
#include "dorv/edge/ws/agents/settings.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/outbox.hpp"

namespace dorv::edge::ws::agents {

inline constexpr std::string_view kNoCatalogId = "no catalog_id in the request";
inline constexpr std::string_view kCatalogMissing = "acp_catalog_missing";
inline constexpr std::string_view kCatalogUnknown = "acp_catalog_unknown";
inline constexpr std::string_view kInstanceInvalid = "acp_instance_invalid";

// The public ACP registry, fetched off the link's thread (one fetch at a time; waiters hold no
// thread); none when it cannot be had.
rt::Task<std::optional<acp::AgentList>> registry_off_link();

// The catalog entry of one row; `registry` may be null.
Json catalog_entry(const acp::BuiltinAgent& row, const acp::AgentList* registry, bool installed);

// "'{}' is no longer in this node's catalog — {}" for an excluded id, else "'{}' is not in this
// node's catalog ({})" with every row id.
std::string unknown_catalog_id_text(std::string_view id);

// None (absent or null), the text when `validate_profile_id` accepts it, else its rule's text
// for a text and "invalid {member}" for any other kind.
Result<std::optional<std::string>> read_optional_profile_id(const Json& request, std::string_view member);

// The install request of an acp_install (host not set), or the first check's failure.
Checked<acp::InstallRequest> read_install_request(const Json& request);

// The acp_install reply of a successful install.
Json install_reply(const std::string& request_id, const acp::InstallOutcome& outcome);

rt::Task<void> handle_acp_install(LinkContext context, OutboxSender outbox, Json request);
rt::Task<void> handle_acp_catalog(LinkContext context, OutboxSender outbox, Json request);

}  // namespace dorv::edge::ws::agents
