/*
 * Finds or registers a device's agent in the cloud API through its /me/agents endpoint. agents_url
 * checks the API base before the bearer token is sent there. call runs one HTTP exchange and turns
 * transport failures and 4xx/5xx replies into error text. list_cloud_agents and post_cloud_agent
 * decode the replies into AgentInfo. find_or_create_agent chains the two under a per-(API base,
 * device, channel type) mutex, so two callers in this process do not both create an agent, and
 * find_or_create_waiting reports how many callers stand behind that mutex.
 */
#include "dorv/edge/agents.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "dorv/common/http_client.hpp"
#include "dorv/common/json_read.hpp"
#include "dorv/common/log.hpp"
#include "dorv/common/url.hpp"
#include "dorv/common/utf8.hpp"

namespace dorv::edge {
namespace {

using namespace dorv::json_read;

// Its only field is the reply's "agents" array, so that read_record can decode the list reply.
struct AgentsList {
  std::vector<AgentInfo> agents;
};

Result<AgentsList> read_agents_list(const Json& value) {
  static constexpr Field kFields[] = {field<&AgentsList::agents>("agents")};
  return read_record<AgentsList>(value, RecordShape{"AgentsList"}, kFields);
}

const std::shared_ptr<spdlog::logger>& agents_log() {
  // The logger is built once, on the first call.
  static auto log = log::logger("dorv_edge_core::agents");
  return log;
}

std::unexpected<std::string> request_failed(std::string_view cause) {
  // Every failure before a status code exists carries the same prefix.
  return Err(fmt::format("agent request failed: {}", cause));
}

// "{api base}/me/agents", after checking that the token may travel there. libcurl gets our
// own serialization, so the host it connects to is the host checked here.
Result<std::string> agents_url(const std::string& api_base) {
  auto url = Url::parse(fmt::format("{}/me/agents", api_base));
  if (!url) return request_failed(fmt::format("the API base is not usable: {}", url.error().message));
  // Plain http is accepted only when the parsed host is a loopback one; any scheme other than http
  // or https is refused.
  if (url->scheme() == "http") {
    if (!url->host() || !url->host()->is_loopback()) {
      return request_failed(
          "plain http carries the token unencrypted, so it may only go to this machine "
          "(127.0.0.0/8, ::1, localhost); use https");
    }
  } else if (url->scheme() != "https") {
    return request_failed(fmt::format("the API base must be an http or https URL, not {}:", url->scheme()));
  }
  return url->href();
}

// One call, up to a body to decode: the body of a 2xx answer, or the error text.
Result<std::string> call(const std::string& method, const std::string& api_base, const std::string& token,
                         const std::optional<std::string>& body, const DirectoryOptions& options) {
  http::Request request;
  request.method = method;
  request.url = DORV_TRY(agents_url(api_base));
  // The token travels only in the header, and only to the URL checked by agents_url.
  request.headers = {"Authorization: Bearer " + token, "Accept: application/json"};
  if (body) {
    request.headers.push_back("Content-Type: application/json");
    request.body = body;
  }
  // Plain http was checked above: it only goes to this machine.
  request.https_only = false;
  request.connect_timeout = options.connect_timeout;
  request.read_timeout = options.read_timeout;
  request.ca_file = options.ca_file;
  request.resolve = options.resolve;
  auto response = http::exchange(request);
  if (!response) {
    agents_log()->warn("agents: {} {}/me/agents failed: {}", method, api_base, response.error());
    return request_failed(response.error());
  }
  // Any status from 400 up is an error. 400 and 404 also get a hint that the device may not be
  // registered yet.
  if (response->status >= 400) {
    // An error body that could not be read whole counts as empty.
    std::string text = response->body_error ? std::string() : utf8_lossy(response->body);
    if (response->status == 400 || response->status == 404) {
      return Err(fmt::format(
          "agent request failed ({}): {} — is this device registered? the node must connect to Dorv at "
          "least once first",
          response->status, text));
    }
    return Err(fmt::format("agent request failed ({}): {}", response->status, text));
  }
  // A 2xx reply whose body could not be read whole is an error, whereas for an error reply such a
  // body only counts as empty.
  if (response->body_error) return request_failed(*response->body_error);
  return std::move(response->body);
}

// Serialises find-or-create per (API base, device, channel type) within the process, and
// counts the callers that stand behind another one.
struct DirectoryGate {
  // Held across both the list call and the create call of one find_or_create_agent.
  std::mutex mutex;
  // Callers that found the mutex taken and are blocked on it.
  std::atomic<std::size_t> waiting{0};
};

std::shared_ptr<DirectoryGate> directory_gate(const std::string& api_base, const std::string& device_id,
                                              std::string_view channel_type) {
  // Guards only the map. Gates are never removed, so every caller with the same key gets the same
  // gate for the life of the process.
  static std::mutex mutex;
  static std::map<std::tuple<std::string, std::string, std::string>, std::shared_ptr<DirectoryGate>> gates;
  std::lock_guard lock(mutex);
  auto& gate = gates[{api_base, device_id, std::string(channel_type)}];
  if (!gate) gate = std::make_shared<DirectoryGate>();
  return gate;
}

}  // namespace

Result<AgentInfo> AgentInfo::from_json(const Json& value) {
  // id and name are required; the other three may be absent.
  static constexpr Field kFields[] = {
      field<&AgentInfo::id>("id"),
      field<&AgentInfo::name>("name"),
      field<&AgentInfo::model>("model", kOptional),
      field<&AgentInfo::edge_device_id>("edge_device_id", kOptional),
      field<&AgentInfo::channel_type>("channel_type", kOptional),
  };
  return read_record<AgentInfo>(value, RecordShape{"AgentInfo"}, kFields);
}

Json AgentInfo::to_json() const {
  // Absent optionals are written as JSON null rather than left out.
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["model"] = optional(model);
  out["edge_device_id"] = optional(edge_device_id);
  out["channel_type"] = optional(channel_type);
  return out;
}

Result<std::optional<AgentInfo>> list_cloud_agents(const std::string& api_base, const std::string& token,
                                                   const std::string& device_id,
                                                   std::string_view channel_type,
                                                   const DirectoryOptions& options) {
  std::string body = DORV_TRY(call("GET", api_base, token, std::nullopt, options));
  auto parsed = parse_json(body);
  if (!parsed) return Err(fmt::format("decode agents: {}", parsed.error()));
  auto list = read_agents_list(*parsed);
  if (!list) return Err(fmt::format("decode agents: {}", list.error()));
  for (auto& agent : list->agents) {
    // Returns the first agent bound to this device whose channel type matches; an agent without a
    // channel type counts as the chat channel. No match is an empty optional, not an error.
    if (agent.edge_device_id == device_id && agent.channel_type.value_or(std::string(kChatChannel)) == channel_type) {
      return std::optional<AgentInfo>(std::move(agent));
    }
  }
  return std::optional<AgentInfo>();
}

Result<AgentInfo> post_cloud_agent(const std::string& api_base, const std::string& token, const Json& body,
                                   const DirectoryOptions& options) {
  // The body is sent as compact JSON, and the reply must decode as a single AgentInfo.
  std::string answer = DORV_TRY(call("POST", api_base, token, to_compact(body), options));
  auto parsed = parse_json(answer);
  if (!parsed) return Err(fmt::format("decode agent: {}", parsed.error()));
  auto agent = AgentInfo::from_json(*parsed);
  if (!agent) return Err(fmt::format("decode agent: {}", agent.error()));
  return agent;
}

Json chat_agent_body(const std::string& name, const std::string& device_id, const std::string& model,
                     const std::string& thinking) {
  // Sets no channel_type, which list_cloud_agents reads as the chat channel.
  Json body = Json::object();
  body["name"] = name;
  body["description"] = "Autogen By Dorv Desktop";
  body["edge_device_id"] = device_id;
  body["model"] = model;
  body["thinking_effort"] = thinking;
  return body;
}

Json transcription_agent_body(const std::string& name, const std::string& device_id,
                              const std::optional<std::string>& language) {
  Json body = Json::object();
  body["name"] = name;
  body["description"] = "Autogen By Dorv Desktop";
  body["edge_device_id"] = device_id;
  body["channel_type"] = kTranscriptionChannel;
  // transcription_config is sent only when a language is given.
  if (language) body["transcription_config"] = Json{{"language", *language}};
  return body;
}

Result<Json> find_or_create_agent(const std::string& api_base, const std::string& token,
                                  const std::string& device_id, std::string_view channel_type,
                                  const Json& body, const DirectoryOptions& options) {
  // Held across both calls: a second caller waits, then finds the first one's agent.
  auto gate = directory_gate(api_base, device_id, channel_type);
  // try_lock comes first, so only callers that really have to wait are counted in `waiting`.
  if (!gate->mutex.try_lock()) {
    ++gate->waiting;
    gate->mutex.lock();
    --gate->waiting;
  }
  // adopt_lock takes over the lock already held, so every return, DORV_TRY failures included,
  // unlocks it.
  std::lock_guard serial(gate->mutex, std::adopt_lock);
  auto found = DORV_TRY(list_cloud_agents(api_base, token, device_id, channel_type, options));
  bool created = false;
  if (!found) {
    found = DORV_TRY(post_cloud_agent(api_base, token, body, options));
    created = true;
  }
  Json result = Json::object();
  // "created" says whether this call made the agent or found an existing one.
  result["agent"] = found->to_json();
  result["created"] = created;
  return result;
}

std::size_t find_or_create_waiting(const std::string& api_base, const std::string& device_id,
                                   std::string_view channel_type) {
  // Creates the gate if none exists yet, so asking about a key never fails and gives 0 when nobody
  // waits.
  return directory_gate(api_base, device_id, channel_type)->waiting.load();
}

}  // namespace dorv::edge
