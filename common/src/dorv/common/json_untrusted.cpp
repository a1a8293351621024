#include "dorv/common/json_untrusted.hpp"

#include <openssl/rand.h>

#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dorv/common/json_push_parser.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/siphash.hpp"

namespace dorv {
namespace {

using Member = std::pair<std::string, Json>;

// Objects up to this size look for repeated keys pairwise; larger ones use a hash set.
constexpr std::size_t kPairwiseLimit = 16;

// Keys hash with SipHash under a key drawn once per process, so that a sender cannot pick
// keys that all collide (which would make the set quadratic again).
struct KeyHash {
  std::size_t operator()(std::string_view key) const {
    static const std::array<std::uint64_t, 2> secret = [] {
      std::array<std::uint64_t, 2> k{};
      if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), sizeof k) != 1) {
        std::random_device device;
        k = {(std::uint64_t{device()} << 32) ^ device(), (std::uint64_t{device()} << 32) ^ device()};
      }
      return k;
    }();
    return static_cast<std::size_t>(siphash13_128(secret[0], secret[1], key).h1);
  }
};

// Repeated keys keep their first position and take their last value (what `Json::parse`
// does); the later copies are removed. Order is otherwise kept.
// Whether anything was merged.
bool merge_repeated_keys(std::vector<Member>& members) {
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
    // Each key's first arrival; the keys stay put while the set lives.
    std::unordered_map<std::string_view, std::size_t, KeyHash> first;
    first.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto [it, fresh] = first.try_emplace(members[i].first, i);
      if (!fresh) merge(it->second, i);
    }
  }
  if (removed.empty()) return false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (removed[i]) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.resize(kept);
  return true;
}

// Builds the value from the reader's events. Arrays grow in place; an object's members are
// collected and become the ordered object when it closes.
class Builder {
 public:
  Builder(std::size_t max_depth, std::size_t max_values, RepeatWatch* watch)
      : max_depth_(max_depth), max_values_(max_values), watch_(watch) {}

  Json take() { return std::move(root_); }

  bool start_object() { return open(true); }
  bool key(std::string key) {
    stack_.back().members.emplace_back(std::move(key), Json());
    return true;
  }
  bool end_object() {
    Level level = std::move(stack_.back());
    stack_.pop_back();
    if (merge_repeated_keys(level.members) && watch_ != nullptr && at_watched_path()) watch_->repeated = true;
    Json object(Json::value_t::object);
    object.get_ref<Json::object_t&>() = Json::object_t(std::make_move_iterator(level.members.begin()),
                                                       std::make_move_iterator(level.members.end()));
    return put(std::move(object));
  }

  // A finished value goes to the open container (an object's last key) or becomes the root.
  bool put(Json value) {
    if (!value.is_structured() && !count_value()) return false;
    if (stack_.empty()) {
      root_ = std::move(value);
    } else if (stack_.back().object) {
      stack_.back().members.back().second = std::move(value);
    } else {
      stack_.back().array.get_ref<Json::array_t&>().push_back(std::move(value));
    }
    return true;
  }

  bool start_array() { return open(false); }
  bool end_array() {
    Json array = std::move(stack_.back().array);
    stack_.pop_back();
    return put(std::move(array));
  }

 private:
  struct Level {
    bool object = false;
    Json array;                   // when not an object
    std::vector<Member> members;  // when an object
  };

  bool open(bool object) {
    if (stack_.size() + 1 > max_depth_ || !count_value()) return false;
    Level level;
    level.object = object;
    if (!object) level.array = Json::array();
    stack_.push_back(std::move(level));
    return true;
  }

  // Counts a value as it begins; false past the limit. Containers count when they open, so a
  // text of many empty ones stops before they are built.
  bool count_value() { return ++values_ <= max_values_; }

  // Whether the object just closed sits at the watched path: its enclosing levels are objects
  // whose current members carry the path's names. Costs nothing at any other depth.
  bool at_watched_path() const {
    if (stack_.size() != watch_->path.size()) return false;
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      if (!stack_[i].object || stack_[i].members.empty() || stack_[i].members.back().first != watch_->path[i]) {
        return false;
      }
    }
    return true;
  }

  const std::size_t max_depth_;
  const std::size_t max_values_;
  RepeatWatch* const watch_;
  std::size_t values_ = 0;
  std::vector<Level> stack_;
  Json root_;
};

// The number of values a text holds when it is JSON (the root, every array element and every
// object member), found by looking only at its structure: one for the root, one more for each
// comma, and one more for each array or object that is not empty. Texts are stepped over. A
// text that is not JSON gets some count, and the parse refuses it anyway.
std::size_t count_values(std::string_view text) {
  std::size_t values = 1;
  bool opened = false;  // the last structural byte opened an array or object
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (opened && c != ']' && c != '}') ++values;
    opened = c == '[' || c == '{';
    if (c == ',') {
      ++values;
    } else if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    }
  }
  return values;
}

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

std::optional<Json> parse_untrusted_json(std::string_view text, std::size_t max_depth, RepeatWatch* watch,
                                         std::size_t max_values, const ReadNotice& read_notice) {
  if (watch != nullptr) watch->repeated = false;
  // A text of more values than allowed is refused before anything is built from it.
  if (max_values < text.size() && count_values(text) > max_values) return std::nullopt;
  Builder builder(max_depth, max_values, watch);
  try {
    if (!read_into(text, max_depth, builder, read_notice)) return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return builder.take();
}

}  // namespace dorv
