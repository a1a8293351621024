// The per-window access record: which shell operations ("plugin:<name>|<operation>") each
// window may call, and the file-system scopes. The application's own commands need no grant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorv::shell {

class AccessRecord {
 public:
  virtual ~AccessRecord() = default;
  // nullopt when `window_label` may call `command`, else the refusal
  // "Command {} not allowed by ACL".
  virtual std::optional<std::string> refuse(std::string_view window_label, std::string_view command) const = 0;
};

}  // namespace dorv::shell
