/*
 * Keeps the brand guard's two process-wide records, the network policy and the keychain keys, each
 * in a set-once slot that a second install leaves unchanged, and judges URLs against the policy. A
 * URL must be http or https and have a host. That host is lower-cased and its trailing dots are
 * removed. It is then tested as a private destination, either as a literal address (IPv4 blocks,
 * IPv6 blocks, or an IPv4 address carried inside IPv6) or as a local-only name. Only after that
 * are https and the host list required. `brand_url_gate` parses the text first and then checks it
 * against the installed policy, or the default when none is installed.
 */
#include "brand/brand_policy.hpp"

#include <fmt/format.h>

#include <array>

#include "dorv/common/ip_address.hpp"
#include "dorv/common/log.hpp"
#include "dorv/common/set_once.hpp"

namespace dorv::app {
namespace {

// A function-local static is built on first call, so the slot exists before any install or read.
SetOnce<BrandNetPolicy>& policy_slot() {
  static SetOnce<BrandNetPolicy> slot;
  return slot;
}

SetOnce<std::vector<std::string>>& keys_slot() {
  static SetOnce<std::vector<std::string>> slot;
  return slot;
}

// Only A-Z change; every other byte, non-ASCII included, is copied as it is.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// IPv4 blocks that are never a public destination. Of 0.0.0.0/8 only the address itself:
// the rest of that block is not refused.
const std::array<IpPrefix, 14>& private_v4_blocks() {
  // Parsed once, on the first call.
  static const std::array<IpPrefix, 14> blocks = [] {
    const char* texts[] = {"0.0.0.0/32",     "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",
                           "169.254.0.0/16", "172.16.0.0/12",   "192.0.0.0/24",    "192.0.2.0/24",
                           "192.168.0.0/16", "198.18.0.0/15",   "198.51.100.0/24", "203.0.113.0/24",
                           "224.0.0.0/4",    "240.0.0.0/4"};
    std::array<IpPrefix, 14> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = *IpPrefix::parse(texts[i]);
    return out;
  }();
  return blocks;
}

const std::array<IpPrefix, 5>& private_v6_blocks() {
  static const std::array<IpPrefix, 5> blocks = [] {
    // The order matters: is_private_address takes entries 0 and 1 (:: and ::1) by index.
    const char* texts[] = {"::/128", "::1/128", "ff00::/8", "fc00::/7", "fe80::/10"};
    std::array<IpPrefix, 5> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = *IpPrefix::parse(texts[i]);
    return out;
  }();
  return blocks;
}

bool is_private_v4(const IpAddress& address) {
  for (const auto& block : private_v4_blocks()) {
    if (block.contains(address)) return true;
  }
  return false;
}

// Copies four bytes from `offset`: 12 gives the last 32 bits of a compatible, mapped or NAT64
// address; 2 gives the IPv4 address right after the 2002 group of a 6to4 address.
IpAddress v4_from_bytes(const IpAddress& v6, int offset) {
  IpAddress v4;
  for (int i = 0; i < 4; ++i) v4.bytes[i] = v6.bytes[offset + i];
  return v4;
}

bool is_private_address(const IpAddress& address) {
  if (address.family == IpAddress::Family::V4) return is_private_v4(address);
  // Forms that carry an IPv4 address are judged by that address alone.
  bool first_five_zero = true;
  for (int i = 0; i < 5; ++i) first_five_zero = first_five_zero && address.group(i) == 0;
  if (first_five_zero && (address.group(5) == 0 || address.group(5) == 0xffff)) {
    // The IPv4-compatible range includes :: and ::1, which the IPv4 rule calls private too
    // (0.0.0.0 and 0.0.0.1 are judged as IPv4 only after the two named addresses).
    if (address.group(5) == 0) {
      for (int i = 0; i < 2; ++i) {
        if (private_v6_blocks()[i].contains(address)) return true;
      }
    }
    return is_private_v4(v4_from_bytes(address, 12));
  }
  if (address.group(0) == 0x2002) return is_private_v4(v4_from_bytes(address, 2));
  // The 64:ff9b::/96 NAT64 prefix, with the IPv4 address in its last 32 bits.
  if (address.group(0) == 0x64 && address.group(1) == 0xff9b && address.group(2) == 0 &&
      address.group(3) == 0) {
    return is_private_v4(v4_from_bytes(address, 12));
  }
  for (const auto& block : private_v6_blocks()) {
    if (block.contains(address)) return true;
  }
  return false;
}

// Compared as given, so the host must already be lower-cased without trailing dots; "x.local"
// matches but a bare "local" does not.
bool is_private_name(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
         host.ends_with(".internal") || host.ends_with(".home.arpa");
}

// A Suffix needs a dot before it: with "example.com", "a.example.com" matches, while "example.com"
// and "badexample.com" do not.
bool pattern_matches(const HostPattern& pattern, std::string_view host) {
  if (const auto* exact = std::get_if<Exact>(&pattern)) return host == exact->name;
  const auto& suffix = std::get<Suffix>(pattern).suffix;
  return host.size() > suffix.size() && host.ends_with(suffix) &&
         host[host.size() - suffix.size() - 1] == '.';
}

}  // namespace

HostPattern parse_host_pattern(std::string_view entry) {
  if (entry.size() >= 2 && entry.starts_with("*.")) return Suffix{ascii_lower(entry.substr(2))};
  return Exact{ascii_lower(entry)};
}

bool install_brand_net_policy(BrandNetPolicy policy) {
  // set fails when a policy is already there, and the first one stays.
  if (policy_slot().set(std::move(policy))) return true;
  log::logger("dorv_desktop_lib::brand_net")
      ->warn("brand_net: network policy already installed — ignoring the second one");
  return false;
}

const BrandNetPolicy* brand_net_policy() { return policy_slot().get(); }

const BrandNetPolicy& effective_brand_net_policy() {
  // The default has no host list and refuses private destinations.
  static const BrandNetPolicy fallback;
  const BrandNetPolicy* installed = brand_net_policy();
  return installed ? *installed : fallback;
}

bool is_private_destination(std::string_view host) {
  std::string_view candidate = host;
  // Brackets are stripped only for the address parse; the name check sees the host unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    candidate = host.substr(1, host.size() - 2);
  }
  if (auto address = IpAddress::parse(candidate)) return is_private_address(*address);
  return is_private_name(host);
}

