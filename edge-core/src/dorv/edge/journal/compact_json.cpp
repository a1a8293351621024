#include "dorv/edge/journal/compact_json.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "dorv/common/utf8.hpp"

namespace dorv::edge::journal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Where encoded bytes go: a growing string, or a counter when only the length matters.
struct StringSink {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void put(std::string_view text) { out.append(text); }
};

struct CountSink {
  std::size_t count = 0;
  void put(char) { ++count; }
  void put(std::string_view text) { count += text.size(); }
};

// The escape of one byte, or an empty view when the byte is written as it is.
std::string_view escape_of(unsigned char c, char (&scratch)[6]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (c >= 0x20) return {};
  scratch[0] = '\\';
  scratch[1] = 'u';
  scratch[2] = '0';
  scratch[3] = '0';
  scratch[4] = kHex[c >> 4];
  scratch[5] = kHex[c & 0xf];
  return {scratch, 6};
}

template <class Sink>
void put_string(Sink& sink, std::string_view text) {
  sink.put('"');
  std::size_t run_start = 0;
  char scratch[6];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    sink.put(text.substr(run_start, i - run_start));
    sink.put(escape_of(c, scratch));
    run_start = i + 1;
  }
  sink.put(text.substr(run_start));
  sink.put('"');
}

// Counting needs no escapes written, only their lengths: one table look-up a byte.
constexpr auto kEscapeExtra = [] {
  std::array<std::uint8_t, 256> extra{};
  for (int c = 0; c < 0x20; ++c) extra[static_cast<std::size_t>(c)] = 5;  // \u00xx
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) extra[c] = 1;
  return extra;
}();

void put_string(CountSink& sink, std::string_view text) {
  std::size_t extra = 0;
  for (char c : text) extra += kEscapeExtra[static_cast<unsigned char>(c)];
  sink.count += text.size() + 2 + extra;
}

template <class Sink>
void put_unsigned(Sink& sink, std::uint64_t number) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  sink.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// `check` asks for every string to be well-formed UTF-8 (writing); counting skips it.
template <class Sink>
Status put_value(Sink& sink, const Json& value, bool check) {
  switch (value.type()) {
    case Json::value_t::null:
      sink.put("null");
      return {};
    case Json::value_t::boolean:
      sink.put(value.get<bool>() ? std::string_view("true") : std::string_view("false"));
      return {};
    case Json::value_t::number_unsigned:
      put_unsigned(sink, value.get<std::uint64_t>());
      return {};
    case Json::value_t::number_integer: {
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
      sink.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
      return {};
    }
    case Json::value_t::number_float:
      // Shortest text that reads back as the same number, as the JSON library writes it.
      sink.put(Json(value.get<double>()).dump());
      return {};
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (check && !is_valid_utf8(text)) return Err("a string is not valid UTF-8");
      put_string(sink, text);
      return {};
    }
    case Json::value_t::array: {
      sink.put('[');
      bool first = true;
      for (const auto& element : value) {
        if (!std::exchange(first, false)) sink.put(',');
        DORV_TRY(put_value(sink, element, check));
      }
      sink.put(']');
      return {};
    }
    case Json::value_t::object: {
      sink.put('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!std::exchange(first, false)) sink.put(',');
        if (check && !is_valid_utf8(key)) return Err("an object key is not valid UTF-8");
        put_string(sink, key);
        sink.put(':');
        DORV_TRY(put_value(sink, member, check));
      }
      sink.put('}');
      return {};
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return Err("a value has no JSON form");
}

}  // namespace

Status append_json_string(std::string& out, std::string_view text, Utf8Check check) {
  if (check == Utf8Check::Verify && !is_valid_utf8(text)) return Err("a string is not valid UTF-8");
  StringSink sink{out};
  put_string(sink, text);
  return {};
}

Status append_compact(std::string& out, const Json& value, Utf8Check check) {
  StringSink sink{out};
  return put_value(sink, value, check == Utf8Check::Verify);
}

std::size_t json_string_length(std::string_view text) {
  CountSink sink;
  put_string(sink, text);
  return sink.count;
}

std::size_t compact_length(const Json& value) {
  CountSink sink;
  (void)put_value(sink, value, false);
  return sink.count;
}

Result<std::size_t> checked_compact_length(const Json& value) {
  CountSink sink;
  DORV_TRY(put_value(sink, value, true));
  return sink.count;
}

std::string compact_text(const Json& value) {
  std::string out;
  if (append_compact(out, value)) return out;
  return to_compact(value);
}

}  // namespace dorv::edge::journal
