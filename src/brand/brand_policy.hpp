// The brand guard's two process-wide, set-once records, and the URL check built on the first:
//
// - `BrandNetPolicy`: which destinations the brand bridge may reach. Setup installs it once
//   from the "brand-guard" configuration; until then a default (no host list, private
//   destinations refused) applies, so every public https host passes.
// - The brand keychain keys: which keys the keychain commands may touch.
//
// A second install keeps the first record and logs a warning. Readers on any thread see
// nothing before the install and the final record after it.
//
// `brand_url_policy_check` judges the URL's host text only: names are never resolved, so a
// public-looking name that resolves to a private address passes (the host list is what keeps
// requests on the brand's own hosts).
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/common/set_once.hpp"
#include "dorv/common/url.hpp"

namespace dorv::app {

// One allow-list entry: the host must equal `name`, or end with "." + `suffix` with at least
// one character before that dot.
struct Exact {
  std::string name;
  bool operator==(const Exact&) const = default;
};
struct Suffix {
  std::string suffix;
  bool operator==(const Suffix&) const = default;
};
using HostPattern = std::variant<Exact, Suffix>;

struct BrandNetPolicy {
  std::vector<HostPattern> hosts;  // empty: no host restriction
  bool private_allowed = false;    // a private destination passes without further checks
};

// A configured entry: "*.example.com" (two characters or more, starting "*.") is
// Suffix("example.com"); anything else (also "" and "*") is Exact. Only A-Z are lower-cased.
HostPattern parse_host_pattern(std::string_view entry);

// Installs the policy once. False when one was installed before: the first stays and
// "brand_net: network policy already installed — ignoring the second one" is logged.
bool install_brand_net_policy(BrandNetPolicy policy);
// The installed policy, or nullptr before setup installed it.
const BrandNetPolicy* brand_net_policy();
// The policy checks use now: the installed one, else the default.
const BrandNetPolicy& effective_brand_net_policy();

// Whether a host (lower-cased, trailing dots removed, IPv6 in brackets) is a private
// destination: local-only names, and loopback, local, special-purpose and multicast
// addresses, also when carried inside IPv4-compatible, mapped, 6to4 or NAT64 addresses.
bool is_private_destination(std::string_view host);

// Accepted, or the first failing step's text ("brand_net: scheme not allowed: ftp", …).
Status brand_url_policy_check(const BrandNetPolicy& policy, const Url& url);

// Parses `text` as an absolute URL ("brand_net: bad url: {}") and checks it with the
// effective policy.
Result<Url> brand_url_gate(std::string_view text);

// Installs the brand keychain keys once. False when installed before: the first stays and
// "keychain: brand secret keys already installed — ignoring the second set" is logged.
bool install_brand_secret_keys(std::vector<std::string> keys);
// The installed keys, or nullptr before setup installed them.
const std::vector<std::string>* brand_secret_keys();

// For tests only: the policy and the keys as they stand before setup (none installed) for one
// scope, so each test of a program that runs many installs its own; what was installed before
// is put back when the scope ends. Not for nesting across threads: one scope at a time.
class ScopedBrandGuardRecords {
 public:
  ScopedBrandGuardRecords();

 private:
  SetOnce<BrandNetPolicy>::EmptiedForTesting policy_;
  SetOnce<std::vector<std::string>>::EmptiedForTesting keys_;
};

}  // namespace dorv::app
