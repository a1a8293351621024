/*
 * Parses a "cookbook_request" frame into a `Request` in one strict pass, then checks its values
 * separately. `read_request` checks the frame's keys, string fields and protocol, and hands the
 * nested objects to `read_identity` and `read_start`; every refusal is "invalid_request".
 * `check_identifiers` and `check_operation` run later on the parsed `Request` and apply the
 * character-set, length and hex rules. They assume that `read_request` succeeded.
 */
#include "dorv/edge/ws/cookbook/request.hpp"

#include <algorithm>
#include <initializer_list>

#include "dorv/edge/ws/cookbook/codes.hpp"

namespace dorv::edge::ws::cookbook {
namespace {

std::unexpected<std::string> invalid() { return Err(std::string(kInvalidRequest)); }

// Any key outside `allowed` refuses the object, while missing keys pass here and are caught by the
// `read_string` calls that follow. An empty object passes.
bool only_keys(const Json& object, std::initializer_list<std::string_view> allowed) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) return false;
  }
  return true;
}

// A required string member.
bool read_string(const Json& object, std::string_view key, std::string& out) {
  // Fails when the member is absent or not a string. An empty string is accepted here; its content
  // is judged later by the token, version and hex checks.
  const Json* value = json_member(object, key);
  if (!value || !value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

Result<Identity> read_identity(const Json& value) {
  Identity identity;
  // Evaluation stops at the first failure, and every kind of failure gives the same
  // invalid_request code.
  if (!value.is_object() || !only_keys(value, {"api_url", "user_id", "tenant_id", "device_id"}) ||
      !read_string(value, "api_url", identity.api_url) ||
      !read_string(value, "user_id", identity.user_id) ||
      !read_string(value, "tenant_id", identity.tenant_id) ||
      !read_string(value, "device_id", identity.device_id)) {
    return invalid();
  }
  return identity;
}

Result<Start> read_start(const Json& value) {
  Start start;
  if (!value.is_object() ||
      !only_keys(value, {"name", "version", "archive_sha256", "action", "answers", "digest"}) ||
      !read_string(value, "name", start.name) || !read_string(value, "version", start.version) ||
      !read_string(value, "archive_sha256", start.archive_sha256) ||
      !read_string(value, "action", start.action)) {
    return invalid();
  }
  // Any JSON type, null included, is accepted for "answers" here as long as the key is present;
  // `check_operation` later requires an object.
  const Json* answers = json_member(value, "answers");
  if (!answers) return invalid();
  start.answers = *answers;
  // "digest": null and a missing "digest" both leave `start.digest` empty, but a digest of any
  // other non-string type is refused.
  if (const Json* digest = json_member(value, "digest"); digest && !digest->is_null()) {
    if (!digest->is_string()) return invalid();
    start.digest = digest->get<std::string>();
  }
  return start;
}

// Only lower-case hex is accepted, so 64 characters that include "A" fail.
bool is_lower_hex_64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Accepts 1 to 64 letters, digits, "." or "-": "1.2.0-rc1" passes, while "1.2+build" and an empty
// string fail.
bool is_version(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-';
  });
}

}  // namespace

Json Identity::to_json() const {
  Json out = Json::object();
  out["api_url"] = api_url;
  out["user_id"] = user_id;
  out["tenant_id"] = tenant_id;
  out["device_id"] = device_id;
  return out;
}

bool is_cookbook_token(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

Result<Request> read_request(const Json& frame) {
  Request request;
  if (!frame.is_object() ||
      !only_keys(frame, {"type", "request_id", "protocol", "operation", "execution_id",
                         "expected", "start"}) ||
      !read_string(frame, "type", request.type) ||
      !read_string(frame, "request_id", request.request_id) ||
      !read_string(frame, "operation", request.operation) ||
      !read_string(frame, "execution_id", request.execution_id)) {
    return invalid();
  }
  // An integer from 0 to 255: 1.0 is a fraction's spelling, not an integer.
  const Json* protocol = json_member(frame, "protocol");
  if (!protocol || !protocol->is_number_integer()) return invalid();
  // Non-negative values may be stored unsigned, so they are read as uint64; a value such as 2^63
  // is still compared correctly and refused, instead of overflowing a signed read.
  if (protocol->is_number_unsigned()) {
    auto value = protocol->get<std::uint64_t>();
    if (value > 255) return invalid();
    request.protocol = static_cast<std::int64_t>(value);
  } else {
    auto value = protocol->get<std::int64_t>();
    if (value < 0 || value > 255) return invalid();
    request.protocol = value;
  }
  const Json* expected = json_member(frame, "expected");
  // "expected" is required for every operation, "capabilities" included.
  if (!expected) return invalid();
  request.expected = DORV_TRY(read_identity(*expected));
  // A null "start" is treated like an absent one, so a non-start operation may send "start": null.
  if (const Json* start = json_member(frame, "start"); start && !start->is_null()) {
    request.start = DORV_TRY(read_start(*start));
  }
  return request;
}

Status check_identifiers(const Request& request) {
  // Only these four strings must be tokens; "api_url" and "device_id" are not checked here.
  for (const std::string* id : {&request.execution_id, &request.request_id,
                                &request.expected.user_id, &request.expected.tenant_id}) {
    if (!is_cookbook_token(*id)) return invalid();
  }
  return {};
}

Status check_operation(const Request& request) {
  const auto& op = request.operation;
  // These operations must carry no start; one that does is refused instead of ignored.
  if (op == "capabilities" || op == "status" || op == "cancel") {
    if (request.start) return invalid();
    return {};
  }
  // An unknown operation, or "start" without a start object, is refused here.
  if (op != "start" || !request.start) return invalid();
  const Start& start = *request.start;
  if (!is_cookbook_token(start.name) || !is_version(start.version) ||
      !is_lower_hex_64(start.archive_sha256) || !start.answers.is_object() ||
      (start.action != "preview" && start.action != "install")) {
    return invalid();
  }
  // "install" needs a 64-digit lower-case hex digest. For "preview" the digest is not checked, so
  // it may be absent or any string.
  if (start.action == "install" && !(start.digest && is_lower_hex_64(*start.digest))) {
    return invalid();
  }
  return {};
}

}  // namespace dorv::edge::ws::cookbook
