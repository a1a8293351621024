/*
 * Decodes the ACP registry with a push parser whose events drive a hand-written state machine,
 * then fetches and caches the decoded list. State keeps a stack of open containers, an Expect
 * value naming what the next value must be, and pointers into the agent or distribution being
 * filled. Key events set the expectation for a member, array elements advance a field index, and
 * close events check a record and commit it. Agent and distribution records come either as objects
 * or as arrays of fields in order. RegistryCache runs fetches one at a time under its mutex and
 * keeps the last list or error with the time it was filled.
 */
#include "dorv/edge/acp/catalog/registry.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "dorv/common/json.hpp"
#include "dorv/common/json_push_parser.hpp"
#include "dorv/common/json_read.hpp"

namespace dorv::edge::acp {
namespace {

using json_read::duplicate_field;
using json_read::invalid_length;
using json_read::missing_field;

// What the next value must be.
enum class Expect : std::uint8_t {
  Registry,      // the document
  AgentsList,    // `agents`
  Agent,         // one element of `agents`
  RequiredText,  // `id`, `name`
  OptionalText,  // `version`, `description`, `icon`, `package`: a string or null
  DistributionMap,
  Distribution,
  ArgsList,
  ArgText,
  Skip,          // an unknown member's value, whatever it is
  TooMany,       // an element past a record's last field
  Nothing,       // an object waits for a key, or the document is complete
};

enum class Frame : std::uint8_t {
  RegistryObject,
  RegistryArray,
  AgentsArray,
  AgentObject,
  AgentArray,
  DistributionMapObject,
  DistributionObject,
  DistributionArray,
  ArgsArray,
};

// One entry per open container. Bit i of seen stands for field i of kAgentFields or
// kDistributionFields; in the registry object, bit 0 stands for `agents`.
struct Open {
  Frame frame;
  std::uint8_t index = 0;  // array form: the field the next element fills
  std::uint8_t seen = 0;   // object form: fields seen, a bit each
};

// A field's position in these tables is both the index expect_field switches on and its bit in
// Open::seen, so reordering them would file values under the wrong field.
constexpr std::string_view kAgentFields[] = {"id", "name", "version", "description", "icon", "distribution"};
constexpr std::string_view kDistributionFields[] = {"package", "args"};

// For example, ("Agent", 6) gives "struct Agent with 6 elements".
std::string record_expectation(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} elements", name, fields);
}

}  // namespace

struct RegistryDecoder::State final : JsonEvents {
  // The parser reports its events to this State and refuses nesting deeper than
  // kAcpRegistryMaxDepth.
  JsonPushParser parser{*this, kAcpRegistryMaxDepth};
  AgentList agents;
  std::vector<Open> stack;
  Expect expect = Expect::Registry;
  // Counts containers opened inside a skipped value; while it is above zero, every event is
  // ignored.
  int skip_depth = 0;
  Agent agent;
  Distribution distribution;
  std::string distribution_kind;
  // These pointers say where the next text lands, and expect_field sets them before the value
  // arrives.
  std::string* required_text = nullptr;
  std::optional<std::string>* optional_text = nullptr;

  // ---- what each position expects ----

  void expect_field(Frame frame, std::uint8_t index) {
    switch (frame) {
      case Frame::RegistryObject:
      case Frame::RegistryArray:
        // In the registry's array form, element 0 is the agents list and any later element is
        // TooMany.
        expect = index == 0 ? Expect::AgentsList : Expect::TooMany;
        return;
      case Frame::AgentObject:
      case Frame::AgentArray:
        switch (index) {
          case 0: expect = Expect::RequiredText; required_text = &agent.id; return;
          case 1: expect = Expect::RequiredText; required_text = &agent.name; return;
          case 2: expect = Expect::OptionalText; optional_text = &agent.version; return;
          case 3: expect = Expect::OptionalText; optional_text = &agent.description; return;
          case 4: expect = Expect::OptionalText; optional_text = &agent.icon; return;
          // Index 5 is the distribution map; a seventh element of an Agent array (index 6) is
          // TooMany.
          case 5: expect = Expect::DistributionMap; return;
          default: expect = Expect::TooMany; return;
        }
      case Frame::DistributionObject:
      case Frame::DistributionArray:
        if (index == 0) {
          expect = Expect::OptionalText;
          optional_text = &distribution.package;
        } else {
          expect = index == 1 ? Expect::ArgsList : Expect::TooMany;
        }
        return;
      case Frame::AgentsArray:
        expect = Expect::Agent;
        return;
      case Frame::ArgsArray:
        expect = Expect::ArgText;
        return;
      case Frame::DistributionMapObject:
        expect = Expect::Distribution;
        return;
    }
  }

