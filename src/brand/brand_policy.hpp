// The brand guard's two process-wide, set-once records: the brand network policy (which hosts
// the brand bridge may reach) and the brand keychain keys (which keys the keychain commands
// may touch). Setup installs both once from the "brand-guard" configuration; a second install
// keeps the first record and logs a warning. Readers on any thread see nothing before the
// install and the final record after it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorv::app {

// One allowed host: an exact host name, or (wildcard) every host below `host`.
struct DeclaredHost {
  bool wildcard = false;
  std::string host;  // ASCII lower case
  bool operator==(const DeclaredHost&) const = default;
};

struct BrandNetPolicy {
  std::vector<DeclaredHost> hosts;
  bool allow_private_destinations = false;
};

// A configured entry: "*.example.com" (at least two characters, starting "*.") is a wildcard
// for "example.com"; anything else is an exact host. Only A-Z are lower-cased.
DeclaredHost parse_declared_host(std::string_view entry);

// Installs the policy once. False when one was installed before: the first stays and
// "brand_net: network policy already installed — ignoring the second one" is logged.
bool install_brand_net_policy(BrandNetPolicy policy);
// The installed policy, or nullptr before setup installed it.
const BrandNetPolicy* brand_net_policy();

// Installs the brand keychain keys once. False when installed before: the first stays and
// "keychain: brand secret keys already installed — ignoring the second set" is logged.
bool install_brand_secret_keys(std::vector<std::string> keys);
// The installed keys, or nullptr before setup installed them.
const std::vector<std::string>* brand_secret_keys();

}  // namespace dorv::app
