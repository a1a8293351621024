// The agent directory client against the directory stand-in (a real HTTP(S) server on
// loopback): what is found or created, every error text, the requests byte for byte, the
// serialised find-or-create, and where the token may and may not go.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/testing/agent_directory_peer.hpp"
#include "dorv/edge/agents.hpp"
#include "link_test_helpers.hpp"

namespace dorv::edge {
namespace {

using agents_testing::DirectoryPeer;
using agents_testing::kToken;

// Added after the status and body for 404 and 400 answers, in both the listing and the creation,
// as the rows show.
constexpr const char* kHint =
    " — is this device registered? the node must connect to Dorv at least once first";

// A chat find-or-create for device dev-1. Its body names the model and thinking effort, and the
// options default unless given.
Result<Json> create_chat(const std::string& api_base, const DirectoryOptions& options = {}) {
  return find_or_create_agent(api_base, kToken, "dev-1", kChatChannel,
                              chat_agent_body("Box", "dev-1", "qwen3-4b", "high"), options);
}

// A transcription find-or-create for dev-1. The optional language controls the body's
// transcription_config, and the default options are used.
Result<Json> create_transcription(const std::string& api_base, const std::optional<std::string>& language) {
  return find_or_create_agent(api_base, kToken, "dev-1", kTranscriptionChannel,
                              transcription_agent_body("Box", "dev-1", language));
}

// Compact JSON on success and "error: " plus the text on failure, the same form Row::expect uses.
std::string outcome_text(const Result<Json>& result) {
  return result ? to_compact(*result) : "error: " + result.error();
}

// Counts recorded requests whose method equals the given one.
int count(const std::vector<Json>& requests, const std::string& method) {
  return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                        [&](const Json& r) { return r["method"] == method; }));
}

struct Row {
  const char* what;
  const char* script;
  std::string expect;  // the compact result, "error: " + the text, or a prefix ending in "…"
  // Zero means a failed or satisfied listing must not be followed by a creation.
  int posts;           // POST requests the stand-in must see
  // When true the row calls create_transcription with no language instead of create_chat.
  bool transcription = false;
};

