// URLs as the URL Standard reads and writes them, for the absolute URLs the program is handed
// (link URLs, API bases, archive locations, secret destinations, brand requests), and the
// application/x-www-form-urlencoded parser for their queries.
//
// Guarantees:
// - `Url::parse` gives exactly the standard's basic URL parser's result (no state override),
//   and `href()` exactly its serializer's: leading and trailing C0 controls and spaces
//   trimmed, tabs and newlines removed; the special schemes ftp, file, http, https, ws and
//   wss with their default ports and "\" read as "/"; credentials; hosts percent-decoded,
//   ASCII-lower-cased and checked for forbidden code points; IPv4 hosts in every form the
//   standard reads (decimal, 0x hex, leading-0 octal, one to four parts); IPv6 with an
//   embedded IPv4 tail and the compressed form; opaque hosts of other schemes; ports; "." and
//   ".." segments with their %2e spellings; each component's percent-encode set; opaque
//   paths; file URLs with their empty or "localhost" host and Windows drive letters.
// - Hosts of special URLs that are not ASCII after percent-decoding or have a label beginning
//   "xn--" go through the standard's domain to ASCII: UTS #46 non-transitional processing
//   (ICU) with CheckBidi and CheckJoiners, without STD3 rules, CheckHyphens or
//   VerifyDnsLength.
// - Relative references against a base URL (`parse(input, base)`).
// - Input that is not UTF-8 is refused as invalid (the standard works on Unicode text).
// - Parsing accepts every scheme the standard does, "file" included: callers check the
//   scheme they need.
//
// Components are kept in their serialized (percent-encoded) form, as the standard keeps them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dorv/common/result.hpp"

namespace dorv {

struct UrlError {
  enum class Kind {
    Invalid,  // the standard's parser fails on this input
  };
  Kind kind = Kind::Invalid;
  std::string message;  // "invalid URL: …"
};

struct UrlHost {
  enum class Kind {
    Domain,  // ASCII, lower case
    Ipv4,
    Ipv6,
    Opaque,  // host of a non-special scheme, percent-encoded; may be empty ("foo://")
  };
  Kind kind = Kind::Domain;
  std::string name;  // Domain and Opaque
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  // The host serializer: dotted decimal, "[" compressed IPv6 "]", or the name.
  std::string serialize() const;
  // 127.0.0.0/8, ::1 or the domain "localhost": a host only this machine answers on.
  bool is_loopback() const;
};

class Url {
 public:
  // The basic URL parser for an absolute URL.
  static std::expected<Url, UrlError> parse(std::string_view input);
  // The basic URL parser with a base URL: `input` may be relative ("/a", "../b", "?q",
  // "//host/p"), as in a Location header.
  static std::expected<Url, UrlError> parse(std::string_view input, const Url& base);

  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Null for URLs like "mailto:x" or "foo:/path"; special URLs always have one.
  const std::optional<UrlHost>& host() const { return host_; }
  // The serialized host, or "" without one.
  std::string hostname() const;
  // Null when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // The path's segments (empty for an opaque path).
  const std::vector<std::string>& path_segments() const { return path_; }
  // The path serializer: the opaque path, or "/" before each segment.
  std::string pathname() const;
  // Without the leading "?" / "#"; null when absent, "" when present but empty.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The URL serializer.
  std::string href() const;

  // The ASCII serialization of the URL's origin: "scheme://host[:port]" for ftp, http, https,
  // ws and wss; the inner URL's origin for a "blob:" URL whose path is an http(s) URL; else
  // "null" (an opaque origin).
  std::string origin() const;

  // Changes the scheme as the standard's scheme setter does: a special scheme only to another
  // special one and a non-special only to a non-special one, never to "file" with
  // credentials or a port, never from a file URL with an empty host (each refused with a
  // message saying so, where the standard leaves the URL unchanged); a port equal to the new
  // scheme's default port becomes null.
  Status set_scheme(std::string_view scheme);
  // Replace the path, query or fragment with already percent-encoded values.
  void set_path_segments(std::vector<std::string> segments);
  void set_query(std::optional<std::string> query) { query_ = std::move(query); }
  void set_fragment(std::optional<std::string> fragment) { fragment_ = std::move(fragment); }

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<UrlHost> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Whether `scheme` is one of the special schemes (ftp, file, http, https, ws, wss), and its
// default port (none for file and the non-special schemes).
bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The application/x-www-form-urlencoded parser: name-value pairs in order, "+" read as a
// space, percent-decoded, invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// Percent-decoding of bytes: "%" followed by two hex digits becomes that byte; any other "%"
// stays as it is.
std::string percent_decode(std::string_view input);

}  // namespace dorv
