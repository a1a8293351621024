// The "cookbook_request" message: reading it strictly, and the rules its fields must follow.
//
// Reading checks types and presence only (unknown keys at any level refuse the request);
// the identifier and start-field rules are separate checks because the reply's error code
// depends on the order in which `cookbook_run` applies them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::edge::ws::cookbook {

// Frames whose compact JSON is longer than this are refused before they are read.
inline constexpr std::size_t kMaxRequestBytes = 262'144;

// The identity the service believes this device has.
struct Identity {
  std::string api_url;
  std::string user_id;
  std::string tenant_id;
  std::string device_id;

  // {"api_url","user_id","tenant_id","device_id"} in that order.
  Json to_json() const;
};

struct Start {
  std::string name;
  std::string version;
  std::string archive_sha256;
  std::string action;  // "preview" or "install" once checked
  Json answers;        // an object once checked
  std::optional<std::string> digest;
};

struct Request {
  std::string type;
  std::string request_id;
  std::int64_t protocol = 0;
  std::string operation;
  std::string execution_id;
  Identity expected;
  std::optional<Start> start;  // null and absent alike
};

// 1 to 128 characters, each an ASCII letter, digit, "_" or "-".
bool is_cookbook_token(std::string_view text);

// Reads `frame` as a request: types, presence, unknown keys, a protocol integer in 0 to 255.
// Fails with "invalid_request".
Result<Request> read_request(const Json& frame);

// The identifiers of a read request ("execution_id", "request_id", "expected"."user_id",
// "expected"."tenant_id"). Fails with "invalid_request".
Status check_identifiers(const Request& request);

// The operation with its start rule: "capabilities", "status" and "cancel" without a start,
// "start" with one whose fields follow their rules (name, version, archive_sha256, answers,
// action, digest). Fails with "invalid_request".
Status check_operation(const Request& request);

}  // namespace dorv::edge::ws::cookbook
