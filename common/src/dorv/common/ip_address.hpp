// IP addresses as 16 bytes (IPv4 in the first four) and the one question every network guard
// asks of them: is this address inside that prefix ("10.0.0.0/8", "fe80::/10")?
//
// Parsing takes only the canonical textual forms inet_pton accepts (dotted decimal, RFC 4291
// text); URL hosts in other IPv4 spellings are normalised by the URL parser first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorv {

struct IpAddress {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses bytes[0..3]

  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::uint32_t value);
  static IpAddress v6(const std::array<std::uint16_t, 8>& groups);

  // The IPv4 address as a number (IPv4 only).
  std::uint32_t v4_value() const;
  // 16-bit group `i` of an IPv6 address.
  std::uint16_t group(int i) const;
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

struct IpPrefix {
  IpAddress network;
  int bits = 0;

  // "a.b.c.d/n" or "v6/n"; nullopt when either half does not read or n is out of range.
  static std::optional<IpPrefix> parse(std::string_view text);
  // Same family and the first `bits` bits equal.
  bool contains(const IpAddress& address) const;
};

}  // namespace dorv