  // A value ended: an array moves on to its next element, an object waits for a key.
  void value_done() {
    if (stack.empty()) {
      expect = Expect::Nothing;
      return;
    }
    Open& top = stack.back();
    switch (top.frame) {
      case Frame::RegistryArray:
      case Frame::AgentArray:
      case Frame::DistributionArray:
        // Array forms count elements: after an Agent array's id and name, the index is 2 and the
        // optional version is expected next. The cap at 255 keeps the uint8_t from wrapping back
        // to a valid field.
        if (top.index < 255) ++top.index;
        expect_field(top.frame, top.index);
        return;
      case Frame::AgentsArray:
      case Frame::ArgsArray:
        // The agents and args lists have no positions, so every element expects the same kind of
        // value.
        expect_field(top.frame, 0);
        return;
      default:
        // Object frames wait for the next key, which sets the expectation.
        expect = Expect::Nothing;
        return;
    }
  }

  std::string too_many() const {
    const Open& top = stack.back();
    // index is the zero-based position of the surplus element, so the count is one more; for
    // example, a seventh element in an Agent array reports 7.
    const std::size_t count = static_cast<std::size_t>(top.index) + 1;
    switch (top.frame) {
      case Frame::RegistryArray: return invalid_length(count, record_expectation("Registry", 1));
      case Frame::AgentArray: return invalid_length(count, record_expectation("Agent", 6));
      default: return invalid_length(count, record_expectation("Distribution", 2));
    }
  }

  // The wrong kind of value for the current expectation; `what` describes it.
  Status wrong(std::string_view what) const {
    std::string_view expected;
    switch (expect) {
      case Expect::Registry: expected = "struct Registry"; break;
      case Expect::AgentsList:
      case Expect::ArgsList: expected = "a sequence"; break;
      case Expect::Agent: expected = "struct Agent"; break;
      case Expect::RequiredText:
      case Expect::OptionalText:
      case Expect::ArgText: expected = "a string"; break;
      case Expect::DistributionMap: expected = "a map"; break;
      case Expect::Distribution: expected = "struct Distribution"; break;
      // A surplus element is reported as a length error rather than a type error.
      case Expect::TooMany: return Err(too_many());
      default: expected = "nothing"; break;
    }
    return Err(fmt::format("invalid type: {}, expected {}", what, expected));
  }

  // ---- events ----

  Status open(bool object) {
    // A container under Skip, or any container nested inside one, only raises the depth. The
    // matching close at depth zero then completes the skipped value.
    if (skip_depth > 0 || expect == Expect::Skip) {
      ++skip_depth;
      return {};
    }
    Frame frame;
    switch (expect) {
      case Expect::Registry:
        frame = object ? Frame::RegistryObject : Frame::RegistryArray;
        break;
      case Expect::AgentsList:
        if (object) return wrong("map");
        frame = Frame::AgentsArray;
        break;
      case Expect::Agent:
        // Each record is reset before it is filled, so fields left out of one agent do not carry
        // over from the previous one.
        agent = Agent{};
        frame = object ? Frame::AgentObject : Frame::AgentArray;
        break;
      case Expect::DistributionMap:
        if (!object) return wrong("sequence");
        frame = Frame::DistributionMapObject;
        break;
      case Expect::Distribution:
        distribution = Distribution{};
        frame = object ? Frame::DistributionObject : Frame::DistributionArray;
        break;
      case Expect::ArgsList:
        if (object) return wrong("map");
        frame = Frame::ArgsArray;
        break;
      default:
        return wrong(object ? "map" : "sequence");
    }
    // Array frames pick field 0 at once, while object frames wait for a key.
    stack.push_back(Open{frame});
    if (object) {
      expect = Expect::Nothing;
    } else {
      expect_field(frame, 0);
    }
    return {};
  }

