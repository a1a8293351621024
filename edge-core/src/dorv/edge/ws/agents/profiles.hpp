// acp_profile: the service lists, adds, renames, removes and checks the node's auth profiles and
// asks how to log one in. The handler reads the operation strictly, hands it to the host's
// profile operation on the blocking pool and writes the host's answer.
//
// Guarantees:
// - A request whose "request" is not a valid profile operation gets "invalid profile request"
//   ("auth_profile_invalid") and the host is never asked; the reader's own message stays here.
// - The host gets the operation in its canonical form: {"operation", then its members in the
//   order of the table below}, absent optional members left out.
// - The host's answer is read strictly too: one of {"profiles": [profile…]}, {"profile":
//   profile}, {"removed": boolean}, {"status": status}, {"instructions": instructions}. Anything
//   else is the error "the host gave no profile answer", never a reply with made-up content.
// - The reply puts its one answer key first, then "action" and "request_id" (in that order).
// - The desktop host refuses every operation: "this host cannot manage ACP profiles".
//
// Operations and their members:
//   list                —
//   add                 provider ("claude" | "codex" | "kimi", required), name, region, id
//                       (texts; absent or null: none)
//   rename              id, name (texts, required)
//   remove, check,      id (text, required)
//   login_instructions
// A member the operation does not have, a missing required member, a member of the wrong kind,
// an unknown operation or provider: invalid. "list" ignores other members.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/profile/provider_variables.hpp"
#include "dorv/edge/acp/profile/records.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/outbox.hpp"

namespace dorv::edge::ws::agents {

inline constexpr std::string_view kInvalidProfileRequest = "invalid profile request";
inline constexpr std::string_view kProfileOperationFailed = "profile operation failed";
inline constexpr std::string_view kNoProfileAnswer = "the host gave no profile answer";

enum class ProfileOperation { List, Add, Rename, Remove, Check, LoginInstructions };

struct ProfileRequest {
  ProfileOperation operation = ProfileOperation::List;
  std::optional<acp::ProfileKind> provider;
  std::optional<std::string> name;
  std::optional<std::string> region;
  std::optional<std::string> id;
};

// The strict reader; its error text says what failed (not sent to the service).
Result<ProfileRequest> read_profile_request(const Json& value);
// The canonical JSON of an operation, as the host receives it.
Json profile_request_json(const ProfileRequest& request);

// "claude", "codex", "kimi" → the kind.
std::optional<acp::ProfileKind> profile_kind_from_name(std::string_view name);

struct AuthProfileView {
  std::string id;
  std::string name;
  acp::ProfileKind provider = acp::ProfileKind::Claude;
  std::optional<std::string> region;
  std::vector<std::string> agents;
};

struct ProfileInstructions {
  std::string profile_id;
  acp::ProfileKind provider = acp::ProfileKind::Claude;
  bool powershell = false;
  std::string command;
};

// The answer's first key and value, read from the host's JSON answer, or `kNoProfileAnswer`.
// Written in the fixed key orders: profile "id", "name", "provider", "region" (when present),
// "agents"; status "state", "email", "organization", "plan", then the usage limits when
// observed; instructions "profile_id", "provider", "shell" ("powershell" | "posix"), "command".
Result<std::pair<std::string, Json>> read_profile_answer(const Json& answer);

// Appends the usage-limit keys of `usage` to `object`: "limits", "credits" (when known),
// "observed_at_ms", "limits_source".
void write_usage_limits(const acp::UsageSnapshot& usage, Json& object);

rt::Task<void> handle_acp_profile(LinkContext context, OutboxSender outbox, Json request);

}  // namespace dorv::edge::ws::agents
