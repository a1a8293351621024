#include "dorv/edge/journal/context_store.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "dorv/common/log.hpp"
#include "dorv/edge/journal/compact_json.hpp"
#include "dorv/edge/journal/usage.hpp"

namespace dorv::edge::journal {
namespace {

const std::shared_ptr<spdlog::logger>& retention_log() {
  static const auto logger = log::logger("dorv_edge_core::acp::record::context::retention");
  return logger;
}

using Pair = std::pair<std::string_view, std::string_view>;

struct PairHash {
  std::size_t operator()(const Pair& p) const {
    const std::hash<std::string_view> h;
    return h(p.first) * 31 + h(p.second);
  }
};

bool id_ok(std::string_view id) { return !id.empty() && id.size() <= kMaxIdBytes; }

bool same_pair(const Context& context, std::string_view agent, std::string_view conversation) {
  return context.agent == agent && context.conversation == conversation;
}

// The contexts whose `removed` flag is clear, checked as `valid_journal_contexts` checks a list.
bool surviving_contexts_valid(const std::vector<Context>& contexts, const std::vector<bool>& removed) {
  std::size_t count = 0;
  std::unordered_set<Pair, PairHash> seen;
  seen.reserve(contexts.size());
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (!removed.empty() && removed[i]) continue;
    const Context& c = contexts[i];
    if (++count > kMaxContexts) return false;
    if (!id_ok(c.agent) || !id_ok(c.conversation)) return false;
    if (!is_hex_of_length(c.binding, 64)) return false;
    if (c.session && !is_hex_of_length(*c.session, 64)) return false;
    if (!c.dossier.is_object() || compact_length(c.dossier) > kMaxDossierBytes) return false;
    if (c.interruption &&
        (!c.interruption->is_object() || compact_length(*c.interruption) > kMaxInterruptionBytes))
      return false;
    if (!seen.emplace(c.agent, c.conversation).second) return false;
  }
  return true;
}

// The conversations with a queued or running turn.
std::unordered_set<Pair, PairHash> active_conversations(const State& state) {
  std::unordered_set<Pair, PairHash> active;
  for (const auto& entry : state.entries) {
    if (!entry.ended) active.emplace(entry.agent, entry.conversation);
  }
  return active;
}

// Keeps the store within its bounds by marking victims in `removed`; false when a bound is
// still exceeded and nothing more may go.
bool evict_within_bounds(const State& state, std::size_t stored, std::vector<bool>& removed) {
  const auto& contexts = state.contexts;
  std::vector<std::size_t> sizes(contexts.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < contexts.size(); ++i) total += sizes[i] = dossier_encoded_size(contexts[i]);
  std::size_t count = contexts.size();
  std::optional<std::unordered_set<Pair, PairHash>> active;
  while (count > kMaxContexts || total > kMaxStoreBytes) {
    if (!active) active = active_conversations(state);
    std::size_t victim = contexts.size();
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      const Context& c = contexts[i];
      if (removed[i] || i == stored || c.interruption || c.continuation_turn) continue;
      if (active->contains(Pair(c.agent, c.conversation))) continue;
      if (victim == contexts.size() || c.touched_ms < contexts[victim].touched_ms) victim = i;
    }
    if (victim == contexts.size()) return false;
    removed[victim] = true;
    --count;
    total -= sizes[victim];
    retention_log()->info(
        "acp: dropped the dossier of '{}' in conversation {} (the least recently active) to keep the store within {} "
        "dossiers and {} bytes",
        contexts[victim].agent, contexts[victim].conversation, kMaxContexts, kMaxStoreBytes);
  }
  return true;
}

}  // namespace

std::size_t dossier_encoded_size(const Context& context) {
  std::size_t size = compact_length(context.dossier);
  if (context.interruption) size += compact_length(*context.interruption);
  return size;
}

bool valid_journal_contexts(const std::vector<Context>& contexts) { return surviving_contexts_valid(contexts, {}); }

Status store_context_dossier(Journal& journal, std::string_view agent, std::string_view conversation,
                             std::string_view binding, Json dossier) {
  const std::uint64_t now = journal.now_ms();
  return journal.update([&](StateEdit& edit) -> Status {
    const auto& contexts = edit.contexts();
    auto found = std::find_if(contexts.begin(), contexts.end(),
                              [&](const Context& c) { return same_pair(c, agent, conversation); });
    std::size_t stored = 0;
    if (found != contexts.end()) {
      if (found->binding != binding) return Err(std::string(kForeignBindingError));
      stored = static_cast<std::size_t>(found - contexts.begin());
      Context& context = edit.context(stored);
      context.dossier = std::move(dossier);
      context.touched_ms = now;
    } else {
      Context context;
      context.agent = std::string(agent);
      context.conversation = std::string(conversation);
      context.binding = std::string(binding);
      context.dossier = std::move(dossier);
      context.touched_ms = now;
      edit.append_context(std::move(context));
      stored = contexts.size() - 1;
    }
    // A refusal commits nothing: the update rule takes the stored dossier back.
    std::vector<bool> removed(contexts.size(), false);
    if (!evict_within_bounds(edit.state(), stored, removed) || !surviving_contexts_valid(contexts, removed))
      return Err(std::string(kContextCapacityError));
    std::size_t index = 0;
    edit.erase_contexts([&](const Context&) { return removed[index++]; });
    return {};
  });
}

Result<bool> journal_forget_context(Journal& journal, std::string_view agent, std::string_view conversation) {
  return journal.update([&](StateEdit& edit) -> bool {
    return edit.erase_contexts([&](const Context& c) { return same_pair(c, agent, conversation); }) > 0;
  });
}

Result<std::optional<Json>> take_context_dossier(Journal& journal, std::string_view agent,
                                                 std::string_view conversation, std::string_view binding,
                                                 bool explicit_open) {
  auto matches = [&](const Context& c) { return same_pair(c, agent, conversation); };
  return journal.update([&](StateEdit& edit) -> Result<std::optional<Json>> {
    const auto& contexts = edit.contexts();
    auto found = std::find_if(contexts.begin(), contexts.end(), matches);
    if (found == contexts.end()) return std::optional<Json>();
    if (found->binding == binding) return std::optional<Json>(found->dossier);
    // An explicit open of a conversation bound elsewhere starts over without the old dossier.
    if (!explicit_open) return Err(std::string(kBindingChangedError));
    edit.erase_contexts(matches);
    return std::optional<Json>();
  });
}

}  // namespace dorv::edge::journal
