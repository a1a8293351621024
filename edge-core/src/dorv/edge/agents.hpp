// The service's agent directory: find this device's chat or transcription agent, or create it.
//
// Two blocking HTTP calls on "{api base}/me/agents" with the user's bearer token: GET lists
// the user's agents, POST creates one. `find_or_create_agent` lists first and creates only
// when the device has no agent of that channel type; calls for the same (API base, device,
// channel type) are serialised within the process, so two switches-on at once make one agent.
//
// Safety: the token is a bearer credential. It goes only to the API base the caller names
// (redirects are never followed), plain http only to this machine (127.0.0.0/8, ::1,
// "localhost"), https with the chain and host name verified; neither the token nor the
// Authorization header is ever logged.
//
// Errors are the texts the front end shows as they are:
//   "agent request failed: {}"                    no response (connection, TLS, time limit,
//                                                 an unusable or refused API base)
//   "agent request failed ({}): {} — is this device registered? the node must connect to
//    Dorv at least once first"                    status 400 or 404, with the body as text
//   "agent request failed ({}): {}"               any other status of 400 and above
//   "decode agents: {}" / "decode agent: {}"      a listing / creation that does not decode
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::edge {

// One directory entry; unknown keys are ignored.
struct AgentInfo {
  std::string id;
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> edge_device_id;
  std::optional<std::string> channel_type;  // none means "text"

  static Result<AgentInfo> from_json(const Json& value);
  // {"id","name","model","edge_device_id","channel_type"}, null for what is absent.
  Json to_json() const;
};

inline constexpr std::string_view kChatChannel = "text";
inline constexpr std::string_view kTranscriptionChannel = "transcription";

// How the client reaches the directory; the defaults are the product's.
struct DirectoryOptions {
  std::chrono::seconds connect_timeout{5};
  std::chrono::seconds read_timeout{10};  // no byte for this long ends a call
  std::optional<std::filesystem::path> ca_file;  // tests: their own authority
  std::vector<std::string> resolve;              // tests: "host:port:address" pins
};

// The device's first agent of `channel_type` in the listing's order, or none.
Result<std::optional<AgentInfo>> list_cloud_agents(const std::string& api_base, const std::string& token,
                                                   const std::string& device_id,
                                                   std::string_view channel_type,
                                                   const DirectoryOptions& options = {});

// Creates an agent from `body`; the answer is the created entry.
Result<AgentInfo> post_cloud_agent(const std::string& api_base, const std::string& token, const Json& body,
                                   const DirectoryOptions& options = {});

// The creation bodies, keys in the directory's order.
Json chat_agent_body(const std::string& name, const std::string& device_id, const std::string& model,
                     const std::string& thinking);
Json transcription_agent_body(const std::string& name, const std::string& device_id,
                              const std::optional<std::string>& language);

// Lists, and creates with `body` when nothing was found: {"agent": …, "created": bool}.
// Blocks; call it on the blocking pool.
Result<Json> find_or_create_agent(const std::string& api_base, const std::string& token,
                                  const std::string& device_id, std::string_view channel_type,
                                  const Json& body, const DirectoryOptions& options = {});

// How many `find_or_create_agent` calls for (API base, device, channel type) wait right now
// behind another one: what a test watches to know that a second caller stands behind the first.
std::size_t find_or_create_waiting(const std::string& api_base, const std::string& device_id,
                                   std::string_view channel_type);

}  // namespace dorv::edge