  Status close() {
    if (skip_depth > 0) {
      // Closing the outermost skipped container completes the skipped member's value in its
      // parent.
      if (--skip_depth == 0) value_done();
      return {};
    }
    const Open top = stack.back();
    stack.pop_back();
    switch (top.frame) {
      case Frame::AgentObject:
        // An object agent must have seen id (bit 0) and name (bit 1); the other fields may be
        // absent.
        if (!(top.seen & 1)) return Err(missing_field("id"));
        if (!(top.seen & 2)) return Err(missing_field("name"));
        agents.push_back(std::move(agent));
        break;
      case Frame::AgentArray:
        // An Agent array needs at least id and name, which leaves index at 2; a one-element array
        // such as ["a"] reports length 1.
        if (top.index < 2) return Err(invalid_length(top.index, record_expectation("Agent", 6)));
        agents.push_back(std::move(agent));
        break;
      case Frame::DistributionObject:
      case Frame::DistributionArray:
        // A kind named twice: the later value replaces the earlier.
        agent.distribution.insert_or_assign(std::move(distribution_kind), std::move(distribution));
        // The distribution is filed under the key read in the distribution map, and clearing the
        // kind readies it for the next key.
        distribution_kind.clear();
        break;
      default:
        break;
    }
    // The closed container is a completed value of its parent, so the parent frame moves on.
    value_done();
    return {};
  }

  Status begin_object() override { return open(true); }
  Status begin_array() override { return open(false); }
  Status end_object() override { return close(); }
  Status end_array() override { return close(); }

  Status key(std::string_view name) override {
    if (skip_depth > 0) return {};
    Open& top = stack.back();
    std::span<const std::string_view> fields;
    switch (top.frame) {
      case Frame::RegistryObject:
        // Only `agents` is known at top level, and other keys are skipped. Bit 0 rejects a second
        // `agents`.
        if (name != "agents") {
          expect = Expect::Skip;
          return {};
        }
        if (top.seen & 1) return Err(duplicate_field(name));
        top.seen |= 1;
        expect = Expect::AgentsList;
        return {};
      case Frame::DistributionMapObject:
        // Any key names a distribution kind, which is held until that distribution closes.
        distribution_kind.assign(name);
        expect = Expect::Distribution;
        return {};
      case Frame::AgentObject:
        fields = kAgentFields;
        break;
      case Frame::DistributionObject:
        fields = kDistributionFields;
        break;
      default:
        return Err("a member name outside an object");
    }
    std::uint8_t index = 0;
    while (index < fields.size() && fields[index] != name) ++index;
    if (index == fields.size()) {
      expect = Expect::Skip;
      return {};
    }
    const auto bit = static_cast<std::uint8_t>(1u << index);
    // A known field given twice is an error, while unknown keys go to Skip and may repeat freely.
    if (top.seen & bit) return Err(duplicate_field(name));
    top.seen |= bit;
    expect_field(top.frame, index);
    return {};
  }

  Status scalar_done() {
    value_done();
    return {};
  }

  Status string(std::string_view text) override {
    if (skip_depth > 0) return {};
    switch (expect) {
      case Expect::RequiredText:
        required_text->assign(text);
        break;
      case Expect::OptionalText:
        // emplace replaces any earlier value of the field, and a null resets it instead.
        optional_text->emplace(text);
        break;
      case Expect::ArgText:
        // Args are appended in document order to the distribution being filled.
        distribution.args.emplace_back(text);
        break;
      case Expect::Skip:
        break;
      default:
        return wrong(json_read::describe(Json(std::string(text))));
    }
    return scalar_done();
  }

  Status null() override {
    if (skip_depth > 0) return {};
    if (expect == Expect::OptionalText) {
      optional_text->reset();
    } else if (expect != Expect::Skip) {
      return wrong("null");
    }
    return scalar_done();
  }

  Status boolean(bool value) override {
    if (skip_depth > 0) return {};
    if (expect != Expect::Skip) return wrong(value ? "boolean `true`" : "boolean `false`");
    return scalar_done();
  }

