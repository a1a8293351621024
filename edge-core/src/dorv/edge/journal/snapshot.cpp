#include "dorv/edge/journal/snapshot.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "dorv/common/json_large.hpp"
#include "dorv/common/json_read.hpp"
#include "dorv/common/utf8.hpp"
#include "dorv/edge/fs/atomic_write.hpp"
#include "dorv/edge/fs/sys_error.hpp"
#include "dorv/edge/journal/compact_json.hpp"
#include "dorv/edge/journal/context_store.hpp"

namespace dorv::edge::journal {
namespace {

namespace jr = dorv::json_read;
using Members = Json::object_t::Container;

// Nesting a record may reach; deeper text is refused as corrupt rather than walked.
constexpr std::size_t kMaxDepth = 128;

// ---------------------------------------------------------------- encoding

// Writes the snapshot, or only counts its bytes (`out` null). The counting pass comes first
// and checks every string; it sizes the buffer exactly, so the encoding never holds a grown
// copy of itself, and refuses an oversized snapshot before building it.
// A writer made with `Utf8Check::Verify` checks strings itself (a record encoded on its own,
// without a counting pass before it).
class Encoder {
 public:
  explicit Encoder(std::string* out, Utf8Check check = Utf8Check::AlreadyVerified) : out_(out), check_(check) {}
  std::size_t counted() const { return count_; }

  Status state(const State& s) {
    raw(kHead);
    number(s.version);
    raw(kEntriesOpen);
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
      if (i > 0) raw(kComma);
      DORV_TRY(entry(s.entries[i]));
    }
    raw(kFloorKey);
    number(s.admission_floor_ms);
    raw(kContextsOpen);
    for (std::size_t i = 0; i < s.contexts.size(); ++i) {
      if (i > 0) raw(kComma);
      DORV_TRY(context(s.contexts[i]));
    }
    raw(kTail);
    return {};
  }

  // The pieces of the snapshot of `s`: the glue between records (`glue` holds what is not a
  // constant) and each record's kept encoding, made and kept now for a record that has none.
  // `held` keeps every encoding in `pieces` alive. Nothing is joined.
  static Status pieces(const State& s, std::string& glue, std::vector<std::string_view>& pieces,
                       std::vector<std::shared_ptr<const std::string>>& held) {
    char version[24], floor[24];
    const std::string_view version_text = digits(s.version, version);
    const std::string_view floor_text = digits(s.admission_floor_ms, floor);
    glue.reserve(kEntriesOpen.size() + version_text.size() + kFloorKey.size() + floor_text.size() +
                 kContextsOpen.size());
    glue.append(version_text).append(kEntriesOpen);
    const std::size_t head_end = glue.size();
    glue.append(kFloorKey).append(floor_text).append(kContextsOpen);
    const std::string_view head(glue.data(), head_end);
    const std::string_view middle(glue.data() + head_end, glue.size() - head_end);

    pieces.reserve(2 * (s.entries.size() + s.contexts.size()) + 4);
    held.reserve(s.entries.size() + s.contexts.size());
    pieces.push_back(kHead);
    pieces.push_back(head);
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
      if (i > 0) pieces.push_back(kComma);
      pieces.push_back(*held.emplace_back(DORV_TRY(kept(s.entries[i], &Encoder::entry))));
    }
    pieces.push_back(middle);
    for (std::size_t i = 0; i < s.contexts.size(); ++i) {
      if (i > 0) pieces.push_back(kComma);
      pieces.push_back(*held.emplace_back(DORV_TRY(kept(s.contexts[i], &Encoder::context))));
    }
    pieces.push_back(kTail);
    return {};
  }

 private:
  static constexpr std::string_view kHead = "{\"version\":";
  static constexpr std::string_view kEntriesOpen = ",\"entries\":[";
  static constexpr std::string_view kFloorKey = "],\"admission_floor_ms\":";
  static constexpr std::string_view kContextsOpen = ",\"contexts\":[";
  static constexpr std::string_view kTail = "]}";
  static constexpr std::string_view kComma = ",";

  static std::string_view digits(std::uint64_t n, char (&buffer)[24]) {
    auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
    return {buffer, static_cast<std::size_t>(end - buffer)};
  }

