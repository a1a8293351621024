// Prompt requests and cancels as the service sees them from the desktop: the link started by
// the front end's ws_connect command (the desktop host, the application's data folder), the
// service stand-in (tests/peers/link_service.py) sending acp_request and acp_cancel frames over
// a real websocket on loopback, the agent journal's real files under "<data>/acp-turns" and the
// edge log "<data>/logs.jsonl". No agent runs on the desktop: a well-formed request ends in the
// closing frame "no such ACP agent running: {}" and one "acp" record.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <thread>

#include "dorv/edge/logs.hpp"
#include "desktop_link_helpers.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::dorv::testing::eventually;

class AgentPromptsOverTheLink : public dorv::testing::DesktopLinkTest {
 protected:
  AgentPromptsOverTheLink() : DesktopLinkTest("dorv-agent-prompts") {}
  void SetUp() override {
    DesktopLinkTest::SetUp();
    connect();
  }

  fs::path root() const { return data_.path() / "acp-turns"; }

  // Sends the frames and gives, for each request id of `ids`, the one frame the device sent
  // for it, as text (in the order of `ids`).
  std::vector<std::string> exchange(const std::vector<Json>& frames, const std::vector<std::string>& ids,
                                    std::chrono::milliseconds limit = ::dorv::testing::kEventuallyLimit) {
    service_->send(frames);
    std::map<std::string, std::string> got;
    service_->wait_for_text(
        [&](const std::string& text) {
          auto value = parse_json(text);
          if (!value || !value->is_object() || !value->contains("request_id")) return false;
          const Json& id = (*value)["request_id"];
          if (id.is_string() && std::find(ids.begin(), ids.end(), id.get<std::string>()) != ids.end())
            got[id.get<std::string>()] = text;
          return got.size() == ids.size();
        },
        limit);
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(got.count(id) ? got[id] : "(no reply)");
    return out;
  }

  // A well-formed request of coder with a fresh id.
  Json prompt_request(Json fields = Json::object()) {
    Json request = {{"type", "acp_request"}, {"request_id", "q" + std::to_string(++asked_)}, {"agent", "coder"},
                    {"prompt", "fix the build"}};
    for (auto& [key, value] : fields.items()) request[key] = value;
    return request;
  }

  // The frames the device sent whose "request_id" is `id`.
  std::vector<std::string> frames_for(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& text : service_->received_texts()) {
      auto value = parse_json(text);
      if (value && value->is_object() && value->value("request_id", Json()) == Json(id)) out.push_back(text);
    }
    return out;
  }

  std::vector<Json> acp_records() const {
    std::vector<Json> out;
    for (auto& record : edge::read_edge_logs(data_.path(), std::string("acp"), 1u << 30)) out.push_back(record["entry"]);
    return out;
  }

  // A turn-state request answered after everything sent before it was read by the device.
  void settle() {
    Json state = {{"type", "acp_turn_state"}, {"request_id", "settle"}, {"agent", "coder"}, {"conversation_id", "c"}};
    EXPECT_NE(exchange({state}, {"settle"})[0], "(no reply)");
  }

  int asked_ = 0;
};

std::string error_frame(const std::string& id, const std::string& error, const std::string& code) {
  return fmt::format(R"({{"action":"acp_result","request_id":"{}","error":{},"error_code":"{}"}})", id,
                     to_compact(Json(error)), code);
}

