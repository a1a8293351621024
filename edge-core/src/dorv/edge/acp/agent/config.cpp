/*
 * Gives each permission policy its lower-case name.
 */
#include "dorv/edge/acp/agent/config.hpp"

namespace dorv::edge::acp {

std::string_view permission_policy_name(PermissionPolicy policy) {
  switch (policy) {
    case PermissionPolicy::Deny:
      return "deny";
    case PermissionPolicy::Allow:
      return "allow";
    case PermissionPolicy::Ask:
      // Ask leaves the switch to share the final return.
      break;
  }
  return "ask";
}

}  // namespace dorv::edge::acp