  // The record's kept encoding, made (strings checked) and kept when it had none.
  template <class R>
  static Result<std::shared_ptr<const std::string>> kept(const R& r, Status (Encoder::*encode)(const R&)) {
    if (r.encoding.bytes) return r.encoding.bytes;
    auto bytes = std::make_shared<std::string>();
    Encoder own(bytes.get(), Utf8Check::Verify);
    DORV_TRY((own.*encode)(r));
    r.encoding.bytes = bytes;
    return std::shared_ptr<const std::string>(std::move(bytes));
  }

  void raw(std::string_view text) {
    if (out_) {
      out_->append(text);
    } else {
      count_ += text.size();
    }
  }
  void number(std::uint64_t n) {
    char buffer[24];
    raw(digits(n, buffer));
  }
  Status string(std::string_view text) {
    if (out_) return append_json_string(*out_, text, check_);
    if (!is_valid_utf8(text)) return Err("a string is not valid UTF-8");
    count_ += json_string_length(text);
    return {};
  }
  Status json(const Json& value) {
    if (out_) return append_compact(*out_, value, check_);
    count_ += DORV_TRY(checked_compact_length(value));
    return {};
  }
  Status opt_string(const std::optional<std::string>& text) {
    if (!text) {
      raw("null");
      return {};
    }
    return string(*text);
  }
  void opt_number(const std::optional<std::uint64_t>& n) {
    if (n) {
      number(*n);
    } else {
      raw("null");
    }
  }
  Status opt_json(const std::optional<Json>& value) {
    if (!value) {
      raw("null");
      return {};
    }
    return json(*value);
  }
  void boolean(bool b) { raw(b ? "true" : "false"); }

  Status entry(const Entry& e) {
    raw("{\"agent\":");
    DORV_TRY(string(e.agent));
    raw(",\"conversation\":");
    DORV_TRY(string(e.conversation));
    raw(",\"turn\":");
    DORV_TRY(string(e.turn));
    raw(",\"result_id\":");
    DORV_TRY(string(e.result_id));
    raw(",\"generation\":");
    number(e.generation);
    raw(",\"last_sequence\":");
    number(e.last_sequence);
    raw(",\"payload_hash\":");
    DORV_TRY(string(e.payload_hash));
    raw(",\"prompt\":");
    DORV_TRY(opt_string(e.prompt));
    raw(",\"issued_at_ms\":");
    opt_number(e.issued_at_ms);
    raw(",\"created\":");
    number(e.created);
    raw(",\"started\":");
    opt_number(e.started);
    raw(",\"ended\":");
    opt_number(e.ended);
    raw(",\"terminal\":");
    DORV_TRY(opt_json(e.terminal));
    if (e.session) {
      raw(",\"session\":");
      DORV_TRY(json(session_usage_value(*e.session)));
    }
    raw(",\"tools\":");
    DORV_TRY(json(checkpoint_value(e.tools)));
    raw(",\"continued_from\":");
    DORV_TRY(opt_json(e.continued_from));
    raw(",\"session_binding\":");
    DORV_TRY(opt_string(e.session_binding));
    raw(",\"released\":");
    DORV_TRY(opt_string(e.released));
    raw(",\"conversation_claimed\":");
    boolean(e.conversation_claimed);
    raw("}");
    return {};
  }

  Status context(const Context& c) {
    raw("{\"agent\":");
    DORV_TRY(string(c.agent));
    raw(",\"conversation\":");
    DORV_TRY(string(c.conversation));
    raw(",\"binding\":");
    DORV_TRY(string(c.binding));
    raw(",\"dossier\":");
    DORV_TRY(json(c.dossier));
    raw(",\"interruption\":");
    DORV_TRY(opt_json(c.interruption));
    raw(",\"continuation_turn\":");
    DORV_TRY(opt_string(c.continuation_turn));
    raw(",\"touched_ms\":");
    number(c.touched_ms);
    raw(",\"session\":");
    DORV_TRY(opt_string(c.session));
    raw("}");
    return {};
  }