const Row kRows[] = {
    {"an empty listing: a chat agent is created", R"({})",
     R"({"agent":{"id":"agent-1","name":"Box","model":"qwen3-4b","edge_device_id":"dev-1","channel_type":null},"created":true})",
     1},
    {"only a transcription agent on this device: a chat agent is created",
     R"({"GET":[{"body":{"agents":[{"id":"t1","name":"T","edge_device_id":"dev-1","channel_type":"transcription"}]}}]})",
     R"({"agent":{"id":"agent-1","name":"Box","model":"qwen3-4b","edge_device_id":"dev-1","channel_type":null},"created":true})",
     1},
    {"no channel type counts as chat; unknown keys are ignored",
     R"({"GET":[{"body":{"next":null,"agents":[{"id":"a1","name":"A","edge_device_id":"dev-1","extra":[1]}]}}]})",
     R"({"agent":{"id":"a1","name":"A","model":null,"edge_device_id":"dev-1","channel_type":null},"created":false})", 0},
    {"channel type null counts as chat",
     R"({"GET":[{"body":{"agents":[{"id":"a1","name":"A","model":"m","edge_device_id":"dev-1","channel_type":null}]}}]})",
     R"({"agent":{"id":"a1","name":"A","model":"m","edge_device_id":"dev-1","channel_type":null},"created":false})", 0},
    {"the first match in list order",
     R"({"GET":[{"body":{"agents":[{"id":"o","name":"O","edge_device_id":"dev-2"},{"id":"a1","name":"A","edge_device_id":"dev-1","channel_type":"text"},{"id":"a2","name":"B","edge_device_id":"dev-1"}]}}]})",
     R"({"agent":{"id":"a1","name":"A","model":null,"edge_device_id":"dev-1","channel_type":"text"},"created":false})", 0},
    {"an agent without a device never matches",
     R"({"GET":[{"body":{"agents":[{"id":"x","name":"X","edge_device_id":null},{"id":"y","name":"Y"}]}}]})",
     R"({"agent":{"id":"agent-1","name":"Box","model":"qwen3-4b","edge_device_id":"dev-1","channel_type":null},"created":true})",
     1},
    {"a transcription agent is found for transcription",
     R"({"GET":[{"body":{"agents":[{"id":"a1","name":"A","edge_device_id":"dev-1"},{"id":"t1","name":"T","edge_device_id":"dev-1","channel_type":"transcription"}]}}]})",
     R"({"agent":{"id":"t1","name":"T","model":null,"edge_device_id":"dev-1","channel_type":"transcription"},"created":false})",
     0, true},
    {"the creation's own answer is the agent",
     R"({"POST":[{"status":200,"body":{"id":"srv-9","name":"Box","channel_type":"transcription","x":1}}]})",
     R"({"agent":{"id":"srv-9","name":"Box","model":null,"edge_device_id":null,"channel_type":"transcription"},"created":true})",
     1, true},
    {"a listing without agents", R"({"GET":[{"body":{"items":[]}}]})", "error: decode agents: missing field `agents`", 0},
    {"a listing agent without an id", R"({"GET":[{"body":{"agents":[{"name":"A"}]}}]})",
     "error: decode agents: missing field `id`", 0},
    {"a listing agent with a numeric name", R"({"GET":[{"body":{"agents":[{"id":"a","name":5}]}}]})",
     "error: decode agents: invalid type: integer `5`, expected a string", 0},
    {"a listing that is not JSON", R"({"GET":[{"text":"<html>"}]})", "error: decode agents: …", 0},
    {"a redirect is not followed", R"({"GET":[{"status":302,"text":""}]})", "error: decode agents: …", 0},
    {"404 gives the registration hint", R"({"GET":[{"status":404,"text":"device unknown"}]})",
     std::string("error: agent request failed (404): device unknown") + kHint, 0},
    {"400 gives the registration hint", R"({"GET":[{"status":400,"text":"{\"error\":\"bad\"}"}]})",
     std::string("error: agent request failed (400): {\"error\":\"bad\"}") + kHint, 0},
    {"500 gives the body", R"({"GET":[{"status":500,"text":"boom"}]})", "error: agent request failed (500): boom", 0},
    {"401 gives the body", R"({"GET":[{"status":401,"text":"expired"}]})", "error: agent request failed (401): expired", 0},
    {"an error body that is not UTF-8", R"({"GET":[{"status":503,"hex":"ff6f6bc3"}]})",
     "error: agent request failed (503): \xef\xbf\xbdok\xef\xbf\xbd", 0},
    {"an error body cut short counts as empty", R"({"GET":[{"status":500,"text":"partial body","cut":true}]})",
     "error: agent request failed (500): ", 0},
    {"a listing cut short", R"({"GET":[{"body":{"agents":[]},"cut":true}]})", "error: agent request failed: …", 0},
    {"the creation fails", R"({"POST":[{"status":500,"text":"nope"}]})", "error: agent request failed (500): nope", 1},
    {"the creation's 404 gives the hint", R"({"POST":[{"status":404,"text":""}]})",
     std::string("error: agent request failed (404): ") + kHint, 1},
    {"the creation does not decode", R"({"POST":[{"status":201,"body":{"name":"x"}}]})",
     "error: decode agent: missing field `id`", 1},
    {"the creation is not JSON", R"({"POST":[{"status":201,"text":"created!"}]})", "error: decode agent: …", 1},
};

// An expectation ending in "…" is a prefix. For example, "error: decode agents: …" matches any
// text starting "error: decode agents: ". The ellipsis is three bytes in UTF-8, and substr removes
// exactly those.
bool matches(const std::string& got, const std::string& expect) {
  const std::string ellipsis = "…";
  if (expect.ends_with(ellipsis)) return got.starts_with(expect.substr(0, expect.size() - ellipsis.size()));
  return got == expect;
}

TEST(AgentDirectory, EachAnswerOfTheDirectoryEndsInItsResultOrText) {
  for (const Row& row : kRows) {
    DirectoryPeer peer({.script = Json::parse(row.script)});
    auto result = row.transcription ? create_transcription(peer.api_base(), std::nullopt) : create_chat(peer.api_base());
    std::string got = outcome_text(result);
    EXPECT_TRUE(matches(got, row.expect)) << row.what << "\n got: " << got << "\n expected: " << row.expect;
    // Waits for the single listing plus the creations the row expects.
    auto requests = peer.wait_for_requests(1 + row.posts);
    // Exactly one listing per call, even when it fails: a failure is never retried.
    EXPECT_EQ(count(requests, "GET"), 1) << row.what;
    EXPECT_EQ(count(requests, "POST"), row.posts) << row.what << ": a failed listing is never followed by a creation";
  }
}

