#include "dorv/common/json_fast_dom.hpp"
#include "dorv/common/json_wipe.hpp"
#include "dorv/common/secret_string.hpp"
#include "dorv/common/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace dorv::detail {
namespace {

using Members = Json::object_t::Container;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

constexpr bool has_zero_byte(std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; }

// Whether none of eight bytes ends or interrupts a plain run of a string: no quote, no
// backslash, no control byte, nothing outside ASCII.
constexpr bool plain_eight(std::uint64_t x) {
  if (x & kHighs) return false;
  const bool control = ((x - kOnes * 0x20) & ~x & kHighs) != 0;  // exact while every byte < 0x80
  return !control && !has_zero_byte(x ^ (kOnes * '"')) && !has_zero_byte(x ^ (kOnes * '\\'));
}

// Bytes that go into a string as they are without a second look: printable ASCII but the
// quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class FastDom {
 public:
  FastDom(std::string_view text, std::size_t max_depth, const std::function<void(std::size_t)>& consumed)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth),
        consumed_(consumed) {}

  std::optional<Json> run() {
    Json root;
    if (build(root)) return root;
    // Text that is declined may have carried credentials before it went wrong: what was
    // built of it is zeroed before it is freed.
    wipe_json(root);
    for (auto& frame : frames_) {
      for (auto& [key, value] : frame.members) {
        wipe_string(key);
        wipe_json(value);
      }
      for (auto& element : frame.elements) wipe_json(element);
    }
    return std::nullopt;
  }

  // Builds the value into `root`; false for text it does not build.
  bool build(Json& root) {
    // A byte order mark is skipped by the library, and anything else starting so is an error.
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) return false;
    Json* slot = &root;  // where the next value goes
    for (;;) {
      skip_space();
      if (p_ == end_) return false;
      // One value into `slot`; an opened container continues with its first member.
      bool complete = true;
      switch (*p_) {
        case '{':
        case '[': {
          const bool object = *p_ == '{';
          ++p_;
          if (depth_ >= max_depth_) return false;
          Frame& frame = open_frame(slot, object);
          skip_space();
          if (p_ != end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            close_frame();
            break;
          }
          slot = object ? member_slot(frame) : &frame.elements.emplace_back();
          if (!slot) return false;
          complete = false;
          break;
        }
        case '"': {
          ++p_;
          *slot = Json(Json::value_t::string);
          if (!string(slot->get_ref<std::string&>())) return false;
          break;
        }
        case 't':
          if (!literal("true")) return false;
          *slot = true;
          break;
        case 'f':
          if (!literal("false")) return false;
          *slot = false;
          break;
        case 'n':
          if (!literal("null")) return false;
          *slot = nullptr;
          break;
        default:
          if (!number(*slot)) return false;
          break;
      }
      if (!complete) continue;
      if (consumed_ && static_cast<std::size_t>(p_ - begin_) - reported_ >= kJsonConsumedStep) {
        reported_ = static_cast<std::size_t>(p_ - begin_);
        consumed_(reported_);
      }
      // After a complete value: the next member or element, or the end of containers.
      for (;;) {
        if (depth_ == 0) {
          skip_space();
          if (p_ != end_) return false;
          return true;
        }
        Frame& frame = frames_[depth_ - 1];
        skip_space();
        if (p_ == end_) return false;
        const char c = *p_++;
        if (c == ',') {
          if (frame.object) {
            skip_space();
            slot = member_slot(frame);
            if (!slot) return false;
          } else {
            slot = &frame.elements.emplace_back();
          }
          break;
        }
        if (c != (frame.object ? '}' : ']')) return false;
        close_frame();
      }
    }
  }

 private:
  // An open container. Its members or elements gather here, where growing moves them (an
  // object's own member list, with constant keys, would copy whole values each time it grew),
  // and go to the container in one exact allocation when it closes. Frames are reused, so
  // their lists keep their room from one container to the next.
  struct Frame {
    Json* target = nullptr;
    bool object = false;
    std::vector<std::pair<std::string, Json>> members;
    std::vector<Json> elements;
  };

  Frame& open_frame(Json* target, bool object) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.target = target;
    frame.object = object;
    return frame;
  }

  void close_frame() {
    Frame& frame = frames_[--depth_];
    if (frame.object) {
      Json object(Json::value_t::object);
      auto& members = static_cast<Members&>(object.get_ref<Json::object_t&>());
      members.reserve(frame.members.size());
      for (auto& [key, value] : frame.members) members.emplace_back(std::move(key), std::move(value));
      frame.members.clear();
      *frame.target = std::move(object);
    } else {
      Json array(Json::value_t::array);
      auto& elements = array.get_ref<Json::array_t&>();
      elements.reserve(frame.elements.size());
      for (auto& element : frame.elements) elements.push_back(std::move(element));
      frame.elements.clear();
      *frame.target = std::move(array);
    }
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  // Reads `"key":` (at the key's quote) and gives the slot of its value among the frame's members.
  Json* member_slot(Frame& frame) {
    if (p_ == end_ || *p_ != '"') return nullptr;
    ++p_;
    std::string key;
    if (!string(key)) {
      wipe_string(key);
      return nullptr;
    }
    skip_space();
    if (p_ == end_ || *p_ != ':') return nullptr;
    ++p_;
    return &frame.members.emplace_back(std::move(key), nullptr).second;
  }

  // The rest of a string after its opening quote, unescaped into `out`.
  bool string(std::string& out) {
    const char* run = p_;
    bool sized = false;
    for (;;) {
      while (end_ - p_ >= 8) {
        std::uint64_t eight;
        std::memcpy(&eight, p_, 8);
        if (!plain_eight(eight)) break;
        p_ += 8;
      }
      while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        // The text up to the closing quote bounds the unescaped length: reserved once, the
        // string is built without growing (and holds no spare half of itself afterwards).
        if (!sized) {
          out.reserve(static_cast<std::size_t>(p_ - run) + escaped_length_left());
          sized = true;
        }
        out.append(run, p_);
        ++p_;
        if (!escape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) return false;
      if (!utf8_sequence()) return false;
    }
  }

  // Bytes from here (a backslash; none before it in this string) to the closing quote of the
  // current string, or to the end of the text: the first quote with an even run of
  // backslashes before it.
  std::size_t escaped_length_left() const {
    for (const char* q = p_;; ++q) {
      q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end_ - q)));
      if (!q) return static_cast<std::size_t>(end_ - p_);
      const char* b = q;
      while (b > p_ && b[-1] == '\\') --b;
      if ((q - b) % 2 == 0) return static_cast<std::size_t>(q - p_);
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong form, no surrogate,
  // nothing past U+10FFFF), as the library accepts them.
  bool utf8_sequence() {
    const auto c = static_cast<unsigned char>(*p_);
    std::size_t continuation = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      continuation = 1;
    } else if (c == 0xE0) {
      continuation = 2, low = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      continuation = 2;
    } else if (c == 0xED) {
      continuation = 2, high = 0x9F;
    } else if (c == 0xF0) {
      continuation = 3, low = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      continuation = 3;
    } else if (c == 0xF4) {
      continuation = 3, high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end_ - p_) <= continuation) return false;
    const auto second = static_cast<unsigned char>(p_[1]);
    if (second < low || second > high) return false;
    for (std::size_t i = 2; i <= continuation; ++i) {
      const auto next = static_cast<unsigned char>(p_[i]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    p_ += continuation + 1;
    return true;
  }

  // After a backslash.
  bool escape(std::string& out) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    int first = code_unit();
    if (first < 0) return false;
    auto cp = static_cast<std::uint32_t>(first);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate must be followed by an escaped low one.
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int second = code_unit();
      if (second < 0xDC00 || second > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    append_utf8(out, cp);
    return true;
  }

  // Four hex digits; -1 when they are not.
  int code_unit() {
    if (end_ - p_ < 4) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(p_[i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    p_ += 4;
    return value;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A number as the library reads it: a whole number without sign as unsigned, with a minus
  // as signed, anything with a fraction or exponent as a double.
  bool number(Json& slot) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool whole = true;
    if (p_ != end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    // Out of range (too wide an integer, a double that overflows or underflows) is left to
    // the library, which has its own rules for each.
    if (whole && negative) {
      Json::number_integer_t value = 0;
      auto [end, error] = std::from_chars(start, p_, value);
      if (error != std::errc() || end != p_) return false;
      slot = value;
      return true;
    }
    if (whole) {
      Json::number_unsigned_t value = 0;
      auto [end, error] = std::from_chars(start, p_, value);
      if (error != std::errc() || end != p_) return false;
      slot = value;
      return true;
    }
    double value = 0;
    auto [end, error] = std::from_chars(start, p_, value);
    if (error != std::errc() || end != p_ || !std::isfinite(value)) return false;
    slot = value;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t max_depth_;
  const std::function<void(std::size_t)>& consumed_;
  std::size_t reported_ = 0;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
};

}  // namespace

std::optional<Json> fast_dom_keeping_repeats(std::string_view text, std::size_t max_depth,
                                             const std::function<void(std::size_t)>& consumed) {
  return FastDom(text, max_depth, consumed).run();
}

}  // namespace dorv::detail