  std::string* out_;
  Utf8Check check_;
  std::size_t count_ = 0;
};

// ---------------------------------------------------------------- decoding

// A member of a record: its key, whether the record needs it, and for a second spelling the
// index of the member it stands for.
struct Key {
  std::string_view name;
  bool required = false;
  int alias_of = -1;
};

// Walks the members of the object `value` (parsed with repeats kept) in arrival order and
// hands each known one to `take(index, member)`. Unknown members are skipped; a member seen
// twice (also under its second spelling) is "duplicate field `{}`"; then the first missing
// required member in table order is "missing field `{}`".
template <class Take>
Status read_object(Json& value, std::string_view record, std::span<const Key> keys, Take&& take) {
  if (!value.is_object()) return Err(jr::invalid_type(value, fmt::format("struct {}", record)));
  std::uint64_t seen = 0;
  for (auto& [key, member] : static_cast<Members&>(value.get_ref<Json::object_t&>())) {
    std::size_t index = 0;
    while (index < keys.size() && keys[index].name != key) ++index;
    if (index == keys.size()) continue;
    if (keys[index].alias_of >= 0) index = static_cast<std::size_t>(keys[index].alias_of);
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return Err(jr::duplicate_field(keys[index].name));
    seen |= bit;
    DORV_TRY(take(index, member));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].required && keys[i].alias_of < 0 && !(seen & (std::uint64_t{1} << i)))
      return Err(jr::missing_field(keys[i].name));
  }
  return {};
}

Status take(Json& value, std::string& out) {
  if (!value.is_string()) return Err(jr::invalid_type(value, "a string"));
  out = std::move(value.get_ref<std::string&>());
  return {};
}

Status take(Json& value, std::uint64_t& out) { return jr::read(value, out); }
Status take(Json& value, std::uint32_t& out) { return jr::read(value, out); }
Status take(Json& value, bool& out) { return jr::read(value, out); }

// Any JSON value; a repeated member inside it keeps its first place and its last value.
Status take(Json& value, Json& out) {
  out = std::move(value);
  collapse_repeated_members(out);
  return {};
}

// The record reader sees repeated members itself and refuses them.
Status take(Json& value, SessionUsage& out) {
  auto usage = SessionUsage::from_json(value);
  if (!usage) return Err(std::move(usage).error());
  out = std::move(*usage);
  return {};
}

template <class T>
Status take(Json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  DORV_TRY(take(value, inner));
  out = std::move(inner);
  return {};
}

Status take(Json& value, Checkpoint& out) {
  static constexpr Key kKeys[] = {{"observed", true}, {"truncated", true}, {"calls", true}};
  return read_object(value, "Checkpoint", kKeys, [&](std::size_t index, Json& member) -> Status {
    switch (index) {
      case 0:
        return take(member, out.observed);
      case 1:
        return take(member, out.truncated);
      default:
        break;
    }
    if (!member.is_object()) return Err(jr::invalid_type(member, "a map"));
    out.calls.clear();
    for (auto& [key, call] : static_cast<Members&>(member.get_ref<Json::object_t&>())) {
      Json taken;
      DORV_TRY(take(call, taken));
      out.calls.insert_or_assign(key, std::move(taken));  // a repeated call key keeps the last
    }
    return {};
  });
}

Status take_entry(Json& value, Entry& e) {
  static constexpr Key kKeys[] = {
      {"agent", true},         {"conversation", true},     {"turn", true},
      {"result_id", true},     {"generation", true},       {"last_sequence"},
      {"payload_hash", true},  {"prompt"},                 {"issued_at_ms"},
      {"created", true},       {"started"},                {"ended"},
      {"terminal"},            {"session"},                {"tools"},
      {"continued_from"},      {"session_binding"},        {"released"},
      {"conversation_claimed", true},
      {"legacy_claimed", false, 18},
  };
  return read_object(value, "Entry", kKeys, [&](std::size_t index, Json& member) -> Status {
    switch (index) {
      case 0: return take(member, e.agent);
      case 1: return take(member, e.conversation);
      case 2: return take(member, e.turn);
      case 3: return take(member, e.result_id);
      case 4: return take(member, e.generation);
      case 5: return take(member, e.last_sequence);
      case 6: return take(member, e.payload_hash);
      case 7: return take(member, e.prompt);
      case 8: return take(member, e.issued_at_ms);
      case 9: return take(member, e.created);
      case 10: return take(member, e.started);
      case 11: return take(member, e.ended);
      case 12: return take(member, e.terminal);
      case 13: return take(member, e.session);
      case 14: return take(member, e.tools);
      case 15: return take(member, e.continued_from);
      case 16: return take(member, e.session_binding);
      case 17: return take(member, e.released);
      default: return take(member, e.conversation_claimed);
    }
  });
}

