/*
 * Parses URL strings into Url values with a state machine modelled on the URL standard's basic
 * parser, resolves them against an optional base, and writes them back out. UrlParser::run cleans
 * the input, then walks it one byte at a time: each state either takes the byte, moves to another
 * state, or steps the position back so that the next state reads the same byte again, and the
 * position just past the end reads as kEof. Hosts go through parse_host, which picks IPv6, opaque,
 * IPv4 or domain; a domain goes through ICU's UTS #46 only when it needs it. Bytes outside each
 * part's allowed set are percent-encoded as they are stored, so href, pathname, hostname and
 * origin only join the stored pieces.
 */
#include "dorv/common/url.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <limits>

#include "dorv/common/utf8.hpp"

namespace dorv {
namespace {

// Returned by the position readers past either end of the input, so states can test for the end
// like any other code point.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Meant only for bytes that pass is_hex: OR-ing 0x20 folds 'A'-'F' onto 'a'-'f', so 'B' and 'b'
// both give 11.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// ---- percent-encode sets ----------------------------------------------------------------
// Each set is a superset of the one before it, as the standard defines them.

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
// The fragment set adds '`' to the C0 set's extras but leaves out '#', which the query sets
// encode.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// Used for queries of special schemes only: a '\'' there becomes %27, elsewhere it stays.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
// "^" stays as written in paths: newer editions of the standard encode it, but the browsers'
// and node's parsers (our reference) do not yet, and a path must read the same everywhere.
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  // The range '[' to '^' covers '[', '\\', ']' and '^', so userinfo encodes all four even though
  // paths leave '^' alone.
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

using EncodeSet = bool (*)(unsigned char);

// Bytes rather than code points: every byte of a multi-byte UTF-8 sequence is above 0x7e
// and so in every set, which makes byte-wise encoding equal to the standard's.
void percent_encode_into(std::string& out, char byte, EncodeSet set) {
  // Works on unsigned values so that bytes of 0x80 and up compare as large, not negative; the
  // escape is always two upper-case hex digits, so a space becomes "%20".
  auto c = static_cast<unsigned char>(byte);
  if (set(c)) {
    out += fmt::format("%{:02X}", c);
  } else {
    out += byte;
  }
}

// ---- hosts -------------------------------------------------------------------------------

bool is_forbidden_host_code_point(unsigned char c) {
  // Checked on opaque hosts as they stand; domains add more bytes through
  // is_forbidden_domain_code_point after percent-decoding.
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool is_forbidden_domain_code_point(unsigned char c) {
  // '%' is refused only after decoding, so a domain whose escapes decode to another '%' fails
  // here.
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// Every parser failure carries Kind::Invalid and a message prefixed "invalid URL: ".
std::unexpected<UrlError> invalid(std::string_view why) {
  return std::unexpected(UrlError{UrlError::Kind::Invalid, fmt::format("invalid URL: {}", why)});
}

// Keeps empty parts, so "a..b" gives "a", "", "b" and an empty input gives one empty part; callers
// rely on the result never being empty when they call back().
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto end = s.find(separator, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The IPv4 number parser. Values past 2^32 are clamped: any of them fails the IPv4 parser
// anyway, and the clamp keeps arbitrarily long digit strings from overflowing.
constexpr std::uint64_t kIpv4NumberClamp = std::uint64_t{1} << 40;
// Follows the standard's prefixes: "0x" or "0X" means hex, any other leading '0' with more after
// it means octal, so "010" is 8 and "08" fails. "0x" alone parses as 0 because no digit is left to
// reject.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : input) {
    int c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // Clamping at each step keeps the value from wrapping: a twenty-digit decimal string stops
    // growing at 2^40 and is later refused by parse_ipv4's range checks.
    value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                     kIpv4NumberClamp);
  }
  return value;
}

// Decides whether a domain must be read as IPv4: its last label, ignoring one trailing empty label
// from a final dot, is all decimal digits or parses as a hex or octal number. "example.1" and
// "a.0x10" qualify; "1.example" does not.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  // An empty domain splits into one empty part and is not a number; any other trailing dot is
  // dropped before the last label is looked at.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four numbers; every number but the last must fit a byte, and the last fills the
// bytes that are left.
std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid("IPv4 address with more than four parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return invalid("IPv4 address with a part that is not a number");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid("IPv4 address part out of range");
  }
  // With n numbers the last must be below 2^(8*(5-n)): 2^32 for one number, 2^8 for four.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return invalid("IPv4 address out of range");
  std::uint64_t address = numbers.back();
  // Each earlier number fills one byte from the top. "127.1": limit 2^24, last 1, address 1 + (127
  // << 24), written back as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// The standard's IPv6 parser: pieces are filled left to right, `compress` remembers where "::"
// stood, and the pieces after it are moved to the end once the input is used up.
std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };
  // A leading "::" marks piece 1 as the compression point; piece 0 stays zero either way.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid("IPv6 address starts with a single colon");
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // Eight pieces are already full, so any further input is too much.
    if (piece == 8) return invalid("IPv6 address with too many pieces");
    if (at(p) == ':') {
      if (compress) return invalid("IPv6 address with more than one \"::\"");
      ++p;
      // Like the leading case, reaching "::" skips one piece and records the piece after it.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece; a fifth is left unread and then fails as an unexpected
    // character.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // The digits just read were the start of an embedded IPv4 address, so the position steps back
    // over them to read them again as decimal.
    if (at(p) == '.') {
      if (length == 0) return invalid("IPv6 address with an empty IPv4 part");
      p -= length;
      // The IPv4 tail fills two pieces, so it must start at piece 6 or earlier.
      if (piece > 6) return invalid("IPv6 address with an IPv4 part too late");
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid("IPv6 address with a malformed IPv4 part");
          }
        }
        if (!is_digit(at(p))) return invalid("IPv6 address with a malformed IPv4 part");
        while (is_digit(at(p))) {
          auto number = static_cast<unsigned>(at(p) - '0');
          if (!v4_piece) {
            v4_piece = number;
          } else if (*v4_piece == 0) {
            return invalid("IPv6 address with a leading zero in its IPv4 part");
          } else {
            v4_piece = *v4_piece * 10 + number;
          }
          if (*v4_piece > 255) return invalid("IPv6 address with an IPv4 part out of range");
          ++p;
        }
        // Two decimal numbers share one 16-bit piece: after "1.2" the piece holds 0x0102, and
        // `piece` moves on after the second and fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid("IPv6 address with a short IPv4 part");
      break;
    }
    // A colon must be followed by more input; "1::" still passes because its second colon is taken
    // by the compression branch above.
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return invalid("IPv6 address ends with a colon");
    } else if (at(p) != kEof) {
      return invalid("IPv6 address with an unexpected character");
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end. "1::2": address[0]=1, compress 2, address[2]=2,
    // piece 3; one swap of address[7] with address[2] gives 1,0,0,0,0,0,0,2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must have been given.
    return invalid("IPv6 address with too few pieces");
  }
  return address;
}