  Status number(std::string_view text) override {
    if (skip_depth > 0) return {};
    if (expect != Expect::Skip) {
      auto value = parse_json(text);  // the grammar is already checked; this only names it
      return wrong(value ? json_read::describe(*value) : "a number");
    }
    return scalar_done();
  }
};

RegistryDecoder::RegistryDecoder() : state_(std::make_unique<State>()) {}
RegistryDecoder::~RegistryDecoder() = default;

// The event handlers above run as the parser reads this piece, and the first error a handler
// returns is this call's error.
Status RegistryDecoder::feed(std::string_view bytes) { return state_->parser.feed(bytes); }

Result<AgentList> RegistryDecoder::finish() {
  // Only a document the parser accepts as complete hands over the collected agents.
  if (auto done = state_->parser.finish(); !done) return Err(std::move(done).error());
  return std::move(state_->agents);
}

Result<AgentList> decode_acp_registry(std::string_view document) {
  RegistryDecoder decoder;
  if (auto fed = decoder.feed(document); !fed) return Err(std::move(fed).error());
  return decoder.finish();
}

Result<AgentList> download_acp_registry(const CatalogNetwork& network) {
  // The fixed registry path is appended to the configured base exactly as it stands.
  auto request = catalog_request(network, network.acp_registry_base + std::string(kAcpRegistryPath));
  RegistryDecoder decoder;
  // Each arriving piece goes straight to the decoder, and a decode error ends the stream. The two
  // labels are the subjects of the status and decode failure texts.
  if (auto streamed = stream_catalog_answer(
          request, kAcpRegistryMaxBytes, [&](std::string_view piece) { return decoder.feed(piece); },
          "the ACP registry", "decode the ACP registry");
      !streamed) {
    return Err(std::move(streamed).error());
  }
  auto agents = decoder.finish();
  // Faults found only at the end, such as an unfinished document, get the same prefix as faults
  // found while streaming.
  if (!agents) return Err("decode the ACP registry: " + agents.error());
  return agents;
}

RegistryCache::RegistryCache(Fetch fetch, Clock clock) : fetch_(std::move(fetch)), clock_(std::move(clock)) {}

Result<AgentList> RegistryCache::get() {
  // The time is read before the lock is taken, and the slot is stamped with the filler's own
  // start. So a caller that waited on another's fetch finds an age near or at zero and is served
  // from the new slot.
  const auto start = clock_();
  // Held across the fetch: callers that arrive meanwhile are served from what it brings.
  std::lock_guard lock(mutex_);
  const auto age = start > filled_at_ ? start - filled_at_ : std::chrono::steady_clock::duration::zero();
  // A list is served while younger than 3600 s, an error while younger than 300 s. An error stored
  // 200 s ago is returned without a fetch; at 300 s the registry is fetched again. An empty slot
  // matches neither check.
  if (const auto* list = std::get_if<AgentList>(&slot_); list && age < kListLifetime) return *list;
  if (const auto* error = std::get_if<std::string>(&slot_); error && age < kErrorLifetime) return Err(*error);
  auto result = fetch_();
  if (result) {
    // The slot keeps its own copy, and the caller receives the fetched result itself.
    slot_ = *result;
  } else {
    slot_ = result.error();
  }
  // The slot is stamped with the start time rather than the end, so the fetch's own duration
  // counts toward the lifetime.
  filled_at_ = start;
  return result;
}

void RegistryCache::forget() {
  std::lock_guard lock(mutex_);
  slot_ = std::monostate{};
  // With the slot empty, neither lifetime check can serve, so the next get fetches.
  filled_at_ = {};
}

namespace {

RegistryCache& process_registry_cache() {
  // Built on first use. The lambda reads catalog_network() at every fetch, so a fetch after forget
  // uses the current settings.
  static RegistryCache cache([] { return download_acp_registry(catalog_network()); });
  return cache;
}

}  // namespace

Result<AgentList> fetch_acp_registry() { return process_registry_cache().get(); }

void forget_acp_registry() { process_registry_cache().forget(); }

const Agent* catalog_find_agent(std::span<const Agent> agents, std::string_view id) {
  for (const auto& agent : agents)
    if (agent.id.size() == id.size() && agent.id == id) return &agent;
  return nullptr;
}

}  // namespace dorv::edge::acp