Status take_context(Json& value, Context& c) {
  static constexpr Key kKeys[] = {
      {"agent", true},   {"conversation", true}, {"binding", true},    {"dossier", true},
      {"interruption"},  {"continuation_turn"},  {"touched_ms"},       {"session"},
  };
  return read_object(value, "Context", kKeys, [&](std::size_t index, Json& member) -> Status {
    switch (index) {
      case 0: return take(member, c.agent);
      case 1: return take(member, c.conversation);
      case 2: return take(member, c.binding);
      case 3: return take(member, c.dossier);
      case 4: return take(member, c.interruption);
      case 5: return take(member, c.continuation_turn);
      case 6: return take(member, c.touched_ms);
      default: return take(member, c.session);
    }
  });
}

template <class T, class TakeOne>
Status take_list(Json& value, std::vector<T>& out, TakeOne take_one) {
  if (!value.is_array()) return Err(jr::invalid_type(value, "a sequence"));
  out.clear();
  out.reserve(value.size());
  for (auto& element : value) {
    T item{};
    DORV_TRY(take_one(element, item));
    out.push_back(std::move(item));
  }
  return {};
}

Status take_state(Json& value, State& s) {
  static constexpr Key kKeys[] = {
      {"version", true}, {"entries", true}, {"admission_floor_ms", true}, {"contexts"}};
  return read_object(value, "State", kKeys, [&](std::size_t index, Json& member) -> Status {
    switch (index) {
      case 0: return take(member, s.version);
      case 1: return take_list(member, s.entries, take_entry);
      case 2: return take(member, s.admission_floor_ms);
      default: return take_list(member, s.contexts, take_context);
    }
  });
}

// ---------------------------------------------------------------- rules

bool id_ok(std::string_view id) { return !id.empty() && id.size() <= kMaxIdBytes; }

bool checkpoint_ok(const Checkpoint& tools) {
  if (tools.calls.size() > kMaxCheckpointCalls) return false;
  for (const auto& [key, call] : tools.calls) {
    if (key.empty() || key.size() > kMaxCallKeyBytes || !call.is_object()) return false;
  }
  return compact_length(checkpoint_value(tools)) <= kMaxCheckpointBytes;
}

struct TripleHash {
  std::size_t operator()(const std::tuple<std::string_view, std::string_view, std::string_view>& t)
      const {
    const std::hash<std::string_view> h;
    return (h(std::get<0>(t)) * 31 + h(std::get<1>(t))) * 31 + h(std::get<2>(t));
  }
};

