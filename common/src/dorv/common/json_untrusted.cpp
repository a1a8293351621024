#include "dorv/common/json_untrusted.hpp"

#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dorv/common/json_push_parser.hpp"
#include "dorv/common/result.hpp"

namespace dorv {
namespace {

using Member = std::pair<std::string, Json>;

// Objects up to this size look for repeated keys pairwise; larger ones sort an index of their
// keys.
constexpr std::size_t kPairwiseLimit = 16;

// A container of at least this many values is built at its final size, which a look at the
// text's structure finds before the parse (`scan_structure`); smaller ones are collected first
// and then made at their size. Either way no container holds room it does not use, and none is
// copied as it grows.
constexpr std::size_t kSizedFrom = 64;
// Texts at least this long are looked at first; below it the room a container may hold unused
// while it grows is a few times a small text.
constexpr std::size_t kSizingScanFrom = 64 * 1024;

// What a look at a text's structure finds (`scan_structure`): the number of values, and the
// size of every container of at least `kSizedFrom` values, by the order in which containers
// open.
struct Structure {
  std::size_t values = 1;
  struct Sized {
    std::size_t ordinal;  // 0 for the first container that opens, 1 for the next …
    std::size_t size;
  };
  std::vector<Sized> sized;  // by ordinal
};

// The structure of `text` when it is JSON, found by looking only at its structure: a value for
// the root, one more for each comma, and one more for each array or object that is not empty.
// Texts are stepped over. A text that is not JSON gets some answer, and the parse refuses it
// anyway. Containers nested deeper than `max_depth` are counted but not sized (the parse
// refuses them); so the look keeps at most `max_depth` open containers in mind.
Structure scan_structure(std::string_view text, std::size_t max_depth) {
  Structure found;
  struct Open {
    std::size_t ordinal;
    std::size_t size;
  };
  std::vector<Open> open;
  std::size_t unsized_depth = 0;  // containers open beyond `max_depth`
  std::size_t ordinal = 0;
  bool opened = false;  // the last structural byte opened an array or object
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    const bool tracked = unsized_depth == 0 && !open.empty();
    if (opened && c != ']' && c != '}') {
      ++found.values;
      if (tracked) open.back().size = 1;
    }
    opened = c == '[' || c == '{';
    if (opened) {
      if (unsized_depth > 0 || open.size() == max_depth) {
        ++unsized_depth;
      } else {
        open.push_back(Open{ordinal, 0});
      }
      ++ordinal;
    } else if (c == ']' || c == '}') {
      if (unsized_depth > 0) {
        --unsized_depth;
      } else if (!open.empty()) {
        if (open.back().size >= kSizedFrom) found.sized.push_back({open.back().ordinal, open.back().size});
        open.pop_back();
      }
    } else if (c == ',') {
      ++found.values;
      if (tracked) ++open.back().size;
    } else if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    }
  }
  // Found as they closed; wanted as they open.
  std::sort(found.sized.begin(), found.sized.end(),
            [](const Structure::Sized& a, const Structure::Sized& b) { return a.ordinal < b.ordinal; });
  return found;
}

// Repeated keys keep their first position and take their last value (what `Json::parse`
// does); the later copies are removed. Order is otherwise kept. Works on the builder's
// collected members and on an object's own (whose keys are const: entries are moved down by
// rebuilding them in place). Whether anything was merged.
template <class Members>
bool merge_repeated_keys(Members& members) {
  const std::size_t n = members.size();
  if (n < 2) return false;
  std::vector<bool> removed;
  auto merge = [&](std::size_t first, std::size_t later) {
    members[first].second = std::move(members[later].second);
    if (removed.empty()) removed.resize(n, false);
    removed[later] = true;
  };
  if (n <= kPairwiseLimit) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (!removed.empty() && removed[j]) continue;
        if (members[j].first == members[i].first) {
          merge(j, i);
          break;
        }
      }
    }
  } else {
    // Equal keys end up next to each other, in arrival order; four bytes a member, and time
    // n log n comparisons whatever the keys (no hash a sender could make collide).
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const int compared = members[a].first.compare(members[b].first);
      return compared != 0 ? compared < 0 : a < b;
    });
    std::size_t first = order[0];  // the first arrival of the key at hand
    for (std::size_t i = 1; i < n; ++i) {
      if (members[order[i]].first == members[first].first) {
        merge(first, order[i]);
      } else {
        first = order[i];
      }
    }
  }
  if (removed.empty()) return false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (removed[i]) continue;
    if (kept != i) {
      std::destroy_at(&members[kept]);
      std::construct_at(&members[kept], std::move(members[i]));
    }
    ++kept;
  }
  while (members.size() > kept) members.pop_back();
  return true;
}

