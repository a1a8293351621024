/*
 * Encodes bytes as standard padded base64 and decodes it strictly, using the 64-symbol alphabet
 * and a 256-entry reverse table built from it at compile time. Encoding packs each three input
 * bytes into a 24-bit value and emits four 6-bit symbols, padding a one- or two-byte tail with
 * '='. Decoding checks the length, converts every quantum but the last in a fast loop, then checks
 * the last quantum's padding and unused bits on their own.
 */
#include "dorv/common/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace dorv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Both markers are above 63, so a table entry with either bit of 0xC0 set is not a symbol; the
// decoder's fast loop tests exactly that.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = 0xFE;

// Every byte starts out invalid, then each alphabet character maps to its index 0-63 and '=' maps
// to kPad.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  table['='] = kPad;
  return table;
}
constexpr auto kTable = make_table();

// Names a bad input character in an error: printable non-space ASCII quoted, anything else as two
// hex digits.
std::string describe(char c) {
  auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x21 && byte < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", byte);
}

}  // namespace

void base64_encode_append(std::string_view text, SecretString& out) {
  // Four symbols for each started group of three bytes: 5 input bytes reserve 8 more characters.
  out.reserve(out.size() + (text.size() + 2) / 3 * 4);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // A one-byte tail gives two symbols and "=="; a two-byte tail such as "Ma" (0x4D 0x61) gives v =
  // 0x4D6100, symbols 19, 22, 4 and a pad, "TWE=".
  if (rest == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Err(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
  }
  std::vector<std::uint8_t> out;
  if (text.empty()) return out;
  // Sized once and written through a pointer: per-byte push_back costs a third of the time
  // on megabyte-sized audio appends.
  out.resize((text.size() - 4) / 4 * 3);
  std::uint8_t* to = out.data();

  const std::size_t last = text.size() - 4;
  // Every quantum but the last is four alphabet symbols.
  for (std::size_t i = 0; i < last; i += 4) {
    std::uint8_t a = kTable[static_cast<unsigned char>(text[i])];
    std::uint8_t b = kTable[static_cast<unsigned char>(text[i + 1])];
    std::uint8_t c = kTable[static_cast<unsigned char>(text[i + 2])];
    std::uint8_t d = kTable[static_cast<unsigned char>(text[i + 3])];
    // Only an invalid or pad marker sets a high bit; then the quantum is rescanned to report the
    // first bad offset, since a pad before the last quantum is also an error.
    if ((a | b | c | d) & 0xC0) {
      for (std::size_t k = i; k < i + 4; ++k) {
        std::uint8_t v = kTable[static_cast<unsigned char>(text[k])];
        if (v == kPad) return Err(fmt::format("invalid padding at offset {}", k));
        if (v == kInvalid) return Err(fmt::format("invalid symbol {} at offset {}", describe(text[k]), k));
      }
    }
    std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    to[0] = static_cast<std::uint8_t>(v >> 16);
    to[1] = static_cast<std::uint8_t>(v >> 8);
    to[2] = static_cast<std::uint8_t>(v);
    to += 3;
  }

  // The last quantum: two to four symbols, then padding up to four.
  std::uint8_t v[4];
  std::size_t symbols = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    char ch = text[last + k];
    std::uint8_t s = kTable[static_cast<unsigned char>(ch)];
    if (s == kInvalid) return Err(fmt::format("invalid symbol {} at offset {}", describe(ch), last + k));
    if (s == kPad) {
      // A pad in the first or second place would leave fewer than 8 bits, as in "A===", so it is
      // refused.
      if (k < 2) return Err(fmt::format("invalid padding at offset {}", last + k));
      // Everything after the first "=" must be "=" too.
      for (std::size_t j = k + 1; j < 4; ++j) {
        if (kTable[static_cast<unsigned char>(text[last + j])] != kPad) {
          return Err(fmt::format("invalid padding at offset {}", last + j));
        }
      }
      break;
    }
    v[symbols++] = s;
  }
  if (symbols == 4) {
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (symbols == 3) {
    // Three symbols carry 18 bits, of which two bytes use 16; the low 2 bits of the third must be
    // zero for the text to be the canonical one.
    if (v[2] & 0x03) return Err(fmt::format("invalid last symbol {} at offset {}", describe(text[last + 2]), last + 2));
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
  } else {  // two symbols and "=="
    // Two symbols carry 12 bits for one byte; the low 4 bits of the second must be zero, so "TQ=="
    // passes and "TR==" is refused.
    if (v[1] & 0x0F) return Err(fmt::format("invalid last symbol {} at offset {}", describe(text[last + 1]), last + 1));
    std::uint32_t n = (v[0] << 18) | (v[1] << 12);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
  }
  return out;
}

}  // namespace dorv