Status check_state(const State& s) {
  if (s.version < 1 || s.version > 3) return Err(std::string(kCapacityCorruptError));
  if (!valid_journal_contexts(s.contexts)) return Err(std::string(kCapacityCorruptError));
  if (s.entries.size() > kMaxEntries) return Err(std::string(kCapacityCorruptError));
  std::size_t unreleased = 0;
  for (const auto& e : s.entries) unreleased += e.released ? 0 : 1;
  if (unreleased > kMaxUnreleasedEntries) return Err(std::string(kCapacityCorruptError));

  std::unordered_set<std::tuple<std::string_view, std::string_view, std::string_view>, TripleHash>
      turns;
  std::unordered_set<std::string_view> result_ids;
  turns.reserve(s.entries.size());
  result_ids.reserve(s.entries.size());
  auto entry_ok = [&](const Entry& e) {
    if (!id_ok(e.agent) || !id_ok(e.conversation) || !id_ok(e.turn)) return false;
    if (!turns.emplace(e.agent, e.conversation, e.turn).second) return false;
    if (!result_ids.insert(e.result_id).second || !is_hex_of_length(e.result_id, 32)) return false;
    if (e.generation == 0 || !is_hex_of_length(e.payload_hash, 64)) return false;
    if (e.issued_at_ms && *e.issued_at_ms == 0) return false;
    if (e.released) {
      if (e.terminal || !e.ended) return false;
      if (*e.released != kReleasedExpired && *e.released != kReleasedAcknowledged) return false;
    } else if (e.terminal.has_value() != e.ended.has_value()) {
      return false;
    }
    if (e.text.size() > kMaxTurnTextBytes) return false;
    if (e.prompt && json_string_length(*e.prompt) > kMaxPromptBytes) return false;
    if (!checkpoint_ok(e.tools)) return false;
    if (e.continued_from && !valid_continuation_value(*e.continued_from)) return false;
    if (e.session_binding && !is_hex_of_length(*e.session_binding, 64)) return false;
    if (e.terminal && !valid_terminal_record(*e.terminal)) return false;
    if (e.terminal && json_member(*e.terminal, "session_id") != nullptr &&
        (s.version == 1 || e.session))
      return false;
    if (e.session) {
      if (s.version == 1 || e.released || !session_usage_is_valid(*e.session)) return false;
      std::size_t weight = compact_length(session_usage_value(*e.session));
      if (e.terminal) weight += compact_length(*e.terminal);
      if (weight > kMaxTerminalBytes) return false;
    }
    return true;
  };
  for (const auto& e : s.entries) {
    if (!entry_ok(e)) return Err(std::string(kInvalidRecordError));
  }
  return {};
}

std::string corrupt(std::string_view description) {
  return fmt::format("acp_journal_corrupt: {}", description);
}