TEST_F(AgentPromptsOverTheLink, FieldErrorsAreAnsweredAtOnceWithTheirCodesAndTouchNothing) {
  const std::string empty = "the prompt is empty";
  const std::string not_text = "the prompt must be text or ACP blocks";
  const std::string admission = "admission protocol 1 requires the original issued_at_ms timestamp";
  struct Case {
    Json fields;  // null values remove the key
    std::string error;
    std::string code;
  };
  const Case cases[] = {
      {{{"agent", nullptr}}, "no agent id in the request", "acp_agent_missing"},
      {{{"agent", 7}, {"prompt", nullptr}}, "no agent id in the request", "acp_agent_missing"},
      {{{"prompt", nullptr}}, empty, "acp_prompt_empty"},
      {{{"prompt", "   "}}, empty, "acp_prompt_empty"},
      {{{"prompt", "\t\n\u00a0\u2003\u3000"}}, empty, "acp_prompt_empty"},
      {{{"prompt", Json::array()}}, empty, "acp_prompt_empty"},
      {{{"prompt", Json::parse(R"([{"type":"text","text":""},{"type":"text","text":" \n"}])")}}, empty, "acp_prompt_empty"},
      {{{"prompt", 5}}, not_text, "acp_prompt_invalid"},
      {{{"prompt", true}}, not_text, "acp_prompt_invalid"},
      {{{"prompt", Json::parse(R"({"type":"text","text":"hi"})")}}, not_text, "acp_prompt_invalid"},
      {{{"prompt", Json::parse(R"([{"type":"text","text":"hi"},{"type":"video","data":"AA=="}])")}},
       "invalid ACP prompt blocks: block 1: unknown content block type `video`",
       "acp_prompt_invalid"},
      {{{"prompt", Json::parse(R"([{"type":"text"}])")}}, "invalid ACP prompt blocks: block 0: missing field `text`",
       "acp_prompt_invalid"},
      {{{"prompt", Json::parse(R"([{"type":"image","data":"AA=="}])")}},
       "invalid ACP prompt blocks: block 0: missing field `mimeType`", "acp_prompt_invalid"},
      {{{"prompt", Json::parse(R"([{"type":"resource_link","name":"n","uri":"file:///a","size":"big"}])")}},
       "invalid ACP prompt blocks: block 0: invalid type for `size`", "acp_prompt_invalid"},
      {{{"prompt", Json::parse(R"(["text"])")}}, "invalid ACP prompt blocks: block 0: invalid type for content block",
       "acp_prompt_invalid"},
      {{{"issued_at_ms", 1'700'000'000'000}}, admission, "acp_admission_invalid"},
      {{{"admission_protocol", 1}}, admission, "acp_admission_invalid"},
      {{{"admission_protocol", 2}, {"issued_at_ms", 1'700'000'000'000}}, admission, "acp_admission_invalid"},
      {{{"admission_protocol", 1}, {"issued_at_ms", 0}}, admission, "acp_admission_invalid"},
      {{{"admission_protocol", 1}, {"issued_at_ms", -5}}, admission, "acp_admission_invalid"},
      {{{"admission_protocol", 1}, {"issued_at_ms", 1.7e12}}, admission, "acp_admission_invalid"},
      {{{"admission_protocol", 1}, {"issued_at_ms", "1700000000000"}}, admission, "acp_admission_invalid"},
      {{{"admission_protocol", 1.0}, {"issued_at_ms", 1'700'000'000'000}}, admission, "acp_admission_invalid"},
      {{{"admission_protocol", "1"}, {"issued_at_ms", 1'700'000'000'000}}, admission, "acp_admission_invalid"},
  };
  std::vector<Json> frames;
  std::vector<std::string> ids, expected;
  for (const auto& c : cases) {
    Json request = prompt_request();
    for (auto& [key, value] : c.fields.items()) {
      if (value.is_null()) {
        request.erase(key);
      } else {
        request[key] = value;
      }
    }
    frames.push_back(request);
    ids.push_back(request["request_id"]);
    expected.push_back(error_frame(request["request_id"], c.error, c.code));
  }
  // A request without a text id is answered by nothing, however wrong the rest is.
  frames.push_back({{"type", "acp_request"}, {"request_id", 12}, {"prompt", "   "}});
  EXPECT_EQ(exchange(frames, ids), expected);
  EXPECT_FALSE(fs::exists(root())) << "field errors are answered before the journal is opened";
  settle();

  EXPECT_EQ(service_->received_texts().size(), std::size(cases) + 1)
      << "one frame per request with an id, and the settling reply";
  EXPECT_FALSE(fs::exists(data_.path() / "logs.jsonl")) << "field errors write no edge-log record";
}

// A prompt whose block list, as compact JSON, is exactly `bytes` long: one text block.
Json prompt_of_json_size(std::size_t bytes) {
  const std::size_t frame = std::string_view(R"([{"type":"text","text":""}])").size();
  return Json::array({{{"type", "text"}, {"text", std::string(bytes - frame, 'p')}}});
}

TEST_F(AgentPromptsOverTheLink, AWellFormedRequestEndsInOneClosingFrameAndOneEdgeLogRecord) {
  struct Case {
    Json fields;
    std::string conversation;  // of the record; empty: "request:{id}"
  };
  const Case cases[] = {
      {Json::object(), ""},
      {{{"conversation_id", "c-1"}}, "c-1"},
      {{{"conversation_id", "c-2"}, {"continuation", nullptr}}, "c-2"},
      {{{"conversation_id", 42}, {"continuation", {{"x", 1}}}}, ""},
      {{{"agent", ""}}, ""},
      {{{"prompt", Json::parse(R"([{"type":"image","data":"AA==","mimeType":"image/png"}])")}}, ""},
      {{{"prompt", Json::parse(R"([{"type":"text","text":" "},{"type":"resource","resource":{"uri":"file:///a","blob":"AA=="}}])")}}, ""},
      {{{"prompt", "\u00a0x"}}, ""},
      {{{"admission_protocol", 1}, {"issued_at_ms", 1'700'000'000'000}}, ""},
      // Both sides of the 4 MiB limit of the prompt's JSON reach the agent lookup here: the
      // desktop finds no agent before the size is looked at.
      {{{"prompt", prompt_of_json_size(4'194'304)}}, ""},
      {{{"prompt", prompt_of_json_size(4'194'305)}}, ""},
  };
  std::vector<Json> frames;
  std::vector<std::string> ids, expected;
  std::vector<Json> expected_records;
  for (const auto& c : cases) {
    Json request = prompt_request(c.fields);
    const std::string id = request["request_id"];
    const std::string agent = request["agent"];
    frames.push_back(request);
    ids.push_back(id);
    expected.push_back(fmt::format(R"({{"action":"acp_result","request_id":"{}","error":"no such ACP agent running: {}"}})",
                                   id, agent));
    expected_records.push_back({{"agent", agent},
                                {"conversationId", c.conversation.empty() ? "request:" + id : c.conversation},
                                {"status", "error"},
                                {"error", "no such ACP agent running: " + agent}});
  }
  EXPECT_EQ(exchange(frames, ids, 60s), expected);

  ASSERT_TRUE(eventually([&] { return acp_records().size() >= std::size(cases); })) << acp_records().size();
  settle();
  auto records = acp_records();
  ASSERT_EQ(records.size(), std::size(cases)) << "exactly one record per request";
  for (const auto& record : records) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"agent", "conversationId", "durationMs", "toolCalls", "status", "error"}));
    EXPECT_TRUE(record["durationMs"].is_number_unsigned()) << record;
    EXPECT_EQ(record["toolCalls"], 0);
    Json core = record;
    core.erase("durationMs");
    core.erase("toolCalls");
    EXPECT_NE(std::find(expected_records.begin(), expected_records.end(), core), expected_records.end()) << record;
  }
  for (const auto& id : ids) EXPECT_EQ(frames_for(id).size(), 1u) << "exactly one frame for " << id;

  // The first request created the journal; nothing was admitted.
  EXPECT_TRUE(fs::is_directory(root()));
  std::ifstream state(root() / "state.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(state), {}),
            R"({"version":3,"entries":[],"admission_floor_ms":0,"contexts":[]})");
}

TEST_F(AgentPromptsOverTheLink, ACancelSendsNothing) {
  service_->send({
      Json{{"type", "acp_cancel"}, {"request_id", "k1"}, {"agent", "coder"}, {"conversation_id", "c-1"}},
      Json{{"type", "acp_cancel"}, {"agent", "coder"}, {"conversation_id", "c-1"}},
      Json{{"type", "acp_cancel"}, {"request_id", "k2"}, {"agent", "coder"}},
      Json{{"type", "acp_cancel"}, {"request_id", "k3"}, {"conversation_id", "c-1"}},
      Json{{"type", "acp_cancel"}, {"request_id", "k4"}, {"agent", 5}, {"conversation_id", "c-1"}},
  });
  settle();
  EXPECT_EQ(service_->received_texts().size(), 1u) << "only the settling reply";
  EXPECT_FALSE(fs::exists(data_.path() / "logs.jsonl"));
}

TEST_F(AgentPromptsOverTheLink, AFloodOfRequestsKeepsTheLinkResponsiveAndTheEdgeLogWithinItsLimit) {
  // Long agent ids make each record about 16 KiB, so the flood passes the edge log's 4 MiB
  // trim point more than once.
  constexpr int kRequests = 600;
  constexpr int kPingEvery = 50;
  std::vector<Json> frames;
  std::vector<std::string> pings;
  for (int i = 0; i < kRequests; ++i) {
    frames.push_back(prompt_request({{"agent", fmt::format("agent-{}-{}", i, std::string(8'000, 'a'))}}));
    if (i % kPingEvery == 0) {
      const std::string id = "ping-" + std::to_string(i);
      frames.push_back({{"type", "mcp"}, {"payload", {{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}}});
      pings.push_back(id);
    }
  }
  service_->send(frames);

  // Every ping is answered, and so is every request.
  auto answered = [&](const std::string& needle) {
    return service_->wait_for_text([&](const std::string& text) { return text.find(needle) != std::string::npos; }, 60s);
  };
  for (const auto& id : pings) EXPECT_TRUE(answered(R"("id":")" + id + R"(")")) << id;
  EXPECT_TRUE(answered(R"("request_id":"q)" + std::to_string(kRequests) + R"(")"));
  ASSERT_TRUE(eventually(
      [&] {
        int closing = 0;
        for (const auto& text : service_->received_texts()) closing += text.starts_with(R"({"action":"acp_result")");
        return closing == kRequests;
      },
      60s));

  // Once the records have landed, the edge log holds the newest of them and is within its
  // limit (the last request's record may still be on its way when its frame arrives).
  auto settled = [&] {
    if (fs::file_size(data_.path() / "logs.jsonl") > edge::kEdgeLogTrimAbove) return false;
    for (const auto& record : acp_records())
      if (record["agent"].get<std::string>().starts_with(fmt::format("agent-{}-", kRequests - 1))) return true;
    return false;
  };
  EXPECT_TRUE(eventually(settled)) << fs::file_size(data_.path() / "logs.jsonl");
  EXPECT_LT(acp_records().size(), static_cast<std::size_t>(kRequests)) << "the flood should have trimmed the log";
}

}  // namespace
}  // namespace dorv::app
