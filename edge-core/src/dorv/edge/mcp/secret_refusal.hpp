// Ordinary tool arguments never carry secret references: a "secret://…" text goes only to the
// executors that resolve it without revealing it (the authenticated HTTP request and the
// protected browser). A configured server given such a text would receive a name it could
// misuse, so the call is refused before any server is asked.
#pragma once

#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::edge::mcp {

inline constexpr std::string_view kSecretReferenceMarker = "secret://";
inline constexpr std::string_view kSecretReferenceInValue =
    "secret references require the authenticated HTTP or protected browser executor";
inline constexpr std::string_view kSecretReferenceInName = "secret references are not ordinary tool arguments";

// Walks `value` depth first, in order (array elements, then object members with each member's
// name before its value); the first text or member name containing "secret://" refuses.
// Numbers, booleans and null pass. Iterative, so any nesting depth is safe.
Status reject_secret_references(const Json& value);

}  // namespace dorv::edge::mcp