// IDNA runs only for names with bytes of 0x80 or more or with a label starting "xn--"; a plain
// ASCII name keeps the lower-cased form parse_host already made.
bool needs_idna(std::string_view domain) {
  if (std::any_of(domain.begin(), domain.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return true;
  }
  for (auto label : split(domain, '.')) {
    if (label.starts_with("xn--")) return true;
  }
  return false;
}

// UTS #46 as the standard's "domain to ASCII" sets it up: non-transitional, CheckBidi and
// CheckJoiners on, UseSTD3ASCIIRules off (the host parser checks forbidden code points
// itself). One instance serves every thread (ICU's UTS46 object is immutable once opened).
const UIDNA* uts46() {
  // Opened once on first use; when ICU cannot open it the pointer stays null and every host that
  // needs IDNA fails in domain_to_ascii.
  static const UIDNA* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                              UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                          &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return instance;
}

// The standard's "domain to ASCII" (beStrict false): mapped, normalised, checked and
// Punycode-encoded; A-labels in the input are decoded and checked too. CheckHyphens and
// VerifyDnsLength are off, so ICU's reports of hyphen placement and label or name length
// do not fail a host.
std::expected<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  if (!idna) return invalid("IDNA is not available");
  // ICU reports these on info.errors without failing the call; they are masked out below so that
  // only the other checks can refuse a host.
  constexpr std::uint32_t kNotChecked = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Keeps twice the input plus 64 within ICU's int32_t lengths.
  if (domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    return invalid("host too long");
  }
  // A first guess at the output size; when ICU reports overflow, the length it returns is what it
  // needs, and the second attempt allocates exactly that plus one.
  std::string ascii(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), ascii.data(),
                                            static_cast<int32_t>(ascii.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      ascii.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return invalid(fmt::format("IDNA failed ({})", u_errorName(status)));
    // Any remaining error bit, a bidi or joiner rule for example, refuses the host; the message
    // shows the bits in hex.
    if ((info.errors & ~kNotChecked) != 0) {
      return invalid(fmt::format("international host name refused by IDNA (errors 0x{:x})", info.errors & ~kNotChecked));
    }
    ascii.resize(static_cast<std::size_t>(length));
    if (ascii.empty()) return invalid("empty host after IDNA");
    // The result is lower-cased again so the stored domain is all lower case.
    std::transform(ascii.begin(), ascii.end(), ascii.begin(), ascii_lower);
    return ascii;
  }
  return invalid("IDNA failed");
}

