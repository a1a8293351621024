// Where a secret may go: the destination host of a checked https URL resolved once to a small
// list of addresses, refusing private and special-purpose ranges unless the grant allows them.
// The secret executors resolve here and then pin their one connection to exactly this list,
// so a second lookup (DNS rebinding) can never move the request elsewhere.
//
// Error texts are fixed: no host, address or URL is ever put into one.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/common/url.hpp"

namespace dorv::edge {

inline constexpr std::string_view kMissingDestinationHost = "missing HTTP destination host";
inline constexpr std::string_view kMissingDestinationPort = "missing HTTP destination port";
inline constexpr std::string_view kCouldNotResolveDestination = "could not resolve the HTTP destination";
inline constexpr std::string_view kNoUsableAddressSet = "HTTP destination has no usable address set";
inline constexpr std::string_view kPrivateDestinationNeedsGrant =
    "private or special HTTP destinations require an explicit local grant";

// A destination resolves to 1 to this many addresses; more is refused as a whole.
inline constexpr std::size_t kMaxCheckedAddresses = 32;

struct CheckedAddress {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  bool operator==(const CheckedAddress&) const = default;
};
using CheckedAddressList = std::vector<CheckedAddress>;

// True for an address usable without the grant's "allow_private": IPv4 outside the private,
// loopback, link-local, shared, documentation, benchmarking, 6to4-relay and 224/3 ranges;
// IPv4-mapped IPv6 judged as its IPv4 address; other IPv6 only inside 2000::/3 and outside
// 2001::/23, 2001:db8::/32, 2002::/16 and 3fff::/20.
bool is_global_address(const boost::asio::ip::address& ip);

// Blocking lookup of (host, port): the addresses in the resolver's order (duplicates kept), or
// an error (its text is not shown; the caller answers kCouldNotResolveDestination).
using DestinationResolver = std::function<Result<CheckedAddressList>(const std::string& host, std::uint16_t port)>;

// The operating system's resolver (getaddrinfo, TCP stream addresses).
Result<CheckedAddressList> system_resolve_destination(const std::string& host, std::uint16_t port);

// The checked address list of `url`'s host and port (explicit, else the scheme's default). An
// IP literal is taken as it is; a name is resolved once with `resolve` on the blocking pool.
// Unless `allow_private`, one non-global address refuses the whole destination.
rt::Task<Result<CheckedAddressList>> resolve_checked_destination(
    const Url& url, bool allow_private, DestinationResolver resolve = system_resolve_destination);

// The pure part after the lookup: count and class checks on a resolver's answer.
Result<CheckedAddressList> check_resolved_addresses(CheckedAddressList addresses, bool allow_private);

}  // namespace dorv::edge
