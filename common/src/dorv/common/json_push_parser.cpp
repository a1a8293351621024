/*
 * An incremental JSON reader that is fed text in pieces and reports each token to a JsonEvents
 * handler as soon as it is complete. A token cut off at the end of one piece (a string, number or
 * literal) is carried over in `state_`, `buffer_` and the escape and literal counters, and
 * finished by the next `feed`. `finish` closes the text. The first error, whether found by the
 * grammar or returned by a handler, becomes a message with line and column, and every later call
 * returns that same message. `find_json_error` feeds a whole text to this reader with events that
 * build nothing, to get an error text or none.
 */
#include "dorv/common/json_push_parser.hpp"

#include <fmt/format.h>

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "dorv/common/utf8.hpp"

namespace dorv {
namespace {

// Bytes that end the plain run of a string: the quote, the backslash and control characters.
struct StringStops {
  bool stop[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStringStops;

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// ORs every byte together, so one byte at or above 0x80 sets the high bit. This lets
// `is_valid_string` skip the full UTF-8 check for pure ASCII.
bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (unsigned char c : text) any |= c;
  return any < 0x80;
}

bool is_valid_string(std::string_view text) { return is_ascii(text) || is_valid_utf8(text); }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view text) {
  // `i` walks the grammar once, and the text is a number only if that walk ends exactly at its
  // end. For example "-0.5e+3" passes, while "1." fails because no digit follows the dot.
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto digits = [&] {
    std::size_t start = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (i < n && text[i] == '-') ++i;
  // A leading zero takes only itself, so in "012" the "12" is left unread and the final `i == n`
  // check fails.
  if (i < n && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `scan_literal` tells these words apart by pointer identity, so `literal_` must always point at
// one of these three constants.
constexpr const char* kTrue = "true";
constexpr const char* kFalse = "false";
constexpr const char* kNull = "null";

}  // namespace

JsonPushParser::JsonPushParser(JsonEvents& events, std::size_t max_depth)
    : events_(events), max_depth_(max_depth) {}

// The allocator zeroes every buffer it gives back; the short-string room inside the object
// is zeroed here.
JsonPushParser::~JsonPushParser() { wipe_bytes(buffer_.data(), buffer_.capacity() + 1); }

// The offset is the absolute byte position. It is the cursor's place in the current piece plus the
// bytes fed before that piece, or the total fed so far when there is no cursor (after `feed`
// returns, or in `finish`). The column counts from 1 after the last line break.
Status JsonPushParser::fail(std::string_view what) {
  const std::uint64_t at = cursor_ ? piece_base_ + static_cast<std::uint64_t>(cursor_ - piece_begin_) : offset_;
  const std::uint64_t column = at >= line_start_ ? at - line_start_ + 1 : 1;
  error_ = fmt::format("{} at line {} column {}", what, line_, column);
  state_ = State::Failed;
  return Err(error_);
}

// A handler's refusal becomes the parser's own failure, so its text gets a position and the parser
// stays failed.
Status JsonPushParser::handler_result(Status status) {
  if (status) return status;
  return fail(status.error());
}

// An empty container stack means the top-level value is complete, and only white space may follow.
Status JsonPushParser::value_done() {
  state_ = in_object_.empty() ? State::Done : State::AfterValue;
  return {};
}

// Each pass of the loop first resumes a token left open by the previous piece, then skips white
// space, then handles one structural byte or starts a value according to `state_`.
Status JsonPushParser::feed(std::string_view bytes) {
  if (state_ == State::Failed) return Err(error_);
  piece_base_ = offset_;
  piece_begin_ = bytes.data();
  offset_ += bytes.size();
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    cursor_ = p;
    switch (state_) {
      case State::InString:
        if (auto s = string_slow(p, end); !s) return s;
        // The resumed token has either ended, which changes `state_`, or used up the piece, so the
        // loop starts over.
        continue;
      case State::InNumber:
        if (auto s = scan_number(p, end); !s) return s;
        continue;
      case State::InLiteral:
        if (auto s = scan_literal(p, end); !s) return s;
        continue;
      default:
        break;
    }
    // White space between tokens; only here can a line break be legal.
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) {
      if (*p == '\n') {
        ++line_;
        // Records the absolute offset of the byte after the line break, which is where column 1 of
        // the new line falls.
        line_start_ = piece_base_ + static_cast<std::uint64_t>(p - piece_begin_) + 1;
      }
      ++p;
    }
    if (p == end) break;
    cursor_ = p;
    const char c = *p;
    Status status;
    switch (state_) {
      case State::Value:
        status = start_value(p, end);
        break;
      case State::ValueOrEnd:
        if (c == ']') {
          ++p;
          // The container is popped before its end event, so `value_done` sees the enclosing
          // level.
          in_object_.pop_back();
          status = handler_result(events_.end_array());
          if (status) status = value_done();
        } else {
          status = start_value(p, end);
        }
        break;
      case State::KeyOrEnd:
      case State::Key:
        if (c == '"') {
          ++p;
          string_is_key_ = true;
          status = scan_string(p, end);
        } else if (c == '}' && state_ == State::KeyOrEnd) {
          ++p;
          in_object_.pop_back();
          status = handler_result(events_.end_object());
          if (status) status = value_done();
        } else {
          // `Key` is reached only after a comma, so a `}` there is a trailing comma. Any other
          // byte means the key is not a string.
          status = fail(state_ == State::Key && c == '}' ? "trailing comma" : "key must be a string");
        }
        break;
      case State::Colon:
        if (c == ':') {
          ++p;
          state_ = State::Value;
        } else {
          status = fail("expected `:`");
        }
        break;
      case State::AfterValue: {
        const bool object = in_object_.back();
        if (c == ',') {
          ++p;
          // After a comma an object needs a key, while an array takes any value.
          state_ = object ? State::Key : State::Value;
        } else if (c == (object ? '}' : ']')) {
          ++p;
          in_object_.pop_back();
          status = handler_result(object ? events_.end_object() : events_.end_array());
          if (status) status = value_done();
        } else {
          status = fail(object ? "expected `,` or `}`" : "expected `,` or `]`");
        }
        break;
      }
      case State::Done:
        status = fail("trailing characters");
        break;
      default:
        status = fail("internal parser state");
        break;
    }
    if (!status) return status;
  }
  // Cleared so that errors found later (in `finish`) are placed at the total byte count.
  cursor_ = nullptr;
  return {};
}

Status JsonPushParser::start_value(const char*& p, const char* end) {
  const char c = *p;
  switch (c) {
    case '{':
    case '[': {
      // The depth is checked before the bracket is taken, so the error points at the bracket that
      // would exceed `max_depth_`.
      if (in_object_.size() >= max_depth_) return fail("recursion limit exceeded");
      ++p;
      const bool object = c == '{';
      in_object_.push_back(object);
      state_ = object ? State::KeyOrEnd : State::ValueOrEnd;
      return handler_result(object ? events_.begin_object() : events_.begin_array());
    }
    case '"':
      ++p;
      string_is_key_ = false;
      return scan_string(p, end);
    case 't':
      literal_ = kTrue;
      break;
    case 'f':
      literal_ = kFalse;
      break;
    case 'n':
      literal_ = kNull;
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        // An empty buffer tells `scan_number` that the number starts in this piece, so it may use
        // the piece's bytes directly.
        buffer_.clear();
        return scan_number(p, end);
      }
      return fail("expected value");
  }
  literal_matched_ = 0;
  state_ = State::InLiteral;
  return scan_literal(p, end);
}

// If the string closes inside this piece with no escape or control byte, the handler gets a view
// straight into the fed bytes. Otherwise the plain prefix is copied to `buffer_` and `string_slow`
// carries on byte by byte, possibly across pieces.
Status JsonPushParser::scan_string(const char*& p, const char* end) {
  // The common case: the whole string is in this piece and has no escape.
  const char* q = p;
  while (q < end && !kStringStops.stop[static_cast<unsigned char>(*q)]) ++q;
  if (q < end && *q == '"') {
    std::string_view text(p, static_cast<std::size_t>(q - p));
    // Points a UTF-8 error at the start of the string's content.
    cursor_ = p;
    if (!is_valid_string(text)) return fail("invalid UTF-8 in a string");
    p = q + 1;
    if (string_is_key_) {
      state_ = State::Colon;
      return handler_result(events_.key(text));
    }
    if (auto s = handler_result(events_.string(text)); !s) return s;
    return value_done();
  }
  buffer_.assign(p, q);
  p = q;
  escape_ = 0;
  high_surrogate_ = 0;
  state_ = State::InString;
  return string_slow(p, end);
}

Status JsonPushParser::string_slow(const char*& p, const char* end) {
  while (p < end) {
    cursor_ = p;
    const char c = *p;
    if (escape_ == 0) {
      // A pending high surrogate must be followed at once by a backslash, and then by `u` (checked
      // below).
      if (high_surrogate_ != 0 && c != '\\') return fail("lone surrogate in hex escape");
      if (c == '"') {
        ++p;
        return end_string();
      }
      if (c == '\\') {
        ++p;
        escape_ = 1;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20)
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      const char* q = p + 1;
      while (q < end && !kStringStops.stop[static_cast<unsigned char>(*q)]) ++q;
      buffer_.append(p, q);
      p = q;
      continue;
    }
    if (escape_ == 1) {
      if (high_surrogate_ != 0 && c != 'u') return fail("lone surrogate in hex escape");
      ++p;
      escape_ = 0;
      switch (c) {
        case '"': buffer_.push_back('"'); break;
        case '\\': buffer_.push_back('\\'); break;
        case '/': buffer_.push_back('/'); break;
        case 'b': buffer_.push_back('\b'); break;
        case 'f': buffer_.push_back('\f'); break;
        case 'n': buffer_.push_back('\n'); break;
        case 'r': buffer_.push_back('\r'); break;
        case 't': buffer_.push_back('\t'); break;
        case 'u':
          escape_ = 2;
          code_unit_ = 0;
          break;
        default:
          return fail("invalid escape");
      }
      continue;
    }
    // escape_ 2..5: the four hexadecimal digits of "\u".
    const int digit = hex_value(c);
    if (digit < 0) return fail("invalid escape");
    ++p;
    code_unit_ = (code_unit_ << 4) | static_cast<std::uint32_t>(digit);
    // The count moves from 2 to 6 over the four digits, and the code unit is complete only at 6.
    if (++escape_ < 6) continue;
    escape_ = 0;
    const bool leading = code_unit_ >= 0xD800 && code_unit_ <= 0xDBFF;
    const bool trailing = code_unit_ >= 0xDC00 && code_unit_ <= 0xDFFF;
    if (high_surrogate_ != 0) {
      if (!trailing) return fail("lone surrogate in hex escape");
      append_utf8(buffer_, 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (code_unit_ - 0xDC00));
      high_surrogate_ = 0;
    } else if (leading) {
      high_surrogate_ = code_unit_;
    } else if (trailing) {
      return fail("lone surrogate in hex escape");
    } else {
      append_utf8(buffer_, code_unit_);
    }
  }
  // The piece ended inside the string. `state_` stays `InString`, and the escape and surrogate
  // state carry into the next `feed`.
  return {};
}

Status JsonPushParser::end_string() {
  // UTF-8 is checked on the whole unescaped buffer, which also covers multibyte sequences split
  // between pieces.
  if (!is_valid_string(buffer_)) return fail("invalid UTF-8 in a string");
  if (string_is_key_) {
    state_ = State::Colon;
    return handler_result(events_.key(buffer_));
  }
  if (auto s = handler_result(events_.string(buffer_)); !s) return s;
  return value_done();
}

Status JsonPushParser::scan_number(const char*& p, const char* end) {
  const char* q = p;
  while (q < end && is_number_byte(*q)) ++q;
  // A number that runs to the end of a piece may go on in the next one, so it is buffered. A
  // number that ends the whole text is completed by `finish`.
  if (q == end) {  // the number may go on in the next piece
    buffer_.append(p, q);
    p = q;
    state_ = State::InNumber;
    return {};
  }
  // An empty buffer means the number began and ended in this piece, so no copy is needed.
  if (buffer_.empty()) {
    std::string_view text(p, static_cast<std::size_t>(q - p));
    p = q;
    if (!is_json_number(text)) return fail("invalid number");
    if (auto s = handler_result(events_.number(text)); !s) return s;
    return value_done();
  }
  buffer_.append(p, q);
  p = q;
  return end_number();
}

Status JsonPushParser::end_number() {
  if (!is_json_number(buffer_)) return fail("invalid number");
  // Moving the buffer out leaves `buffer_` empty for the next token.
  SecretString::Buffer text = std::exchange(buffer_, {});
  if (auto s = handler_result(events_.number(text)); !s) return s;
  return value_done();
}

Status JsonPushParser::scan_literal(const char*& p, const char* end) {
  // `literal_matched_` survives between pieces, so "tr" followed by "ue" still reads as `true`.
  const std::size_t length = std::strlen(literal_);
  while (p < end && literal_matched_ < length) {
    cursor_ = p;
    if (*p != literal_[literal_matched_]) return fail("expected value");
    ++p;
    ++literal_matched_;
  }
  if (literal_matched_ < length) return {};
  Status status = literal_ == kNull ? events_.null() : events_.boolean(literal_ == kTrue);
  if (auto s = handler_result(std::move(status)); !s) return s;
  return value_done();
}

// Only `Done`, or a top-level number ended by the end of the text, succeeds. A partial literal or
// a missing value falls through to the end-of-text errors below.
Status JsonPushParser::finish() {
  if (state_ == State::Failed) return Err(error_);
  cursor_ = nullptr;
  switch (state_) {
    case State::Done:
      return {};
    case State::InNumber:
      if (auto s = end_number(); !s) return s;
      // If the number was inside a container, `state_` is now `AfterValue`, and the text still
      // ends inside that container.
      if (state_ == State::Done) return {};
      break;
    case State::InString:
      return fail("EOF while parsing a string");
    default:
      break;
  }
  if (in_object_.empty()) return fail("EOF while parsing a value");
  return fail(in_object_.back() ? "EOF while parsing an object" : "EOF while parsing a list");
}

namespace {

// Whether the JSON library refuses this number (in the JSON grammar): it reads every number
// that is not a 64-bit integer as a double and refuses one whose double is infinite ("number
// overflow"), while one too small only becomes zero. Read in the C locale, as the library
// reads numbers whatever the process's locale; the copy that strtod needs is wiped.
bool beyond_double(std::string_view text) {
  // Without an exponent, fewer than 300 digits stay far below the largest double (about
  // 1.8e308).
  if (text.size() < 300 && text.find_first_of("eE") == std::string_view::npos) return false;
  // Created once, on the first call that needs it, and kept for the life of the process.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // `strtod_l` needs a NUL-terminated text, which the view does not guarantee.
  const SecretString::Buffer terminated(text.data(), text.size());
  return std::isinf(::strtod_l(terminated.c_str(), nullptr, c_locale));
}

// Events that build nothing: the reader decides, and the number check refuses what the
// library would refuse of a number the grammar allows.
class CheckOnly final : public JsonEvents {
 public:
  // Every event is accepted except a number, so only grammar errors, depth and numbers beyond a
  // double produce an error.
  Status begin_object() override { return {}; }
  Status key(std::string_view) override { return {}; }
  Status end_object() override { return {}; }
  Status begin_array() override { return {}; }
  Status end_array() override { return {}; }
  Status string(std::string_view) override { return {}; }
  Status number(std::string_view text) override {
    if (beyond_double(text)) return Err(std::string("number out of the range of a double"));
    return {};
  }
  Status boolean(bool) override { return {}; }
  Status null() override { return {}; }
};

}  // namespace

// `std::nullopt` means the text is accepted. Otherwise the result is the first error with its line
// and column.
std::optional<std::string> find_json_error(std::string_view text, std::size_t max_depth) {
  // A leading byte order mark is dropped before parsing, as the library skips it. The text is fed
  // as one piece, so every position is absolute.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  CheckOnly events;
  JsonPushParser parser(events, max_depth);
  if (auto fed = parser.feed(text); !fed) return std::move(fed).error();
  if (auto finished = parser.finish(); !finished) return std::move(finished).error();
  return std::nullopt;
}

}  // namespace dorv