// Bracketed input is IPv6; otherwise `is_opaque` (set by callers for non-special schemes) keeps
// the host as written with only C0 controls and bytes above 0x7e encoded; special schemes get a
// domain, which may turn out to be IPv4.
std::expected<UrlHost, UrlError> parse_host(std::string_view input, bool is_opaque) {
  UrlHost host;
  if (!input.empty() && input.front() == '[') {
    // A single "[" fails too: the size test catches input whose first byte is also its last.
    if (input.back() != ']' || input.size() < 2) return invalid("unclosed IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(std::move(address).error());
    host.kind = UrlHost::Kind::Ipv6;
    host.ipv6 = *address;
    return host;
  }
  if (is_opaque) {
    for (char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return invalid("forbidden code point in host");
      }
    }
    host.kind = UrlHost::Kind::Opaque;
    for (char c : input) percent_encode_into(host.name, c, in_c0_control_set);
    return host;
  }
  // Domains are compared decoded: "ex%41mple.com" becomes "example.com" after the lower-casing
  // below.
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return invalid("host is not UTF-8 after percent-decoding");
  std::transform(domain.begin(), domain.end(), domain.begin(), ascii_lower);
  if (needs_idna(domain)) {
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::unexpected(std::move(ascii).error());
    domain = std::move(*ascii);
  }
  // Covers both an empty input and a name IDNA maps to nothing.
  if (domain.empty()) return invalid("empty host");
  for (char c : domain) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return invalid("forbidden code point in host");
    }
  }
  if (ends_in_a_number(domain)) {
    auto address = parse_ipv4(domain);
    if (!address) return std::unexpected(std::move(address).error());
    host.kind = UrlHost::Kind::Ipv4;
    host.ipv4 = *address;
    return host;
  }
  host.kind = UrlHost::Kind::Domain;
  host.name = std::move(domain);
  return host;
}

bool is_single_dot_segment(std::string_view s) {
  // "." or "%2e" in either case; the OR with 0x20 folds 'E' to 'e'.
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

// "..", ".%2e", "%2e." or "%2e%2e", any case.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  auto is_dot3 = [](std::string_view t) { return is_single_dot_segment(t) && t.size() == 3; };
  // Four bytes: one plain dot and one "%2e", either order.
  if (s.size() == 4) return (s[0] == '.' && is_dot3(s.substr(1))) || (is_dot3(s.substr(0, 3)) && s[3] == '.');
  if (s.size() == 6) return is_dot3(s.substr(0, 3)) && is_dot3(s.substr(3));
  return false;
}