// Builds the value from the reader's events. A container whose size the structure gave is
// made at that size and filled in place; a smaller one is collected in a list kept for its
// depth (and reused by the next container there) and made at its size when it closes.
class Builder {
 public:
  Builder(std::size_t max_depth, std::size_t max_values, RepeatWatch* watch, std::vector<Structure::Sized> sized)
      : max_depth_(max_depth), max_values_(max_values), watch_(watch), sized_(std::move(sized)) {}

  Json take() { return std::move(root_); }

  bool start_object() { return open(true); }
  bool key(std::string key) {
    Level& level = levels_[depth_ - 1];
    if (level.sized) {
      own_members(level.value).emplace_back(std::move(key), Json());
    } else {
      level.members.emplace_back(std::move(key), Json());
    }
    return true;
  }
  bool end_object() {
    Level& level = levels_[--depth_];
    Json object;
    bool merged = false;
    if (level.sized) {
      object = std::move(level.value);
      merged = merge_repeated_keys(own_members(object));
    } else {
      merged = merge_repeated_keys(level.members);
      object = Json(Json::value_t::object);
      object.get_ref<Json::object_t&>() = Json::object_t(std::make_move_iterator(level.members.begin()),
                                                         std::make_move_iterator(level.members.end()));
      level.members.clear();
    }
    if (merged && watch_ != nullptr && at_watched_path()) watch_->repeated = true;
    return put(std::move(object));
  }

  bool start_array() { return open(false); }
  bool end_array() {
    Level& level = levels_[--depth_];
    Json array;
    if (level.sized) {
      array = std::move(level.value);
    } else {
      array = Json(Json::value_t::array);
      array.get_ref<Json::array_t&>() = Json::array_t(std::make_move_iterator(level.elements.begin()),
                                                      std::make_move_iterator(level.elements.end()));
      level.elements.clear();
    }
    return put(std::move(array));
  }

  // A finished value goes to the open container (an object's last key) or becomes the root.
  bool put(Json value) {
    if (!value.is_structured() && !count_value()) return false;
    if (depth_ == 0) {
      root_ = std::move(value);
      return true;
    }
    Level& level = levels_[depth_ - 1];
    if (level.object) {
      (level.sized ? own_members(level.value).back().second : level.members.back().second) = std::move(value);
    } else if (level.sized) {
      level.value.get_ref<Json::array_t&>().push_back(std::move(value));
    } else {
      level.elements.push_back(std::move(value));
    }
    return true;
  }

 private:
  // An object's members as the vector they are (the object's own lookups search by key).
  static Json::object_t::Container& own_members(Json& object) { return object.get_ref<Json::object_t&>(); }

  struct Level {
    bool object = false;
    bool sized = false;
    Json value;                   // when sized: the container being filled
    std::vector<Json> elements;   // an array being collected
    std::vector<Member> members;  // an object being collected
  };

  bool open(bool object) {
    if (depth_ + 1 > max_depth_ || !count_value()) return false;
    const std::size_t ordinal = opened_++;
    if (depth_ == levels_.size()) levels_.emplace_back();
    Level& level = levels_[depth_++];
    level.object = object;
    level.sized = next_sized_ < sized_.size() && sized_[next_sized_].ordinal == ordinal;
    if (level.sized) {
      const std::size_t size = sized_[next_sized_++].size;
      if (object) {
        level.value = Json(Json::value_t::object);
        own_members(level.value).reserve(size);
      } else {
        level.value = Json(Json::value_t::array);
        level.value.get_ref<Json::array_t&>().reserve(size);
      }
    }
    return true;
  }

  // Counts a value as it begins; false past the limit. Containers count when they open, so a
  // text of many empty ones stops before they are built.
  bool count_value() { return ++values_ <= max_values_; }

  // The key of an open object's current member.
  static const std::string& current_key(Level& level) {
    return level.sized ? own_members(level.value).back().first : level.members.back().first;
  }
  static bool has_members(Level& level) {
    return level.sized ? !own_members(level.value).empty() : !level.members.empty();
  }

  // Whether the object just closed sits at the watched path: its enclosing levels are objects
  // whose current members carry the path's names. Costs nothing at any other depth.
  bool at_watched_path() {
    if (depth_ != watch_->path.size()) return false;
    for (std::size_t i = 0; i < depth_; ++i) {
      Level& level = levels_[i];
      if (!level.object || !has_members(level) || current_key(level) != watch_->path[i]) return false;
    }
    return true;
  }

