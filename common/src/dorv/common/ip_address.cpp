/*
 * Converts IP addresses between text and their 16-byte form, and tests whether an address lies
 * inside a prefix. `IpAddress::parse` tries IPv4 first, then IPv6, through inet_pton.
 * `IpPrefix::parse` reuses it and bounds the bit count by the family's width. `contains` compares
 * whole bytes, then one masked partial byte.
 */
#include "dorv/common/ip_address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace dorv {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string copy(text);  // inet_pton needs a terminated string
  IpAddress address;
  // IPv4 is tried first, so dotted text becomes V4; the unused twelve bytes stay zero.
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.family = Family::V4;
    return address;
  }
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.family = Family::V6;
    return address;
  }
  return std::nullopt;
}

IpAddress IpAddress::v4(std::uint32_t value) {
  IpAddress address;
  // Highest byte first: 0x0A000001 gives 10,0,0,1. The family keeps its default, V4.
  for (int i = 0; i < 4; ++i) address.bytes[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  return address;
}

IpAddress IpAddress::v6(const std::array<std::uint16_t, 8>& groups) {
  IpAddress address;
  address.family = Family::V6;
  for (int i = 0; i < 8; ++i) {
    // Each group is stored high byte first: 0xfe80 gives 0xfe, then 0x80.
    address.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    address.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return address;
}

std::uint32_t IpAddress::v4_value() const {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint16_t IpAddress::group(int i) const {
  // `i` must be 0 to 7; nothing checks it.
  return static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
}

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto network = IpAddress::parse(text.substr(0, slash));
  if (!network) return std::nullopt;
  int bits = -1;
  auto digits = text.substr(slash + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  int width = network->family == IpAddress::Family::V4 ? 32 : 128;
  // The end check refuses trailing text such as "/8x". An empty count fails with an error code.
  if (ec != std::errc() || end != digits.data() + digits.size() || bits < 0 || bits > width) {
    return std::nullopt;
  }
  return IpPrefix{*network, bits};
}

bool IpPrefix::contains(const IpAddress& address) const {
  if (address.family != network.family) return false;
  // For /10: whole 1, rest 2, mask 0xc0. So fe80:: and febf:: match, since 0x80 & 0xc0 equals 0xbf
  // & 0xc0. A /0 prefix holds every address of its family.
  int whole = bits / 8;
  for (int i = 0; i < whole; ++i) {
    if (address.bytes[i] != network.bytes[i]) return false;
  }
  int rest = bits % 8;
  // Returning here keeps /32 and /128 from reading `bytes[whole]` past the address.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address.bytes[whole] & mask) == (network.bytes[whole] & mask);
}

}  // namespace dorv