std::string read_error(std::string_view description) {
  return fmt::format("acp_journal_read: {}", description);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool valid_tool_checkpoint(const Checkpoint& checkpoint) { return checkpoint_ok(checkpoint); }

Json checkpoint_value(const Checkpoint& checkpoint) {
  Json calls = Json::object();
  for (const auto& [key, call] : checkpoint.calls) calls[key] = call;
  Json value = Json::object();
  value["observed"] = checkpoint.observed;
  value["truncated"] = checkpoint.truncated;
  value["calls"] = std::move(calls);
  return value;
}

bool valid_continuation_value(const Json& value) {
  if (!value.is_object() || value.size() != 4) return false;
  const Json* turn_id = json_member(value, "turn_id");
  const Json* result_id = json_member(value, "result_id");
  const Json* generation = json_member(value, "generation");
  const Json* binding = json_member(value, "binding");
  if (!turn_id || !result_id || !generation || !binding) return false;
  if (!turn_id->is_string() || !id_ok(turn_id->get_ref<const std::string&>())) return false;
  if (!result_id->is_string() || !is_hex_of_length(result_id->get_ref<const std::string&>(), 32))
    return false;
  // A whole number however it was made: parsed (unsigned) or built by the program (signed).
  const bool positive = generation->is_number_unsigned()  ? generation->get<std::uint64_t>() > 0
                        : generation->is_number_integer() ? generation->get<std::int64_t>() > 0
                                                          : false;
  if (!positive) return false;
  return binding->is_string() && is_hex_of_length(binding->get_ref<const std::string&>(), 64);
}

bool valid_terminal_record(const Json& value) {
  if (!value.is_object()) return false;
  bool text = false, truncated = false, stop = false, error = false;
  for (const auto& [key, member] : value.items()) {
    if (key == "text") {
      if (!member.is_string()) return false;
      text = true;
    } else if (key == "text_truncated") {
      if (!member.is_boolean()) return false;
      truncated = true;
    } else if (key == "usage") {
    } else if (key == "session_id") {
      if (!member.is_string() || !id_ok(member.get_ref<const std::string&>())) return false;
    } else if (key == "stop_reason") {
      if (!member.is_string()) return false;
      stop = true;
    } else if (key == "error_reason") {
      if (!member.is_string()) return false;
      error = true;
    } else {
      return false;
    }
  }
  return text && truncated && stop != error && compact_length(value) <= kMaxTerminalBytes;
}

Result<std::string> encode_journal_snapshot(const State& state) {
  Encoder counter(nullptr);
  if (auto status = counter.state(state); !status)
    return Err(fmt::format("acp_journal_encode: {}", status.error()));
  if (counter.counted() > kMaxSnapshotBytes) return Err(std::string(kSnapshotCapacityError));
  std::string out;
  out.reserve(counter.counted());
  Encoder encoder(&out);
  if (auto status = encoder.state(state); !status)
    return Err(fmt::format("acp_journal_encode: {}", status.error()));
  return out;
}

Status write_journal_snapshot(const std::filesystem::path& state_path, const State& state, KeptEncodings kept) {
  if (kept == KeptEncodings::Ignore) {
    auto bytes = encode_journal_snapshot(state);
    if (!bytes) return Err(std::move(bytes).error());
    return write_file_atomically(state_path, *bytes);
  }
  // The records' encodings go to the file as they are kept: only the records changed since the
  // last write are encoded, and the whole snapshot never exists as one buffer.
  std::string glue;
  std::vector<std::string_view> pieces;
  std::vector<std::shared_ptr<const std::string>> held;
  if (auto status = Encoder::pieces(state, glue, pieces, held); !status)
    return Err(fmt::format("acp_journal_encode: {}", status.error()));
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  if (size > kMaxSnapshotBytes) return Err(std::string(kSnapshotCapacityError));
  return write_file_atomically(state_path, pieces);
}

namespace {

// Takes the records out of a parsed snapshot and checks them.
Result<State> state_from_tree(Json& tree) {
  State state;
  if (auto status = take_state(tree, state); !status) return Err(corrupt(status.error()));
  Json().swap(tree);
  DORV_TRY(check_state(state));
  state.version = kSnapshotVersion;
  return state;
}

// The text of a snapshot while it is read and parsed, in a mapping of its own:
// - it asks for huge pages: a snapshot is tens of MiB, and on some machines filling that many
//   fresh 4 KiB pages one fault at a time costs more than parsing them;
// - it can be read a window at a time ahead of the parse (`read_window`, `read_ahead`) while
//   the parse hands back what it has read (`let_go_of_first`), so that the text is never held
//   whole beside the tree made of it. Bytes not read yet read as zero bytes, which no JSON
//   text holds: a parse that runs into them fails rather than reading them as text.
class SnapshotText {
 public:
  // How far reading keeps ahead of the parse.
  static constexpr std::size_t kWindow = 2 * kJsonConsumedStep;

  SnapshotText() = default;
  SnapshotText(const SnapshotText&) = delete;
  SnapshotText& operator=(const SnapshotText&) = delete;
  ~SnapshotText() { let_go(); }

  // Reads the whole file behind `fd` from its start: at most 40 MiB + 1 bytes, in room for
  // `expected` (its size when it was opened) that grows if the file did. The error text of a
  // failed read or of an oversized file.
  Status read(int fd, std::size_t expected) {
    const std::size_t cap = kMaxSnapshotBytes + 1;
    std::size_t room = std::min(expected + 1, cap);
    for (;;) {
      if (int e = reserve(room)) return Err(read_error(sys_error_text(e)));
      if (int e = fill(fd, room)) return Err(read_error(sys_error_text(e)));
      if (at_end_ || room == cap) break;
      room = std::min(cap, room * 2);  // the file grew since its size was read
    }
    if (size_ > kMaxSnapshotBytes) return Err(read_error("snapshot exceeds 40 MiB"));
    return {};
  }

  // Room for a file of `expected` bytes (at most 40 MiB), of which the first window is read.
  // False on any failure: the caller reads the whole file instead.
  bool read_window(int fd, std::size_t expected) {
    fd_ = fd;
    return reserve(expected + 1) == 0 && fill(fd, kWindow) == 0;
  }
  // The parse has passed `passed` bytes: keep a window read beyond them.
  void read_ahead(std::size_t passed) {
    if (fill(fd_, passed + kWindow) != 0) failed_ = true;
  }
  // Reads the rest: true when the file held exactly `expected` bytes and every read worked.
  bool read_rest(std::size_t expected) {
    return !failed_ && fill(fd_, capacity_) == 0 && at_end_ && size_ == expected;
  }

  // The text as it will be once read; its unread part reads as zero bytes.
  std::string_view view(std::size_t size) const { return {data_, size}; }
  std::string_view view() const { return view(size_); }

  // The first `count` bytes will not be looked at again (whole pages of them are returned).
  void let_go_of_first(std::size_t count) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t upto = std::min(count, size_) / page * page;
    if (upto <= released_) return;
    ::munmap(data_ + released_, upto - released_);
    released_ = upto;
  }

  void let_go() {
    if (data_) ::munmap(data_ + released_, capacity_ - released_);
    data_ = nullptr;
    capacity_ = size_ = released_ = 0;
    at_end_ = failed_ = false;
  }

 private:
  int reserve(std::size_t room) {
    void* grown = data_ ? ::mremap(data_, capacity_, room, MREMAP_MAYMOVE)
                        : ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) return errno;
    data_ = static_cast<char*>(grown);
    capacity_ = room;
    (void)::madvise(data_, capacity_, MADV_HUGEPAGE);  // a hint; without it 4 KiB pages serve
    return 0;
  }

  // Reads until `upto` bytes are there, the room is full or the file ends; the errno of a
  // failed read, else 0.
  int fill(int fd, std::size_t upto) {
    upto = std::min(upto, capacity_);
    while (size_ < upto && !at_end_) {
      ssize_t n = ::pread(fd, data_ + size_, upto - size_, static_cast<off_t>(size_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) at_end_ = true;
      size_ += static_cast<std::size_t>(n);
    }
    return 0;
  }

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t released_ = 0;  // leading bytes already returned
  int fd_ = -1;
  bool at_end_ = false;
  bool failed_ = false;
};

}  // namespace