// "c:" or "c|" (normalized: only "c:").
bool is_windows_drive_letter(std::string_view s, bool normalized = false) {
  // The normalized form, used for paths already stored, accepts only ':' because stored drive
  // letters have had "|" turned into ':'.
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// Whether `rest` starts with a drive letter followed by its end, "/", "\\", "?" or "#".
bool starts_with_windows_drive_letter(std::string_view rest) {
  // The drive letter must end its segment, so "c:x" is not one and "c:/x" is.
  if (rest.size() < 2 || !is_windows_drive_letter(rest.substr(0, 2))) return false;
  if (rest.size() == 2) return true;
  char c = rest[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

}  // namespace

// ---- the parser --------------------------------------------------------------------------

class UrlParser {
 public:
  // All parsing lives in one function; the class gives it access to Url's private parts.
  static std::expected<Url, UrlError> run(std::string_view raw, const Url* base);
};

std::expected<Url, UrlError> UrlParser::run(std::string_view raw, const Url* base) {
  // Bytes that are not valid UTF-8 fail before anything else.
  if (!is_valid_utf8(raw)) return invalid("not UTF-8");
  std::size_t begin = 0;
  std::size_t end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string input;
  input.reserve(end - begin);
  for (char c : raw.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority, Host, Port, PathStart, Path, OpaquePath, Query, Fragment,
    File, FileSlash, FileHost,
  };
  State state = State::SchemeStart;
  Url url;
  std::string buffer;
  // Authority state flags: whether an '@' has ended the userinfo, whether the host buffer is
  // inside "[...]" where ':' is not a port, and whether ':' has split username from password.
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  // Set once the scheme is known (or copied from the base); it makes '\\' count as '/' and chooses
  // special-scheme encodings and host rules.
  bool special = false;

  const auto n = static_cast<std::ptrdiff_t>(input.size());
  const auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
  };
  const auto rest_from = [&](std::ptrdiff_t i) {
    return i < n ? std::string_view(input).substr(static_cast<std::size_t>(i)) : std::string_view();
  };
  // The standard's "shorten a path": a file URL's lone drive letter stays.
  const auto shorten = [&url] {
    if (url.scheme_ == "file" && url.path_.size() == 1 && is_windows_drive_letter(url.path_[0], true)) return;
    if (!url.path_.empty()) url.path_.pop_back();
  };
  // Each pass reads one position, including the one at n that gives kEof; a state that steps back
  // with --p makes the next pass feed it the same code point again.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    const bool slash = c == '/' || (special && c == '\\');
    switch (state) {
      case State::SchemeStart:
        // A first code point that is not a letter means relative input, which needs a base; the
        // step back lets NoScheme read it.
        if (is_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else if (base) {
          state = State::NoScheme;
          --p;
        } else {
          return invalid("missing scheme");
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
          break;
        }
        if (c != ':') {
          if (!base) return invalid("missing scheme");
          buffer.clear();
          state = State::NoScheme;
          // The letters collected were not a scheme after all, as in "a/b" against a base, so
          // parsing restarts from the first code point with no scheme.
          p = -1;  // start over from the first code point
          break;
        }
        url.scheme_ = std::exchange(buffer, {});
        special = is_special_scheme(url.scheme_);
        // "file" is handled before the other special schemes, and a special scheme that matches
        // the base's may still be relative, as "http:foo" against an http base.
        if (url.scheme_ == "file") {
          state = State::File;
        } else if (special && base && base->scheme_ == url.scheme_) {
          state = State::SpecialRelativeOrAuthority;
        } else if (special) {
          state = State::SpecialAuthoritySlashes;
        } else if (at(p + 1) == '/') {
          state = State::PathOrAuthority;
          ++p;
        } else {
          // Anything else after a non-special scheme, as in "mailto:x", is an opaque path that is
          // never split into segments.
          url.opaque_path_ = std::string();
          state = State::OpaquePath;
        }
        break;

      case State::NoScheme:
        // A base with an opaque path can only take input that is a bare fragment; the result keeps
        // its scheme, path and query.
        if (!base || (base->opaque_path_ && c != '#')) return invalid("missing scheme");
        if (base->opaque_path_) {
          url.scheme_ = base->scheme_;
          url.opaque_path_ = base->opaque_path_;
          url.query_ = base->query_;
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (base->scheme_ == "file") {
          state = State::File;
          --p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::File:
        url.scheme_ = "file";
        special = true;
        // File URLs always have a host, empty unless one is given or copied from a file base.
        url.host_ = UrlHost{};  // the empty host
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            // A relative file reference drops the base's last segment before its own are added,
            // unless it starts with a drive letter, which replaces the whole path.
            if (!starts_with_windows_drive_letter(rest_from(p))) {
              shorten();
            } else {
              url.path_.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(rest_from(p)) && !base->path_.empty() &&
                is_windows_drive_letter(base->path_[0], true)) {
              url.path_.push_back(base->path_[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;  // the buffer is the path's first segment
          } else if (buffer.empty()) {
            url.host_ = UrlHost{};
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(std::move(host).error());
            if (host->kind == UrlHost::Kind::Domain && host->name == "localhost") host->name.clear();
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // "//" starts a new authority; anything else is relative to the base.
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::Relative:
        url.scheme_ = base->scheme_;
        special = is_special_scheme(url.scheme_);
        if (c == '/' || (special && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Input that is only a query, a fragment or nothing keeps all of the base, replacing
          // just what it gives.
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        // Two slashes start an authority; one slash keeps the base's credentials, host and port
        // and starts a new path.
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        // Any number of extra '/' or '\\' before the authority is skipped.
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // A second '@' means the earlier one belonged to the userinfo: "a@b@c" gives username
          // "a%40b" and host "c".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ':' separates the password; later ones are encoded into it.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_into(password_token_seen ? url.password_ : url.username_, b,
                                in_userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return invalid("credentials without a host");
          // Steps back over the collected host text so that Host reads it again. For "host/" the
          // '/' is at 4, p goes to -1 and the next pass reads 'h'.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return invalid("missing host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(std::move(host).error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || slash || c == '?' || c == '#') {
          --p;
          if (special && buffer.empty()) return invalid("missing host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(std::move(host).error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          // Tracks brackets so that the colons of "[::1]:8080" stay in the host and only the last
          // one starts the port.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              // Checked after each digit, so a long digit string cannot overflow; "65536" fails on
              // its last digit.
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return invalid("port out of range");
            }
            auto fallback = default_port(url.scheme_);
            if (fallback && *fallback == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return invalid("invalid port");
        }
        break;

      case State::PathStart:
        // A special URL always has a path: one slash is consumed here and anything else is read
        // again by Path.
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || slash || c == '?' || c == '#') {
          // ".." removes the last segment; at the end, '?' or '#' it also leaves an empty segment,
          // so "/a/b/.." gives "/a/".
          if (is_double_dot(buffer)) {
            shorten();
            // A "." or ".." followed by a slash adds nothing, because the next segment follows at
            // once.
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot_segment(buffer)) {
            if (!slash) url.path_.emplace_back();
          } else {
            // The first segment of a file path that is a drive letter is stored with ':', so "C|"
            // becomes "C:".
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          percent_encode_into(buffer, static_cast<char>(c), in_path_set);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          // An opaque path encodes only C0 controls and bytes above 0x7e; spaces and everything
          // else printable stay as written.
          percent_encode_into(*url.opaque_path_, static_cast<char>(c), in_c0_control_set);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          // The query is gathered raw and encoded at '#' or the end, with the set the scheme calls
          // for.
          for (char b : buffer) {
            percent_encode_into(*url.query_, b, special ? in_special_query_set : in_query_set);
          }
          buffer.clear();
          if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        // Everything to the end belongs to the fragment, '#' included.
        if (c != kEof) percent_encode_into(*url.fragment_, static_cast<char>(c), in_fragment_set);
        break;
    }
    // Stops after the pass that handled kEof; a state that stepped back at the end makes another
    // pass handle kEof again first.
    if (p >= n) break;
  }
  return url;
}

// ---- public functions ---------------------------------------------------------------------

std::expected<Url, UrlError> Url::parse(std::string_view input) { return UrlParser::run(input, nullptr); }

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url& base) {
  return UrlParser::run(input, &base);
}

// The six schemes the standard treats as special; their URLs get hosts, default ports and '\\'
// read as '/'.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
         scheme == "ws" || scheme == "wss";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string UrlHost::serialize() const {
  switch (kind) {
    case Kind::Ipv4:
      // The 32-bit address is written one byte at a time from the top.
      return fmt::format("{}.{}.{}.{}", ipv4 >> 24, (ipv4 >> 16) & 0xff, (ipv4 >> 8) & 0xff,
                         ipv4 & 0xff);
    case Kind::Ipv6: {
      // The first longest run of two or more zero pieces is written as "::".
      std::optional<std::size_t> compress;
      // Starting at 1 makes only runs of two or more zero pieces eligible, and the strict
      // comparison keeps the first of equal runs.
      std::size_t best = 1;
      for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && ipv6[j] == 0) ++j;
        if (j - i > best) {
          best = j - i;
          compress = i;
        }
        // Skips a whole zero run at once, or one non-zero piece.
        i = j == i ? i + 1 : j;
      }
      std::string out = "[";
      for (std::size_t i = 0; i < 8; ++i) {
        if (compress && i == *compress) {
          // A run in the middle adds a single ':' because the piece before it already wrote its
          // own. 1,0,0,0,0,0,0,2 gives "[1::2]".
          out += i == 0 ? "::" : ":";
          i += best - 1;
          continue;
        }
        out += fmt::format("{:x}", ipv6[i]);
        if (i != 7) out += ':';
      }
      return out + "]";
    }
    case Kind::Domain:
    case Kind::Opaque:
      break;
  }
  return name;
}

bool UrlHost::is_loopback() const {
  switch (kind) {
    case Kind::Ipv4:
      return (ipv4 >> 24) == 127;
    case Kind::Ipv6:
      // Only ::1 counts; addresses of other forms are not loopback here.
      return ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    case Kind::Domain:
      // Only the exact name "localhost", which parse_host has already lower-cased.
      return name == "localhost";
    case Kind::Opaque:
      break;
  }
  return false;
}

std::string Url::hostname() const { return host_ ? host_->serialize() : std::string(); }

// An opaque path is returned as stored; a segmented path gets '/' before each segment, so no
// segments give "".
std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // The '@' is written only when there are credentials; a password without a username still
    // gives ":password@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_->serialize();
    if (port_) out += fmt::format(":{}", *port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_.front().empty()) {
    // Keeps "foo:/.//bar" from reading back as a URL whose host is "bar".
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  // A blob URL takes the origin of the URL in its path when that is http or https; otherwise its
  // origin is "null".
  if (scheme_ == "blob") {
    auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  // File URLs have an opaque origin (the standard leaves it to the implementation; browsers
  // and node give "null").
  if (!is_special() || !host_ || scheme_ == "file") return "null";
  std::string out = scheme_ + "://" + host_->serialize();
  if (port_) out += fmt::format(":{}", *port_);
  return out;
}

Status Url::set_scheme(std::string_view scheme) {
  std::string lowered(scheme);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
  const bool valid =
      !lowered.empty() && is_alpha(static_cast<unsigned char>(lowered[0])) &&
      std::all_of(lowered.begin(), lowered.end(), [](char c) {
        return is_alpha(static_cast<unsigned char>(c)) || is_digit(static_cast<unsigned char>(c)) ||
               c == '+' || c == '-' || c == '.';
      });
  // Uses the same letter-first rule as the parser's scheme states.
  if (!valid) return Err(fmt::format("invalid scheme \"{}\"", scheme));
  // The standard leaves a URL unchanged here: file URLs have no credentials or port, and
  // one with an empty host cannot take another scheme.
  if (lowered == "file" && (!username_.empty() || !password_.empty() || port_)) {
    return Err("a URL with credentials or a port cannot become a file URL");
  }
  if (scheme_ == "file" && host_ && host_->kind == UrlHost::Kind::Domain && host_->name.empty()) {
    return Err("a file URL with an empty host cannot change its scheme");
  }
  // A special scheme can only change into another special one, and a non-special one into another
  // non-special one.
  if (is_special() != is_special_scheme(lowered)) {
    return Err(fmt::format("the scheme \"{}\" cannot become \"{}\"", scheme_, lowered));
  }
  scheme_ = std::move(lowered);
  // Switching "http" to "https" with port 443 drops the port, as if the URL had been parsed with
  // its new scheme.
  if (port_ && port_ == default_port(scheme_)) port_.reset();
  return {};
}

// Turns any URL into one with a segmented path; the segments are stored as given, with no
// percent-encoding here.
void Url::set_path_segments(std::vector<std::string> segments) {
  opaque_path_.reset();
  path_ = std::move(segments);
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A '%' without two hex digits after it stays as written, so "%zz" and a trailing "%4" pass
    // through unchanged.
    if (input[i] == '%' && i + 2 < input.size() && is_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_hex(static_cast<unsigned char>(input[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(input[i + 2])));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// Splits on '&' and the first '=' of each pair; empty pairs are skipped, and a name without '='
// gets an empty value.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto decode = [](std::string_view bytes) {
    std::string plus_as_space(bytes);
    // '+' is replaced before decoding, so "%2B" still decodes to a literal plus.
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    return utf8_lossy(percent_decode(plus_as_space));
  };
  for (auto sequence : split(input, '&')) {
    if (sequence.empty()) continue;
    auto equals = sequence.find('=');
    std::string_view name = sequence.substr(0, equals);
    std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : sequence.substr(equals + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

}  // namespace dorv
