/*
 * Decides which network addresses a secret request may reach. resolve_checked_destination takes a
 * URL's host and port: an IP literal is judged directly, while a name is looked up once on the
 * blocking pool through the given resolver (system_resolve_destination by default) and the answer
 * goes through check_resolved_addresses. Both paths test each address with is_global_address. It
 * matches IPv4 against a table of refused prefixes and IPv6 against fixed bit patterns. The
 * allow_private setting skips only that class test, never the count check on a resolved name.
 */
#include "dorv/edge/secrets/destination_guard.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <memory>
#include <utility>

namespace dorv::edge {

namespace ip = boost::asio::ip;

namespace {

struct V4Range {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

constexpr std::array<V4Range, 14> kRefusedV4 = {{
    {v4(0, 0, 0, 0), 8},       // this network
    {v4(10, 0, 0, 0), 8},      // private
    {v4(100, 64, 0, 0), 10},   // shared address space
    {v4(127, 0, 0, 0), 8},     // loopback
    {v4(169, 254, 0, 0), 16},  // link-local
    {v4(172, 16, 0, 0), 12},   // private
    {v4(192, 0, 0, 0), 24},    // protocol assignments
    {v4(192, 0, 2, 0), 24},    // documentation
    {v4(192, 88, 99, 0), 24},  // 6to4 relay
    {v4(192, 168, 0, 0), 16},  // private
    {v4(198, 18, 0, 0), 15},   // benchmarking
    {v4(198, 51, 100, 0), 24}, // documentation
    {v4(203, 0, 113, 0), 24},  // documentation
    {v4(224, 0, 0, 0), 3},     // multicast, reserved, broadcast
}};

bool is_global_v4(std::uint32_t address) {
  for (const auto& range : kRefusedV4) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.prefix);
    if ((address & mask) == range.base) return false;
  }
  return true;
}

bool is_global_v6(const ip::address_v6& address) {
  // An IPv4-mapped address (::ffff:a.b.c.d) is judged by its embedded IPv4 address, so the mapped
  // form cannot carry a refused IPv4 target past the table.
  if (address.is_v4_mapped()) return is_global_v4(ip::make_address_v4(ip::v4_mapped, address).to_uint());
  const auto bytes = address.to_bytes();
  const std::uint16_t first = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
  const std::uint16_t second = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
  // 0xe000 keeps the top three bits, and only 001 (groups 2000 to 3fff) passes. This also refuses
  // ::, ::1, fc00::/7, fe80::/10 and ff00::/8.
  if ((first & 0xe000) != 0x2000) return false;                 // outside 2000::/3
  // A /23 fixes 16 bits plus 7 bits of the second group, so the second group must be below 0x0200.
  // For example, 2001:100:: is refused and 2001:200:: passes.
  if (first == 0x2001 && second <= 0x01ff) return false;         // 2001::/23
  if (first == 0x2001 && second == 0x0db8) return false;         // 2001:db8::/32
  if (first == 0x2002) return false;                             // 2002::/16
  if (first == 0x3fff && (second & 0xf000) == 0) return false;   // 3fff::/20
  return true;
}

}  // namespace

bool is_global_address(const ip::address& address) {
  return address.is_v4() ? is_global_v4(address.to_v4().to_uint()) : is_global_v6(address.to_v6());
}

Result<CheckedAddressList> system_resolve_destination(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // AI_NUMERICSERV makes the port string a number rather than a service name to look up. On
  // failure, the text comes from gai_strerror.
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return Err(gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  CheckedAddressList addresses;
  // Entries of any family other than IPv4 and IPv6 are skipped, so the list can come back empty;
  // check_resolved_addresses refuses that case.
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      // s_addr is in network order, and ntohl turns it into the host-order integer that address_v4
      // takes.
      addresses.push_back({ip::address_v4(ntohl(sin->sin_addr.s_addr)), port});
    } else if (entry->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      ip::address_v6::bytes_type bytes;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
      addresses.push_back({ip::address_v6(bytes, sin6->sin6_scope_id), port});
    }
  }
  return addresses;
}

Result<CheckedAddressList> check_resolved_addresses(CheckedAddressList addresses, bool allow_private) {
  // An empty answer, or one with more than 32 addresses, is refused as a whole even with
  // allow_private; no subset is kept.
  if (addresses.empty() || addresses.size() > kMaxCheckedAddresses) return Err(std::string(kNoUsableAddressSet));
  if (!allow_private) {
    for (const auto& address : addresses) {
      if (!is_global_address(address.ip)) return Err(std::string(kPrivateDestinationNeedsGrant));
    }
  }
  return addresses;
}

rt::Task<Result<CheckedAddressList>> resolve_checked_destination(const Url& url, bool allow_private,
                                                                 DestinationResolver resolve) {
  const auto& host = url.host();
  if (!host || (host->kind != UrlHost::Kind::Ipv4 && host->kind != UrlHost::Kind::Ipv6 && host->name.empty())) {
    co_return Err(std::string(kMissingDestinationHost));
  }
  std::optional<std::uint16_t> port = url.port();
  if (!port) port = default_port(url.scheme());
  if (!port) co_return Err(std::string(kMissingDestinationPort));

  if (host->kind == UrlHost::Kind::Ipv4 || host->kind == UrlHost::Kind::Ipv6) {
    // A literal names its one address: nothing to look up, so no count to check.
    const ip::address literal = host->kind == UrlHost::Kind::Ipv4
                                    ? ip::address(ip::address_v4(host->ipv4))
                                    : ip::address(ip::address_v6([&] {
                                        // host->ipv6 holds eight 16-bit groups, and each is split
                                        // high byte first. For example, group 0x2001 becomes the
                                        // bytes 0x20 and 0x01, the network order that address_v6
                                        // takes.
                                        ip::address_v6::bytes_type bytes{};
                                        for (std::size_t i = 0; i < 8; ++i) {
                                          bytes[2 * i] = static_cast<unsigned char>(host->ipv6[i] >> 8);
                                          bytes[2 * i + 1] = static_cast<unsigned char>(host->ipv6[i] & 0xff);
                                        }
                                        return bytes;
                                      }()));
    if (!allow_private && !is_global_address(literal)) co_return Err(std::string(kPrivateDestinationNeedsGrant));
    co_return CheckedAddressList{{literal, *port}};
  }

  auto lookup = [resolve = std::move(resolve), name = host->name, port = *port] { return resolve(name, port); };
  auto answer = co_await rt::run_blocking(std::move(lookup));
  // Any resolver error is reported with the fixed text, and the resolver's own text is dropped.
  if (!answer) co_return Err(std::string(kCouldNotResolveDestination));
  // Every address carries the destination port, whatever the resolver filled in.
  for (auto& address : *answer) address.port = *port;
  co_return check_resolved_addresses(std::move(*answer), allow_private);
}

}  // namespace dorv::edge