TEST(AgentDirectory, RequestsAreSentByteForByte) {
  // With the default script each of the three calls lists and then creates, which makes six
  // requests.
  DirectoryPeer peer({});
  ASSERT_TRUE(create_chat(peer.api_base()));
  ASSERT_TRUE(create_transcription(peer.api_base(), "fr"));
  ASSERT_TRUE(find_or_create_agent(peer.api_base(), kToken, "dev-2", kTranscriptionChannel,
                                   transcription_agent_body("Other", "dev-2", std::nullopt)));
  // In order: 0 GET, 1 POST chat, 2 GET, 3 POST transcription in "fr", 4 GET, 5 POST for dev-2.
  auto requests = peer.wait_for_requests(6);
  ASSERT_EQ(requests.size(), 6u);
  // Returns the first value recorded for the header name, or "(absent)" so a mismatch shows the
  // header was missing.
  auto header = [](const Json& request, const std::string& name) {
    for (const auto& pair : request["headers"]) {
      if (pair[0] == name) return pair[1].get<std::string>();
    }
    return std::string("(absent)");
  };
  for (const auto& request : requests) {
    // Listing and creation share one path and differ only by method.
    EXPECT_EQ(request["path"], "/api/me/agents");
    // kToken is sent as a bearer credential on every request, whatever the method.
    EXPECT_EQ(header(request, "Authorization"), "Bearer token-1");
  }
  EXPECT_EQ(requests[0]["method"], "GET");
  // The listing sends an empty body.
  EXPECT_EQ(requests[0]["body"], "");
  EXPECT_EQ(requests[1]["method"], "POST");
  EXPECT_EQ(header(requests[1], "Content-Type"), "application/json");
  // The chat body has a fixed key order, and model and thinking_effort come last.
  EXPECT_EQ(requests[1]["body"],
            R"({"name":"Box","description":"Autogen By Dorv Desktop","edge_device_id":"dev-1","model":"qwen3-4b","thinking_effort":"high"})");
  EXPECT_EQ(requests[3]["body"],
            R"({"name":"Box","description":"Autogen By Dorv Desktop","edge_device_id":"dev-1","channel_type":"transcription","transcription_config":{"language":"fr"}})");
  // Without a language there is no transcription_config key at all.
  EXPECT_EQ(requests[5]["body"],
            R"({"name":"Other","description":"Autogen By Dorv Desktop","edge_device_id":"dev-2","channel_type":"transcription"})");
}

TEST(AgentDirectory, TwoConcurrentCallsMakeOneAgent) {
  // The first listing is answered only once the test lets it, so the first call is in flight
  // for as long as the test looks: a second call made meanwhile must wait for it, and then find
  // its agent. Not kept apart, the second would list at once, find nothing and create too.
  dorv::testing::TempDir gate("agents-gate");
  // The first listing is held until a file exists at this path.
  const std::string go = (gate.path() / "go").string();
  // The first GET waits for the file. The second has no scripted body, and the test expects it to
  // list the agent the first call created.
  DirectoryPeer peer({.script = Json{{"GET", Json::array({Json{{"until_file", go}}, Json::object()})}}});
  auto call = [&] { return create_chat(peer.api_base()); };
  std::future<Result<Json>> first, second;
  // Declared after the calls: however the test ends, they end before it waits for them.
  const dorv::testing::OnExit open_at_end([go] { std::ofstream(go) << "go\n"; });
  first = std::async(std::launch::async, call);
  ASSERT_EQ(peer.wait_for_requests(1).size(), 1u);
  second = std::async(std::launch::async, call);
  // Waits until the second call is counted as waiting for this device and channel, or until it
  // slipped through and made its own request.
  ASSERT_TRUE(dorv::testing::eventually([&] {
    return find_or_create_waiting(peer.api_base(), "dev-1", kChatChannel) == 1 || peer.requests().size() > 1;
  }));
  // Only the held listing has been seen; the second call made no request of its own.
  EXPECT_EQ(peer.requests().size(), 1u) << "the second call listed while the first was in flight";
  // Opening the gate releases the first listing. The first call creates the agent, then the second
  // lists it.
  std::ofstream(go) << "go\n";
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b) << outcome_text(a) << " / " << outcome_text(b);
  // Two listings and exactly one creation in all.
  EXPECT_EQ(count(peer.wait_for_requests(3), "POST"), 1);
  // One call reports created true and the other false, and both name the same id.
  EXPECT_NE((*a)["created"], (*b)["created"]);
  EXPECT_EQ((*a)["agent"]["id"], (*b)["agent"]["id"]);
}

TEST(AgentDirectory, NoCallOutlivesItsLimits) {
  DirectoryOptions quick;
  // A one-second read timeout is the only thing that can end these calls.
  quick.read_timeout = std::chrono::seconds(1);
  // The stand-in never answers (or never finishes its answer) while the test runs, so only the
  // limit can end a call.
  dorv::testing::TempDir never("agents-never");
  {
    // The release file is never written, so this listing is never answered.
    DirectoryPeer peer({.script = Json{{"GET", Json::array({Json{{"until_file", (never.path() / "never").string()}}})}}});
    auto result = create_chat(peer.api_base(), quick);
    EXPECT_TRUE(matches(outcome_text(result), "error: agent request failed: …")) << outcome_text(result);
  }
  {
    // The answer stalls for an hour, and the read timeout must end the call first.
    DirectoryPeer peer({.script = Json::parse(R"({"GET":[{"body":{"agents":[]},"stall_ms":3600000}]})")});
    auto result = create_chat(peer.api_base(), quick);
    EXPECT_TRUE(matches(outcome_text(result), "error: agent request failed: …")) << outcome_text(result);
    // A listing that timed out is not followed by a creation.
    EXPECT_EQ(count(peer.wait_for_requests(1), "POST"), 0);
  }
  // Nobody listening.
  auto closed = create_chat("http://127.0.0.1:1/api");
  EXPECT_TRUE(matches(outcome_text(closed), "error: agent request failed: …")) << outcome_text(closed);
}

