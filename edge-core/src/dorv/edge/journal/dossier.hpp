// A conversation's dossier: what a later process of the same agent needs to take the
// conversation's session up again (the agent's session id and the process that held it, how
// the session was opened, the identities of its directory roots, the applied settings, the
// owner's briefing, the instance and adapter version that wrote it, the system prompt and the
// configuration the agent reported). It is stored as the `dossier` of the conversation's
// journal context.
//
// Guarantees:
// - `dossier_value` writes every member, in the fixed order, an absent optional value as null;
//   `options` in ascending byte order of their ids. Reading that value back gives the same
//   record, and writing it again the same bytes.
// - `read_dossier` is strict: the value and every nested record must be objects; keys it does
//   not know are skipped; a key given twice is "duplicate field `{}`", a required key missing
//   "missing field `{}`"; integers must be plain whole numbers in range (no sign, fraction or
//   exponent). Inside `options` a repeated id keeps its last value. The first problem is the
//   answer.
// - A root's birth time (where the file system reports one) is kept as `birth_ns` after the four
//   identity members, so a directory made again under a reused inode number still counts as
//   changed after the conversation was retired. Readers that do not know it skip it.
// - Pure: no I/O, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/acp/agent/roots.hpp"
#include "dorv/edge/acp/agent/session_records.hpp"
#include "dorv/edge/acp/proto/session_open.hpp"

namespace dorv::edge::journal {

// What the session was opened with.
struct DossierOpened {
  std::string cwd;
  std::vector<std::string> additional;
  std::vector<acp::McpServer> mcp_servers;
  bool operator==(const DossierOpened&) const = default;
};

struct Dossier {
  std::string id;                 // the agent's native session id
  std::uint32_t process_id = 0;   // the agent process that held the session
  DossierOpened opened;
  std::vector<acp::Identity> roots;  // cwd first, then each additional directory
  acp::Applied applied;
  std::optional<std::string> briefing;
  acp::SessionConfig config;
  std::optional<std::string> instance;
  std::optional<std::string> adapter_version;
  std::optional<std::string> system_prompt;
  bool operator==(const Dossier&) const = default;
};

// The dossier's JSON object (members in order; absent values null).
Json dossier_value(const Dossier& dossier);

// The record from a JSON value (which may carry repeated members, see
// `parse_json_keeping_repeats`), or the reader's message.
Result<Dossier> read_dossier(const Json& value);

struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// White space trimmed, leading lower-case "v"s removed, split at every "."; of the first three
// pieces the leading ASCII digits (none, or too many for 64 bits, read as 0); missing pieces 0.
VersionTriple parse_version_triple(std::string_view text);

// Whether `a` is a greater version than `b` (major, then minor, then patch).
bool version_is_newer(std::string_view a, std::string_view b);

}  // namespace dorv::edge::journal