Status brand_url_policy_check(const BrandNetPolicy& policy, const Url& url) {
  if (url.scheme() != "https" && url.scheme() != "http") {
    return Err(fmt::format("brand_net: scheme not allowed: {}", url.scheme()));
  }
  // For example "API.Example.COM." is judged as "api.example.com".
  std::string host = ascii_lower(url.hostname());
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (!url.host() || host.empty()) return Err("brand_net: url has no host");
  if (is_private_destination(host)) {
    if (policy.private_allowed) return {};
    return Err(fmt::format("brand_net: private or loopback destination refused: {}", host));
  }
  if (url.scheme() != "https") return Err(fmt::format("brand_net: plaintext http refused for {}", host));
  // With no list, every public https host passes.
  if (policy.hosts.empty()) return {};
  for (const auto& pattern : policy.hosts) {
    if (pattern_matches(pattern, host)) return {};
  }
  return Err(fmt::format("brand_net: host not allowed: {}", host));
}

Result<Url> brand_url_gate(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return Err(fmt::format("brand_net: bad url: {}", url.error().message));
  // The policy is read at each call, so a policy installed later applies to later gates.
  if (auto checked = brand_url_policy_check(effective_brand_net_policy(), *url); !checked) {
    return Err(std::move(checked).error());
  }
  return std::move(*url);
}

bool install_brand_secret_keys(std::vector<std::string> keys) {
  if (keys_slot().set(std::move(keys))) return true;
  log::logger("dorv_desktop_lib::commands")
      ->warn("keychain: brand secret keys already installed — ignoring the second set");
  return false;
}

const std::vector<std::string>* brand_secret_keys() { return keys_slot().get(); }

// Both slots are emptied for this scope; the members put the earlier records back when it ends.
ScopedBrandGuardRecords::ScopedBrandGuardRecords() : policy_(policy_slot()), keys_(keys_slot()) {}

}  // namespace dorv::app
