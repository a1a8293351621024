/*
 * Splits an absolute URL by hand, after refusing empty text and any byte outside printable ASCII:
 * the scheme runs up to the first "://", the fragment is cut off, the authority ends at the first
 * '/' or '?', and user information up to the last '@' is dropped. A bracketed authority is read as
 * an IPv6 literal checked by Boost.Asio, any other as a name or IPv4 host split at its last colon.
 * The port is checked digit by digit or defaulted from the scheme. `is_loopback_host` accepts
 * "localhost" in any case, or any address Asio parses as loopback.
 */
#include "dorv/edge/ws/link_url.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

namespace dorv::edge::ws {
namespace {

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Bytes allowed anywhere in the URL: printable ASCII without space.
bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f;
  });
}

// Registered-name and IPv4 characters of a host (unreserved, sub-delims and percent).
bool valid_reg_name(std::string_view s) {
  static constexpr std::string_view kExtra = "-._~!$&'()*+,;=%";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<LinkUrl> parse_link_url(std::string_view text) {
  if (text.empty()) return Err("empty string");
  if (!printable(text)) return Err("invalid uri character");
  auto sep = text.find("://");
  if (sep == std::string_view::npos || !valid_scheme(text.substr(0, sep))) {
    return Err("invalid format: expected scheme://host");
  }
  LinkUrl url;
  url.scheme = lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return Err("URL has no host");
  url.host_header = std::string(authority);

  std::string_view host;
  std::string_view port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Err("invalid authority: unclosed [");
    // The brackets are left out of `host` but kept in `host_header`.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Err("invalid authority");
      port = after.substr(1);
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return Err("invalid IPv6 address");
    url.host_is_ip = true;
  } else {
    // "h:8080" gives host "h" and port "8080"; "h:" leaves an empty port, which takes the scheme
    // default. An unbracketed "::1" fails `valid_reg_name`, because ':' is not allowed in a name.
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!valid_reg_name(host)) return Err("invalid authority");
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(std::string(host), ec);
    // `host_is_ip` is set only when the whole host parses as an IPv4 address.
    url.host_is_ip = !ec;
  }
  // This is reached with an empty host by ":80", because an empty name passes `valid_reg_name`.
  if (host.empty()) return Err("URL has no host");
  url.host = std::string(host);

  if (!port.empty()) {
    // Allowing at most five digits keeps `stoul` from overflowing; "99999" then fails the range
    // check.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Err("invalid port");
    }
    unsigned long value = std::stoul(std::string(port));
    if (value == 0 || value > 65535) return Err("invalid port");
    url.port = static_cast<std::uint16_t>(value);
  } else if (url.scheme == "ws") {
    url.port = 80;
  } else if (url.scheme == "wss") {
    url.port = 443;
  }

  if (target.empty()) {
    url.target = "/";
  } else if (target.front() == '?') {
    url.target = "/" + std::string(target);
  } else {
    url.target = std::string(target);
  }
  return url;
}

bool is_loopback_host(std::string_view host) {
  if (lower(host) == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

}  // namespace dorv::edge::ws
