#include "brand/brand_policy.hpp"

#include "dorv/common/log.hpp"
#include "dorv/common/set_once.hpp"

namespace dorv::app {
namespace {

SetOnce<BrandNetPolicy>& policy_slot() {
  static SetOnce<BrandNetPolicy> slot;
  return slot;
}

SetOnce<std::vector<std::string>>& keys_slot() {
  static SetOnce<std::vector<std::string>> slot;
  return slot;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

DeclaredHost parse_declared_host(std::string_view entry) {
  if (entry.size() >= 2 && entry.starts_with("*.")) {
    return DeclaredHost{true, ascii_lower(entry.substr(2))};
  }
  return DeclaredHost{false, ascii_lower(entry)};
}

bool install_brand_net_policy(BrandNetPolicy policy) {
  if (policy_slot().set(std::move(policy))) return true;
  log::logger("dorv_desktop_lib::brand_net")
      ->warn("brand_net: network policy already installed — ignoring the second one");
  return false;
}

const BrandNetPolicy* brand_net_policy() { return policy_slot().get(); }

bool install_brand_secret_keys(std::vector<std::string> keys) {
  if (keys_slot().set(std::move(keys))) return true;
  log::logger("dorv_desktop_lib::commands")
      ->warn("keychain: brand secret keys already installed — ignoring the second set");
  return false;
}

const std::vector<std::string>* brand_secret_keys() { return keys_slot().get(); }

}  // namespace dorv::app
