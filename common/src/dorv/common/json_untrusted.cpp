#include "dorv/common/json_untrusted.hpp"

#include <openssl/rand.h>

#include <array>
#include <iterator>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Builds the value from the parser's events. Arrays grow in place; an object's members are
// collected and become the ordered object when it closes.
class Builder {
 public:
  Builder(std::size_t max_depth, std::size_t max_values, RepeatWatch* watch)
      : max_depth_(max_depth), max_values_(max_values), watch_(watch) {}

  Json take() { return std::move(root_); }

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(Json(value)); }
  bool string(Json::string_t& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(true); }
  bool key(Json::string_t& key) {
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

  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    Json array = std::move(stack_.back().array);
    stack_.pop_back();
    return put(std::move(array));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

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

}  // namespace

std::optional<Json> parse_untrusted_json(std::string_view text, std::size_t max_depth, RepeatWatch* watch,
                                         std::size_t max_values) {
  if (watch != nullptr) watch->repeated = false;
  Builder builder(max_depth, max_values, watch);
  try {
    if (!Json::sax_parse(text, &builder)) return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return builder.take();
}

}  // namespace dorv
