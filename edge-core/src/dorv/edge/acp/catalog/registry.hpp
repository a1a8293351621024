// The public ACP registry: a JSON document listing coding agents with their current release,
// description, icon and distributions. This module fetches it, decodes it strictly while it
// streams in, keeps the result in one process-wide cache, and finds an entry by id.
//
// Guarantees:
// - Decoding is strict and names the first fault: "missing field `id`", "duplicate field
//   `agents`", "invalid type: integer `5`, expected a string", "trailing characters" … (with
//   " at line {} column {}"). Records may also come as arrays of their fields in order, with
//   trailing optional fields left out. Null reads as absent for the optional texts. Unknown
//   keys are skipped whatever their value. Nesting deeper than 128 is refused.
// - The answer is decoded piece by piece as it arrives and never held whole as text; it is
//   capped at 16 MiB, and a stalled answer ends after the read limit (endpoints.hpp).
// - `fetch_acp_registry` asks the network at most once per hour after a success and once per
//   five minutes after a failure, whatever the number of callers: the cache's mutex is held
//   across the fetch, so concurrent callers wait and are then served from the slot. Ages are
//   measured on the monotonic clock; a clock that reads earlier than the slot's time counts as
//   age zero. Every caller gets its own copy. New catalog settings (`set_catalog_network`)
//   empty the slot.
// - An exception thrown out of a fetch (none is expected) leaves the slot as it was and the
//   mutex free: later callers are not locked out.
//
// Every failure is a text; callers treat it as "no registry data" and go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/edge/acp/catalog/endpoints.hpp"

namespace dorv::edge::acp {

struct Distribution {
  std::optional<std::string> package;
  std::vector<std::string> args;
};

struct Agent {
  std::string id;
  std::string name;
  std::optional<std::string> version;  // the agent's current release
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::map<std::string, Distribution> distribution;  // kind name -> how it is distributed
};

using AgentList = std::vector<Agent>;

inline constexpr std::string_view kAcpRegistryPath = "/registry/v1/latest/registry.json";
inline constexpr std::size_t kAcpRegistryMaxBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kAcpRegistryMaxDepth = 128;

// Decodes a registry document fed in pieces.
class RegistryDecoder {
 public:
  RegistryDecoder();
  ~RegistryDecoder();
  RegistryDecoder(const RegistryDecoder&) = delete;
  RegistryDecoder& operator=(const RegistryDecoder&) = delete;

  // The next piece; an error ends the decoding (later calls repeat it).
  Status feed(std::string_view bytes);
  // The end of the document: its agents, in document order.
  Result<AgentList> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A whole document at once.
Result<AgentList> decode_acp_registry(std::string_view document);

// One fetch of the registry, uncached: the agents, or "the ACP registry answered {status}",
// "decode the ACP registry: {reason}" or the HTTP client's own text for a transport failure.
Result<AgentList> download_acp_registry(const CatalogNetwork& network);

// The cache slot with its clock and its fetch, so that its timing can be tested.
class RegistryCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Fetch = std::function<Result<AgentList>()>;
  static constexpr std::chrono::seconds kListLifetime{3600};
  static constexpr std::chrono::seconds kErrorLifetime{300};

  explicit RegistryCache(Fetch fetch, Clock clock = &std::chrono::steady_clock::now);

  // The cached result while it is fresh, else a new fetch (which replaces the slot).
  Result<AgentList> get();
  // Empties the slot (after a fetch in progress has filled it): the next call fetches.
  void forget();

 private:
  Fetch fetch_;
  Clock clock_;
  std::mutex mutex_;
  // Empty, a list or an error text, with the start time of the call that filled it.
  std::variant<std::monostate, AgentList, std::string> slot_;
  std::chrono::steady_clock::time_point filled_at_{};
};

// The process-wide cache over `download_acp_registry` with the current settings. Blocks (a
// network request): call it on the blocking pool. `set_catalog_network` empties it: what it
// holds was fetched with the settings replaced.
Result<AgentList> fetch_acp_registry();
// Empties the process-wide cache; `set_catalog_network` calls it.
void forget_acp_registry();

// The first agent whose id equals `id` byte for byte, in document order, or nullptr.
const Agent* catalog_find_agent(std::span<const Agent> agents, std::string_view id);

}  // namespace dorv::edge::acp