Result<State> decode_journal_snapshot(std::string text) {
  auto parsed = parse_json_keeping_repeats(text, kMaxDepth);
  std::string().swap(text);  // the tree holds everything now; halve the peak
  if (!parsed) return Err(corrupt(parsed.error()));
  return state_from_tree(*parsed);
}

Result<State> load_journal_snapshot(const std::filesystem::path& state_path, int lock_fd) {
  // O_NONBLOCK: a FIFO planted at the name must not stall the open; it fails the type test.
  Fd fd(::open(state_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    if (e != ENOENT) return Err(read_error(sys_error_text(e)));
    struct stat lock_stat {};
    if (::fstat(lock_fd, &lock_stat) != 0) return Err(sys_error_text(errno));
    if (lock_stat.st_size > 0) return Err(std::string(kMissingSnapshotError));
    return State{};
  }
  struct stat file_stat {};
  if (::fstat(fd.get(), &file_stat) != 0) return Err(sys_error_text(errno));
  if (!S_ISREG(file_stat.st_mode)) return Err(read_error("expected a regular snapshot file"));

  // The usual case: a snapshot of the size it had when opened, read a window ahead of a parse
  // that takes only well-formed text.
  const auto expected = static_cast<std::size_t>(file_stat.st_size);
  std::optional<Json> tree;
  if (expected <= kMaxSnapshotBytes) {
    SnapshotText text;
    if (text.read_window(fd.get(), expected)) {
      tree = parse_well_formed_json_keeping_repeats(text.view(expected), kMaxDepth, [&](std::size_t passed) {
        text.let_go_of_first(passed);
        text.read_ahead(passed);
      });
      if (!text.read_rest(expected)) tree.reset();
    }
  }
  if (!tree) {
    // Anything else (nearly always an error): the whole text at once, for the JSON library's
    // own answer and texts, and for the reader's.
    SnapshotText text;
    DORV_TRY(text.read(fd.get(), expected));
    auto parsed = parse_json_keeping_repeats(text.view(), kMaxDepth);
    text.let_go();
    if (!parsed) return Err(corrupt(parsed.error()));
    tree = std::move(*parsed);
  }
  return state_from_tree(*tree);
}

}  // namespace dorv::edge::journal
