#include "dorv/edge/mcp/secret_refusal.hpp"

#include <string>
#include <vector>

namespace dorv::edge::mcp {

Status reject_secret_references(const Json& value) {
  auto holds_reference = [](std::string_view text) { return text.find(kSecretReferenceMarker) != text.npos; };
  // What is still to visit, the next on top; children go on in reverse to keep the order. A
  // null entry stands for a member name that refuses, reached after the values before it.
  std::vector<const Json*> stack{&value};
  while (!stack.empty()) {
    const Json* current = stack.back();
    stack.pop_back();
    if (current == nullptr) return Err(std::string(kSecretReferenceInName));
    if (current->is_string()) {
      if (holds_reference(current->get_ref<const std::string&>())) return Err(std::string(kSecretReferenceInValue));
    } else if (current->is_array()) {
      for (auto it = current->rbegin(); it != current->rend(); ++it) stack.push_back(&*it);
    } else if (current->is_object()) {
      std::vector<const Json*> members;
      for (auto it = current->begin(); it != current->end(); ++it) {
        if (holds_reference(it.key())) {
          members.push_back(nullptr);  // nothing after this name is reached
          break;
        }
        members.push_back(&it.value());
      }
      for (auto it = members.rbegin(); it != members.rend(); ++it) stack.push_back(*it);
    }
  }
  return {};
}

}  // namespace dorv::edge::mcp