  const std::size_t max_depth_;
  const std::size_t max_values_;
  RepeatWatch* const watch_;
  const std::vector<Structure::Sized> sized_;
  std::size_t next_sized_ = 0;
  std::size_t opened_ = 0;
  std::size_t values_ = 0;
  std::vector<Level> levels_;  // one per depth, kept for the next container there
  std::size_t depth_ = 0;
  Json root_;
};

// The value of a number as `Json::parse` reads it: an integer that fits 64 bits (unsigned when
// not negative), else a double; nothing when it is not finite as a double.
std::optional<Json> number_value(std::string_view text) {
  const bool integer = text.find_first_of(".eE") == std::string_view::npos;
  if (integer) {
    if (text.front() == '-') {
      std::int64_t value = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error == std::errc()) return Json(value);
    } else {
      std::uint64_t value = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error == std::errc()) return Json(value);
    }
  }
  // strtod in the "C" locale, whatever the program's: it reads the decimal point as JSON
  // writes it, and gives infinity or a rounded zero where a value is out of range.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string terminated(text);
  const double value = ::strtod_l(terminated.c_str(), nullptr, c_locale);
  if (!std::isfinite(value)) return std::nullopt;
  return Json(value);
}

// Hands the strict reader's events to the builder. A refusal of the builder ends the reading;
// its text is never shown, since a refused parse is only "not JSON".
class BuilderEvents final : public JsonEvents {
 public:
  explicit BuilderEvents(Builder& builder) : builder_(builder) {}

  Status begin_object() override { return go(builder_.start_object()); }
  Status key(std::string_view name) override { return go(builder_.key(std::string(name))); }
  Status end_object() override { return go(builder_.end_object()); }
  Status begin_array() override { return go(builder_.start_array()); }
  Status end_array() override { return go(builder_.end_array()); }
  Status string(std::string_view text) override { return go(builder_.put(Json(std::string(text)))); }
  Status number(std::string_view text) override {
    auto value = number_value(text);
    return go(value && builder_.put(std::move(*value)));
  }
  Status boolean(bool value) override { return go(builder_.put(Json(value))); }
  Status null() override { return go(builder_.put(Json(nullptr))); }

 private:
  static Status go(bool ok) { return ok ? Status{} : Err(std::string("refused")); }
  Builder& builder_;
};

// Reads `text` with the strict reader (the one `JsonPushParser`), as `Json::parse` would: a
// leading UTF-8 byte order mark is passed over. A NUL byte is a byte like any other, so one
// after the value is trailing text and refused (see the header). With a notice, a long text is
// read in pieces and the notice hears of each piece read.
bool read_into(std::string_view text, std::size_t max_depth, Builder& builder, const ReadNotice& notice) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::size_t at = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  BuilderEvents events(builder);
  JsonPushParser parser(events, max_depth);
  const std::size_t piece = notice ? kReadNoticeBytes : text.size();
  while (at < text.size()) {
    const std::size_t size = std::min(piece, text.size() - at);
    if (!parser.feed(text.substr(at, size))) return false;
    at += size;
    if (notice && at < text.size()) notice(at);
  }
  return static_cast<bool>(parser.finish());
}

}  // namespace

void release_json(Json& value) {
  if (!value.is_structured()) {
    value = nullptr;
    return;
  }
  // The containers being taken apart, innermost last; each holds only what is not freed yet.
  std::vector<Json> open;
  open.push_back(std::move(value));
  value = nullptr;
  while (!open.empty()) {
    Json last;
    Json& top = open.back();
    if (top.is_array() && !top.empty()) {
      auto& elements = top.get_ref<Json::array_t&>();
      last = std::move(elements.back());
      elements.pop_back();
    } else if (top.is_object() && !top.empty()) {
      auto& members = static_cast<Json::object_t::Container&>(top.get_ref<Json::object_t&>());
      last = std::move(members.back().second);
      members.pop_back();
    } else {
      open.pop_back();  // empty now: nothing left for the library's release to move
      continue;
    }
    if (last.is_structured() && !last.empty()) open.push_back(std::move(last));
  }
}

std::optional<Json> parse_untrusted_json(std::string_view text, std::size_t max_depth, RepeatWatch* watch,
                                         std::size_t max_values, const ReadNotice& read_notice) {
  if (watch != nullptr) watch->repeated = false;
  std::vector<Structure::Sized> sized;
  if (text.size() >= kSizingScanFrom || max_values < text.size()) {
    Structure structure = scan_structure(text, max_depth);
    // A text of more values than allowed is refused before anything is built from it.
    if (structure.values > max_values) return std::nullopt;
    sized = std::move(structure.sized);
  }
  Builder builder(max_depth, max_values, watch, std::move(sized));
  try {
    if (!read_into(text, max_depth, builder, read_notice)) return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return builder.take();
}

}  // namespace dorv
