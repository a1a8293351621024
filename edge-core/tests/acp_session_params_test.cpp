// The pure pieces of opening and configuring agent sessions: the exact JSON of session/new and
// session/load, the MCP server forms, the login hint, the owner's instructions and their
// routing, the applied settings an agent's report stands for, the confirmation of a setting
// and the order in which settings are restored.
#include <gtest/gtest.h>

#include "dorv/edge/acp/agent/opening.hpp"
#include "dorv/edge/acp/agent/session_records.hpp"
#include "dorv/edge/acp/agent/settings.hpp"
#include "dorv/edge/acp/proto/session_open.hpp"

namespace dorv::edge::acp {
namespace {

// Builds a stdio server with a fixed command, so each case only varies the name, args, env and
// meta.
McpServer stdio(std::string name, std::vector<std::string> args = {}, std::vector<McpNameValue> env = {},
                std::optional<Json> meta = std::nullopt) {
  McpServer server;
  server.kind = McpServer::Kind::Stdio;
  server.name = std::move(name);
  server.command = "/usr/bin/tool";
  server.args = std::move(args);
  server.env = std::move(env);
  server.meta = std::move(meta);
  return server;
}

// Builds an http or sse server with a fixed url, so each case only varies the kind, name and
// headers.
McpServer remote(McpServer::Kind kind, std::string name, std::vector<McpNameValue> headers = {}) {
  McpServer server;
  server.kind = kind;
  server.name = std::move(name);
  server.url = "http://127.0.0.1:9/mcp";
  server.headers = std::move(headers);
  return server;
}

TEST(AcpSessionParams, SessionNewParamsAreByteExact) {
  const Json prompt = {{"systemPrompt", {{"append", "[Instructions from your owner]\nbe brief"}}}};
  struct Case {
    const char* what;
    SessionOpenParams params;
    std::string expected;
  };
  // Key order is cwd, additionalDirectories (only when not empty), mcpServers (always, even when
  // empty), then _meta (only when present); a stdio server has no type key, and an env or header
  // entry gets _meta only when it has one.
  const std::vector<Case> cases = {
      {"no directories, no servers, no meta", {"/p", {}, {}, std::nullopt}, R"({"cwd":"/p","mcpServers":[]})"},
      {"additional directories in order and the system prompt",
       {"/p", {"/b", "/a"}, {}, prompt},
       R"({"cwd":"/p","additionalDirectories":["/b","/a"],"mcpServers":[],"_meta":{"systemPrompt":{"append":"[Instructions from your owner]\nbe brief"}}})"},
      {"stdio without env: empty arrays, no type",
       {"/p", {}, {stdio("files")}, std::nullopt},
       R"({"cwd":"/p","mcpServers":[{"name":"files","command":"/usr/bin/tool","args":[],"env":[]}]})"},
      {"stdio with args, env with and without meta, server meta",
       {"/p", {}, {stdio("files", {"--x", "y"}, {{"A", "1", std::nullopt}, {"B", "2", Json{{"k", 1}}}}, Json{{"m", true}})}, std::nullopt},
       R"({"cwd":"/p","mcpServers":[{"name":"files","command":"/usr/bin/tool","args":["--x","y"],"env":[{"name":"A","value":"1"},{"name":"B","value":"2","_meta":{"k":1}}],"_meta":{"m":true}}]})"},
      {"http and sse carry their type first",
       {"/p", {}, {remote(McpServer::Kind::Http, "web", {{"X-Key", "v", std::nullopt}}), remote(McpServer::Kind::Sse, "events")}, std::nullopt},
       R"({"cwd":"/p","mcpServers":[{"type":"http","name":"web","url":"http://127.0.0.1:9/mcp","headers":[{"name":"X-Key","value":"v"}]},{"type":"sse","name":"events","url":"http://127.0.0.1:9/mcp","headers":[]}]})"},
  };
  // Comparing compact text checks key order and omitted keys, not merely equal JSON values.
  for (const auto& c : cases) EXPECT_EQ(to_compact(session_new_params(c.params)), c.expected) << c.what;
}

TEST(AcpSessionParams, SessionLoadParamsPutTheServersFirstAndTheIdAfterTheDirectories) {
  SessionOpenParams params{"/p", {"/a", "/b"}, {stdio("files")}, std::nullopt};
  // Load params put mcpServers first, then cwd, additionalDirectories, sessionId and finally
  // _meta.
  EXPECT_EQ(to_compact(session_load_params(params, "s-1")),
            R"({"mcpServers":[{"name":"files","command":"/usr/bin/tool","args":[],"env":[]}],"cwd":"/p","additionalDirectories":["/a","/b"],"sessionId":"s-1"})");
  params.additional_directories.clear();
  params.mcp_servers.clear();
  params.meta = Json{{"systemPrompt", {{"append", "x"}}}};
  // With the directories cleared the additionalDirectories key disappears, while mcpServers stays
  // as an empty array.
  EXPECT_EQ(to_compact(session_load_params(params, "s-1")),
            R"({"mcpServers":[],"cwd":"/p","sessionId":"s-1","_meta":{"systemPrompt":{"append":"x"}}})");
}

TEST(AcpSessionParams, CollectMcpServersDecodesEachFormAndWritesItBackUnchanged) {
  const std::vector<Json> values = {
      Json::parse(R"({"name":"files","command":"/bin/true","args":["--x"],"env":[{"name":"A","value":"1","_meta":{"k":1}}],"_meta":{"m":1}})"),
      Json::parse(R"({"type":"http","name":"web","url":"http://127.0.0.1:9/mcp","headers":[{"name":"H","value":"v"}]})"),
      Json::parse(R"({"type":"sse","name":"events","url":"http://127.0.0.1:9/sse","headers":[]})"),
  };
  auto servers = collect_mcp_servers(values);
  ASSERT_TRUE(servers) << servers.error();
  ASSERT_EQ(servers->size(), 3u);
  EXPECT_EQ((*servers)[0].kind, McpServer::Kind::Stdio);
  EXPECT_EQ((*servers)[1].kind, McpServer::Kind::Http);
  EXPECT_EQ((*servers)[2].kind, McpServer::Kind::Sse);
  // Writing each decoded server back yields a value equal to its input, with the server's _meta
  // and each env entry's _meta kept.
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(mcp_server_json((*servers)[i]), values[i]);

  // A null `_meta` or list reads as absent or empty; a "type" other than http/sse is the stdio form.
  auto lenient = collect_mcp_servers({Json::parse(R"({"type":"stdio","name":"s","command":"c","args":null,"env":[],"_meta":null})")});
  ASSERT_TRUE(lenient) << lenient.error();
  // The null args come back as an empty array, the null _meta is dropped, and the "stdio" type is
  // not written, since the stdio form carries no type.
  EXPECT_EQ(to_compact(mcp_server_json(lenient->at(0))), R"({"name":"s","command":"c","args":[],"env":[]})");

  // An empty input gives an empty list, not an error.
  auto none = collect_mcp_servers({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(AcpSessionParams, AServerValueThatFitsNoFormNamesItsIndex) {
  const Json valid = Json::parse(R"({"name":"s","command":"c","args":[],"env":[]})");
  const std::vector<std::string> invalid = {
      R"(5)",
      R"("files")",
      R"({"name":"s","command":"c","env":[]})",                      // args missing
      R"({"name":"s","command":"c","args":[1],"env":[]})",           // an argument that is no text
      R"({"name":"s","command":"c","args":[],"env":[{"name":"A"}]})",  // env without value
      R"({"name":"s","command":"c","args":[],"env":[],"_meta":5})",  // meta not an object
      R"({"type":"http","name":"w","url":"http://h"})",              // headers missing
      R"({"type":"sse","name":"w","command":"c","args":[],"env":[]})",  // an sse value in stdio's shape
      R"({"name":1,"command":"c","args":[],"env":[]})",
  };
  for (const auto& text : invalid) {
    // The bad value sits at indexes 1 and 2; the error names index 1 only, so collection stops at
    // the first failure, and the text is the same whichever way the value failed.
    auto collected = collect_mcp_servers({valid, Json::parse(text), Json::parse(text)});
    ASSERT_FALSE(collected) << text;
    EXPECT_EQ(collected.error(), "mcp server 1: data did not match any variant of untagged enum McpServer") << text;
  }
}

TEST(AcpSessionParams, LoginHintOnlyForTheAuthenticationCodeAtAnEndOfClause) {
  const std::vector<std::string> ab = {"a", "b"};
  struct Case {
    std::string text;
    std::vector<std::string> methods;
    bool hinted;
  };
  const std::vector<Case> cases = {
      {"Authentication required (code -32000)", ab, true},
      {"Authentication required (code -32000) \u2014 the agent said: log in", ab, true},
      {"Authentication required (code -32000) [ACP generation 3]", ab, true},
      {"Authentication required (code -32000); agent detail: x", ab, true},
      {"x (code -320001)", ab, false},                             // a digit follows
      {"x (code -32000)1 then (code -32000)", ab, true},           // the second occurrence counts
      {"x (code -32001)", ab, false},
      {"x (code -32000) and more", ab, false},
      {"x (code -32000)", {}, false},                              // no method to name
  };
  for (const auto& c : cases) {
    const std::string out = add_login_hint(c.text, c.methods);
    if (c.hinted) {
      // The hint is appended after a blank and an em dash, and it lists the methods in their given
      // order joined by ", ".
      EXPECT_EQ(out, c.text + " \u2014 log in with the agent's own CLI first; it accepts: " +
                         (c.methods.size() == 2 ? "a, b" : c.methods[0]))
          << c.text;
    } else {
      EXPECT_EQ(out, c.text) << c.text;
    }
  }
}

TEST(AcpSessionParams, OptionalMemberTreatsNullLikeAbsence) {
  const Json object = Json::parse(R"({"a":null,"b":[1],"c":false})");
  // A member whose value is null reads as absent, while false is kept as a real value; on a
  // non-object such as an array, every lookup comes back empty.
  EXPECT_FALSE(optional_member(object, "a"));
  EXPECT_FALSE(optional_member(object, "z"));
  EXPECT_EQ(optional_member(object, "b"), Json::parse("[1]"));
  EXPECT_EQ(optional_member(object, "c"), Json(false));
  EXPECT_FALSE(optional_member(Json::array(), "a"));
}

TEST(AcpSessionParams, OwnerInstructionsAreTrimmedAndRoutedByAdapterPackage) {
  EXPECT_FALSE(owner_briefing_text(std::nullopt));
  EXPECT_FALSE(owner_briefing_text(std::string(" \n\t \n")));
  // Text that is absent or only whitespace gives no briefing; any other text is trimmed and placed
  // after a fixed header line.
  EXPECT_EQ(owner_briefing_text(std::string("   Keep answers short.\n")), "[Instructions from your owner]\nKeep answers short.");

  const std::optional<std::string> text = "[Instructions from your owner]\nx";
  struct Case {
    std::optional<std::string> label;
    bool system_prompt;
  };
  // Only the exact package name, alone or followed by a blank and a version, moves the text into
  // OwnerRouting's second member; a longer package name that shares the prefix, another package,
  // or no label at all leaves it in the first member.
  const std::vector<Case> cases = {
      {"@agentclientprotocol/claude-agent-acp 0.14.0", true},
      {"@agentclientprotocol/claude-agent-acp", true},  // the package alone
      {"@zed-industries/codex-acp 0.5.1", false},
      {"@agentclientprotocol/claude-agent-acp-fork 1.0.0", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    OwnerRouting routing = route_owner_instructions(c.label, text);
    const OwnerRouting expected = c.system_prompt ? OwnerRouting{std::nullopt, text} : OwnerRouting{text, std::nullopt};
    EXPECT_EQ(routing, expected)
        << c.label.value_or("(none)");
  }
  // The version is the last blank-separated word, so a label with no blank or no label at all
  // gives none.
  EXPECT_EQ(adapter_version_of(std::string("pkg 1.2.3")), "1.2.3");
  EXPECT_EQ(adapter_version_of(std::string("a b 1.2.3")), "1.2.3");
  EXPECT_FALSE(adapter_version_of(std::string("pkg")));
  EXPECT_FALSE(adapter_version_of(std::nullopt));
}

TEST(AcpSessionParams, ReportedConfigurationGivesTheAppliedSettings) {
  SessionConfig reported;
  reported.modes = Json::parse(R"({"currentModeId":"plan","availableModes":[]})");
  reported.config_options = Json::parse(
      R"([{"id":"model","currentValue":"a"},{"id":"effort"},{"id":"model","currentValue":"b"},{"id":"zeta","currentValue":null},7,{"id":3,"currentValue":1}])");
  Applied applied = merge_reported_modes(reported);
  EXPECT_EQ(applied.mode, "plan");
  ASSERT_EQ(applied.options.size(), 2u);
  EXPECT_EQ(applied.options.at("model"), Json::parse(R"({"value":"b"})"));
  EXPECT_EQ(applied.options.at("zeta"), Json::parse(R"({"value":null})"));

  // A config with no currentModeId, or a numeric one, gives no mode, and options that are not an
  // array give none, so the result equals a default Applied.
  EXPECT_EQ(merge_reported_modes(SessionConfig{Json::parse("{}"), Json::parse(R"({"currentModeId":5})")}), Applied{});
}

TEST(AcpSessionParams, SessionIdentityNeedsOneTo256Bytes) {
  // The bounds are inclusive: 0 and 257 bytes fail while 256 succeeds.
  EXPECT_EQ(make_session_identity("").error(), "acp_session_identity_invalid: session ID must be 1..256 bytes");
  EXPECT_EQ(make_session_identity(std::string(257, 's')).error(), "acp_session_identity_invalid: session ID must be 1..256 bytes");
  auto identity = make_session_identity(std::string(256, 's'));
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->result_id.size(), 32u);
  // The second argument fills random bytes for the result id; its failure comes back with the "ACP
  // result identity: " prefix added.
  auto broken = make_session_identity("s", [](std::span<std::uint8_t>) -> Status { return Err("no entropy"); });
  EXPECT_EQ(broken.error(), "ACP result identity: no entropy");
}

TEST(AcpSessionParams, ConfirmationIsStrictJsonKindEqualityWithTwoKnownAdapterAnswers) {
  const std::optional<std::string> kimi = "Kimi Code CLI 1.2.0";
  const std::optional<std::string> claude = "@agentclientprotocol/claude-agent-acp 0.14.0";
  const std::optional<std::string> other = "other-adapter 1.0.0";
  // The option follows another one, so the search by id is what finds it.
  auto reply = [](const std::string&, const std::string& option_json) {
    return Json::parse(R"({"configOptions":[{"id":"unrelated","currentValue":"x"},)" + option_json + "]}");
  };
  const std::string thought_high =
      R"({"id":"thinking","type":"select","category":"thought_level","currentValue":"high","options":[{"value":"low"},{"value":"high"}]})";
  const std::string model_plain =
      R"({"id":"model","type":"select","category":"model","currentValue":"claude-sonnet-4","options":[{"value":"claude-sonnet-4"}]})";
  struct Case {
    const char* what;
    std::optional<std::string> label;
    std::string config_id;
    Json sent;
    Json response;
    bool confirmed;
  };
  // Equality is strict on JSON kind (1 differs from 1.0 and from "1") but ignores object member
  // order; a sent value without "value", a missing currentValue, id or configOptions never
  // confirms, and only the two adapter labels below get their extra answers.
  const std::vector<Case> cases = {
      {"integer 1 reported as 1", other, "n", Json::parse(R"({"value":1})"), reply("n", R"({"id":"n","currentValue":1})"), true},
      {"integer 1 reported as 1.0", other, "n", Json::parse(R"({"value":1})"), reply("n", R"({"id":"n","currentValue":1.0})"), false},
      {"integer 1 reported as text", other, "n", Json::parse(R"({"value":1})"), reply("n", R"({"id":"n","currentValue":"1"})"), false},
      {"fraction 1.5 reported as 1.5", other, "n", Json::parse(R"({"value":1.5})"), reply("n", R"({"id":"n","currentValue":1.5})"), true},
      {"-1 reported as -1", other, "n", Json::parse(R"({"value":-1})"), reply("n", R"({"id":"n","currentValue":-1})"), true},
      {"object members in another order", other, "n", Json::parse(R"({"value":{"a":1,"b":[true]}})"),
       reply("n", R"({"id":"n","currentValue":{"b":[true],"a":1}})"), true},
      {"boolean", other, "b", Json::parse(R"({"type":"boolean","value":true})"), reply("b", R"({"id":"b","currentValue":true})"), true},
      {"no value member is never equal", other, "n", Json::parse(R"({"other":1})"), reply("n", R"({"id":"n","currentValue":1})"), false},
      {"no current value", other, "n", Json::parse(R"({"value":1})"), reply("n", R"({"id":"n"})"), false},
      {"option missing", other, "n", Json::parse(R"({"value":1})"), reply("n", R"({"id":"m","currentValue":1})"), false},
      {"no configOptions", other, "n", Json::parse(R"({"value":1})"), Json::object(), false},
      {"kimi thinking on → high", kimi, "thinking", Json::parse(R"({"value":"on"})"), reply("thinking", thought_high), true},
      {"the same report from another adapter", other, "thinking", Json::parse(R"({"value":"on"})"), reply("thinking", thought_high), false},
      {"kimi label without its trailing blank", std::string("Kimi Code CLI"), "thinking", Json::parse(R"({"value":"on"})"),
       reply("thinking", thought_high), false},
      {"claude [1m] → the model", claude, "model", Json::parse(R"({"value":"claude-sonnet-4[1m]"})"), reply("model", model_plain), true},
      {"claude [1m] on a model not beginning claude-", claude, "model", Json::parse(R"({"value":"sonnet-4[1m]"})"),
       reply("model", R"({"id":"model","type":"select","category":"model","currentValue":"sonnet-4","options":[{"value":"sonnet-4"}]})"), false},
      {"claude [1m] with the model missing from the options", claude, "model", Json::parse(R"({"value":"claude-sonnet-4[1m]"})"),
       reply("model", R"({"id":"model","type":"select","category":"model","currentValue":"claude-sonnet-4","options":[]})"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_option_confirmed(c.response, c.label, c.config_id, c.sent), c.confirmed) << c.what;
  }
  // The text is a fixed code prefix followed by the option's id.
  EXPECT_EQ(config_unconfirmed_text("model"), "acp_session_config_unconfirmed: agent did not confirm model");
}

TEST(AcpSessionParams, SettingsAreRestoredModeFirstThenModelThenTheRestAscending) {
  Applied applied;
  // A later mode or a later option with the same id replaces the earlier one rather than adding a
  // second entry.
  clone_config_value(applied, SessionSetting::option("effort", Json{{"value", "high"}}));
  clone_config_value(applied, SessionSetting::option("model", Json{{"value", "large"}}));
  clone_config_value(applied, SessionSetting::option("alpha", Json{{"value", "x"}}));
  clone_config_value(applied, SessionSetting::mode("default"));
  clone_config_value(applied, SessionSetting::mode("plan"));  // replaces
  clone_config_value(applied, SessionSetting::option("alpha", Json{{"value", "y"}}));  // replaces
  const std::vector<SessionSetting> expected = {
      SessionSetting::mode("plan"), SessionSetting::option("model", Json{{"value", "large"}}),
      SessionSetting::option("alpha", Json{{"value", "y"}}), SessionSetting::option("effort", Json{{"value", "high"}})};
  // The restore order is the mode first, then model, then the other options in ascending id order,
  // so alpha comes before effort no matter which was cloned first.
  EXPECT_EQ(settings_to_restore(applied), expected);
  // An Applied with nothing recorded has nothing to restore.
  EXPECT_TRUE(settings_to_restore(Applied{}).empty());
}

}  // namespace
}  // namespace dorv::edge::acp