TEST(AgentDirectory, TheTokenGoesOnlyWhereItIsSafe) {
  ws::testing::TestCertificates certs("IP:127.0.0.1,DNS:localhost,DNS:directory.test");
  // A separate set of certificates whose CA file is used below to show an untrusted chain.
  ws::testing::TestCertificates foreign;
  DirectoryPeer plain({});
  DirectoryPeer tls({.cert_file = certs.cert_file, .key_file = certs.key_file});
  const std::string pin_plain = fmt::format("directory.test:{}:127.0.0.1", plain.port());
  const std::string pin_tls = fmt::format("directory.test:{}:127.0.0.1", tls.port());

  // Plain http to a name that is not loopback is refused before any connection (the name is
  // pinned to 127.0.0.1, so a fault could only reach the stand-in).
  DirectoryOptions pinned;
  pinned.resolve = {pin_plain};
  // directory.test is not a loopback name, so plain http is refused.
  auto refused = create_chat(plain.api_base("http", "directory.test"), pinned);
  EXPECT_TRUE(matches(outcome_text(refused),
                      "error: agent request failed: plain http carries the token unencrypted…"))
      << outcome_text(refused);
  EXPECT_TRUE(plain.requests().empty());
  // Loopback names are fine over plain http.
  EXPECT_TRUE(create_chat(plain.api_base("http", "localhost")));
  EXPECT_EQ(plain.wait_for_requests(2).size(), 2u);

  // A token that would end its header line goes nowhere, and the error does not quote it.
  {
    DirectoryPeer fresh({});
    // A token containing CR LF would end the Authorization line early.
    auto injected = find_or_create_agent(fresh.api_base("http", "localhost"), "t\r\nX-Injected: yes", "dev-1",
                                         kChatChannel, chat_agent_body("Box", "dev-1", "m", "high"));
    // The error names the header that holds the control character but never quotes the token.
    EXPECT_EQ(outcome_text(injected),
              "error: agent request failed: the request header Authorization holds a control character");
    // The call fails before sending anything.
    EXPECT_TRUE(fresh.requests().empty());
  }

  // API bases the directory cannot use.
  for (const char* base : {"", "not a url", "ftp://127.0.0.1/api", "file:///tmp/api", "http://"}) {
    // Each unusable base ends as a request failure, never as a decode error.
    auto result = create_chat(base);
    EXPECT_TRUE(matches(outcome_text(result), "error: agent request failed: …")) << base << ": " << outcome_text(result);
  }

  // https: the chain and the host name are checked.
  DirectoryOptions trusted;
  trusted.resolve = {pin_tls};
  // The CA that signed the server's certificate, so the chain verifies.
  trusted.ca_file = certs.ca_file;
  auto ok = create_chat(tls.api_base("https", "directory.test"), trusted);
  EXPECT_TRUE(ok) << outcome_text(ok);
  DirectoryOptions other = trusted;
  other.ca_file = foreign.ca_file;
  // Under the foreign CA the chain does not verify, so the call fails as a request error.
  auto untrusted = create_chat(tls.api_base("https", "directory.test"), other);
  EXPECT_TRUE(matches(outcome_text(untrusted), "error: agent request failed: …")) << outcome_text(untrusted);
  // A name the certificate does not carry.
  DirectoryOptions wrong_name = trusted;
  // elsewhere.test is pinned to the same server, but the certificate lacks that name, so the call
  // fails.
  wrong_name.resolve = {fmt::format("elsewhere.test:{}:127.0.0.1", tls.port())};
  auto mismatch = create_chat(tls.api_base("https", "elsewhere.test"), wrong_name);
  EXPECT_TRUE(matches(outcome_text(mismatch), "error: agent request failed: …")) << outcome_text(mismatch);
  // Only the trusted call's listing and creation were recorded; the two failed handshakes recorded
  // nothing.
  EXPECT_EQ(tls.wait_for_requests(2).size(), 2u) << "only the trusted exchange reached the directory";
}

}  // namespace
}  // namespace dorv::edge
