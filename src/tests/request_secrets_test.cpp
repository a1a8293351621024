// A page request leaves no copy of what it carried. Requests go the shell's way: the body read
// from a stream, parsed, routed to the dispatcher and answered.
// - Hostile bodies that carry a credential (a lone surrogate after it, a server's arguments as
//   a string, headers as a string, an environment as an array) are refused, and no answer,
//   event or log line (at trace level) holds the credential.
// - Calls that carried one (an MCP server's literal environment value, synced in and out; a
//   bearer header sent to a loopback HTTPS host) leave no copy in this process's memory once
//   answered, but for libcurl's own serialized request ("Bearer <token>\r\n").
//
// Credentials are random markers kept masked (dorv/common/testing/memory_scan.hpp): the test
// builds each request's text in a wiping buffer and never holds the plain value elsewhere.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "brand/picked_paths.hpp"
#include "brand_server.hpp"
#include "dorv/common/log.hpp"
#include "dorv/common/testing/log_filter.hpp"
#include "dorv/common/secret_string.hpp"
#include "dorv/common/testing/build_tree.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/memory_scan.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/ipc_endpoint.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "dorv/shell/window.hpp"
#include "lib/dispatcher.hpp"
#include "recorded_call.hpp"

namespace dorv::app {
namespace {

using namespace std::chrono_literals;
using dorv::testing::MaskedMarker;
using shell::testing::FakeApp;

const std::string kPeers = std::string(::dorv::build_tree::source_dir()) + "/tests/peers";


// Everything logged while it lives, at trace level: the loggers write to standard error, which
// goes to a file meanwhile. The filter and standard error are put back afterwards.
class TraceLog {
 public:
  TraceLog() : old_filter_(log::replace_filter(log::parse_filter("trace"))) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 2);
    ::close(file);
  }
  ~TraceLog() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    log::replace_filter(std::move(old_filter_));
  }
  std::string text() const {
    std::fflush(stderr);
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  dorv::testing::TempDir dir_{"dorv-trace-log"};
  std::filesystem::path path_ = dir_.path() / "log.txt";
  log::Filter old_filter_;
  int saved_ = -1;
};

// One request as the page sends it (POST, text/plain, from the app's origin) and as the shell
// reads it: the body from a stream, then the shell's routing into the dispatcher.
struct Pipeline {
  std::shared_ptr<FakeApp> app = [] {
    auto made = FakeApp::create();
    made->manage(std::make_shared<PickedPaths>());
    return made;
  }();
  shell::InvokeHandler handler = invoke_handler;

  dorv::testing::Answer call(const std::string& command, const SecretString& body) {
    GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    shell::IpcHttpRequest http;
    http.origin = shell::kAppOrigin;
    http.method = "POST";
    http.path = "/" + command;
    http.content_type = "text/plain";
    http.read_body = [stream] { return shell::read_request_body(stream); };
    auto read = shell::read_ipc_request(http);
    g_object_unref(stream);
    if (auto* refused = std::get_if<shell::IpcHttpAnswer>(&read)) return {refused->status == 200, refused->body, {}};
    auto& parts = std::get<shell::IpcCall>(read);
    std::optional<dorv::testing::Answer> answer;
    {
      dorv::testing::RecordedCall recorded(app, parts.command, std::move(parts.payload));
      shell::IpcRoutes routes{nullptr, nullptr, &handler};
      shell::route_call(*app, recorded.request(), routes);
      answer = recorded.wait(60s);
    }
    return answer.value_or(dorv::testing::Answer{false, "(no answer)", {}});
  }
};

// `before` + the marker + `after`, in a wiping buffer.
SecretString with_marker(const MaskedMarker& marker, std::string_view before, std::string_view after) {
  SecretString text;
  text.reserve(before.size() + marker.size() + after.size());
  text += before;
  marker.append_to(text);
  text += after;
  return text;
}

// Copies of the marker in this process's memory outside libcurl's serialized request. An
// async command's task lets its payload go just after it answers: a few looks, a moment apart.
std::vector<dorv::testing::MemoryHit> copies_left(const MaskedMarker& marker) {
  std::vector<dorv::testing::MemoryHit> ours;
  dorv::testing::eventually([&] {
    ours.clear();
    for (auto& hit : dorv::testing::find_in_process_memory(marker)) {
      if (!hit.libcurl_request) ours.push_back(hit);
    }
    return ours.empty();
  }, dorv::testing::kEventuallyLimit, 100ms);
  return ours;
}

TEST(RequestSecrets, HostileBodiesNeverRepeatWhatTheyCarried) {
  TraceLog trace;
  testing::BrandTestEnv brand;  // a brand host stand-in of this test's own
  Pipeline pipeline;
  MaskedMarker marker;
  const std::string host = brand.server.https("files.example.test", "/status/200");
  struct Case {
    std::string command;
    SecretString body;
    std::string answer;  // the whole error text, as JSON
  };
  std::vector<Case> cases;
  cases.push_back({"brand_http",
                   with_marker(marker, R"({"req":{"method":"GET","url":")" + host + R"(","headers":{"Authorization":"Bearer )",
                               R"(\ud83d"}}})"),
                   ""});
  cases.push_back({"mcp_sync_servers",
                   with_marker(marker, R"({"servers":[{"id":"s","name":"s","command":"node","enabled":true,"env":{"API_KEY":")",
                               R"(\ud83d"}}]})"),
                   ""});
  cases.push_back({"keychain_set", with_marker(marker, R"({"key":"k","value":")", R"(\ud83d"})"), ""});
  cases.push_back(
      {"mcp_sync_servers",
       with_marker(marker, R"({"servers":[{"id":"s","name":"s","command":"node","enabled":true,"args":"--api-key=)", R"("}]})"),
       R"("invalid args `servers` for command `mcp_sync_servers`: field `args`: invalid type: string, expected a sequence")"});
  cases.push_back(
      {"mcp_sync_servers",
       with_marker(marker, R"({"servers":[{"id":"s","name":"s","command":"node","enabled":true,"env":["API_KEY=)", R"("]}]})"),
       R"("invalid args `servers` for command `mcp_sync_servers`: field `env`: invalid type: sequence, expected a map")"});
  cases.push_back(
      {"brand_http",
       with_marker(marker, R"({"req":{"method":"GET","url":")" + host + R"(","headers":"Bearer )", R"("}})"),
       R"("invalid args `req` for command `brand_http`: field `headers`: invalid type: string, expected a map")"});
  for (auto& c : cases) {
    // The refusals of a lone surrogate name its place: the column just after "\ud83d".
    if (c.answer.empty()) {
      const auto column = c.body.view().find("\\ud83d") + 7;
      c.answer = R"("ipc: the request body is not JSON: lone surrogate in hex escape at line 1 column )" +
                 std::to_string(column) + "\"";
    }
    auto answer = pipeline.call(c.command, c.body);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_FALSE(marker.found_in(answer.body)) << c.command << " answered with the credential";
    EXPECT_EQ(answer.body, c.answer) << c.command;
  }
  for (const auto& event : pipeline.app->emitted()) {
    EXPECT_FALSE(marker.found_in(to_compact(event.payload))) << "event " << event.event << " carries the credential";
  }
  const std::string logged = trace.text();
  EXPECT_FALSE(marker.found_in(logged)) << "a log line carries the credential";
  EXPECT_NE(logged.find(" trace "), std::string::npos) << "the log ran below trace level:\n" << logged;
  EXPECT_TRUE(brand.server.requests().empty()) << "a refused request went out";
}

// A value of the wrong kind is answered with the argument, the field and the kind, never with
// the value: a marker string, a marker number, and arrays and objects holding the marker,
// where other kinds are wanted, across several commands and nesting levels. A number beyond
// the range of a double, anywhere in the body, is refused with the place and the reason.
TEST(RequestSecrets, WrongValuesAreNamedByFieldAndKindNeverQuoted) {
  Pipeline pipeline;
  const std::string mark = "Mk7-page-value-quoted";
  const std::string quoted_mark = "\"" + mark + "\"";
  const std::string number = "86753091234";  // beyond u32, and a marker of its own
  const std::string alias = R"("alias":"a","provider":"native","locator":"l","fields":["t"])";
  const std::string usage = R"("kind":"http","origin":"o","methods":[],"paths":[],"auth":{"mode":"bearer","field":"t"})";
  struct Case {
    std::string command;
    std::string body;
    std::string answer;  // the error text
  };
  const std::vector<Case> cases = {
      {"set_authenticated", R"({"authed":)" + quoted_mark + "}",
       "invalid args `authed` for command `set_authenticated`: invalid type: string, expected a boolean"},
      {"set_authenticated", R"({"authed":)" + number + "}",
       "invalid args `authed` for command `set_authenticated`: invalid type: integer, expected a boolean"},
      {"set_authenticated", R"({"authed":[)" + quoted_mark + "]}",
       "invalid args `authed` for command `set_authenticated`: invalid type: sequence, expected a boolean"},
      {"notify", R"({"title":)" + number + ".25}",
       "invalid args `title` for command `notify`: invalid type: floating point, expected a string"},
      {"notify", R"({"title":"t","body":{"k":)" + quoted_mark + "}}",
       "invalid args `body` for command `notify`: invalid type: map, expected a string"},
      {"upload_queue_purge", R"({"retentionDays":)" + quoted_mark + "}",
       "invalid args `retentionDays` for command `upload_queue_purge`: invalid type: string, expected u64"},
      {"upload_queue_purge", R"({"retentionDays":-)" + number + "}",
       "invalid args `retentionDays` for command `upload_queue_purge`: invalid value: integer, expected u64"},
      {"inference_run", R"({"modelPath":"m","messages":[],"maxTokens":)" + number + R"(,"onToken":"__CHANNEL__:1"})",
       "invalid args `maxTokens` for command `inference_run`: invalid value: integer, expected u32"},
      {"inference_run",
       R"({"modelPath":"m","messages":[],"maxTokens":1,"enableThinking":)" + quoted_mark + R"(,"onToken":"__CHANNEL__:1"})",
       "invalid args `enableThinking` for command `inference_run`: invalid type: string, expected a boolean"},
      {"download_model", R"({"id":"m","onProgress":)" + number + "}",
       "invalid args `onProgress` for command `download_model`: invalid type: integer, expected a string"},
      {"keychain_get", R"({"key":{")" + mark + R"(":1}})",
       "invalid args `key` for command `keychain_get`: invalid type: map, expected a string"},
      {"edge_logs", R"({"limit":)" + number + ".5}",
       "invalid args `limit` for command `edge_logs`: invalid type: floating point, expected u64"},
      {"mcp_call_tool", R"({"server":"s","name":)" + number + R"(,"args":{}})",
       "invalid args `name` for command `mcp_call_tool`: invalid type: integer, expected a string"},
      {"brand_upload", R"({"req":{"url":"https://x","files":[{"field":"f","filename":"n","path":)" + number + "}]}}",
       "invalid args `req` for command `brand_upload`: field `path`: invalid type: integer, expected a string"},
      {"brand_upload", R"({"req":{"url":"https://x","files":)" + quoted_mark + "}}",
       "invalid args `req` for command `brand_upload`: field `files`: invalid type: string, expected a sequence"},
      {"brand_upload", R"({"req":{"url":"https://x","files":[)" + quoted_mark + "]}}",
       "invalid args `req` for command `brand_upload`: field `files`: invalid type: string, expected struct UploadFile"},
      {"brand_http", R"({"req":{"method":[)" + quoted_mark + R"(],"url":"https://x"}})",
       "invalid args `req` for command `brand_http`: field `method`: invalid type: sequence, expected a string"},
      {"brand_http", R"({"req":)" + quoted_mark + "}",
       "invalid args `req` for command `brand_http`: invalid type: string, expected struct BrandHttpRequest"},
      {"secrets_validate_catalog",
       R"({"aliases":[{)" + alias + R"(,"usages":[{)" + usage + R"(,"allow_private":)" + quoted_mark + "}]}]}",
       "invalid args `aliases` for command `secrets_validate_catalog`: field `allow_private`: invalid type: string, "
       "expected a boolean"},
      {"secrets_validate_catalog", R"({"aliases":[{)" + alias + R"(,"label":)" + number + "}]}",
       "invalid args `aliases` for command `secrets_validate_catalog`: field `label`: invalid type: integer, expected a "
       "string"},
      {"mcp_sync_servers", R"({"servers":[{"id":"a","name":"A","command":"c","enabled":)" + quoted_mark + "}]}",
       "invalid args `servers` for command `mcp_sync_servers`: field `enabled`: invalid type: string, expected a boolean"},
      {"update_tray", R"({"model":{"recording":)" + quoted_mark + "}}",
       "invalid args `model` for command `update_tray`: invalid type: string, expected a boolean at `recording`"},
      {"update_tray", R"({"model":{"upcoming":["a",)" + number + "]}}",
       "invalid args `model` for command `update_tray`: invalid type: integer, expected a string at `upcoming[1]`"},
      // Numbers beyond the range of a double: refused as the body is read.
      {"set_authenticated", R"({"authed":1e400})",
       "ipc: the request body is not JSON: number out of the range of a double at line 1 column 11"},
      {"notify", R"({"title":-1e400,"body":"b"})",
       "ipc: the request body is not JSON: number out of the range of a double at line 1 column 10"},
      {"brand_http", R"({"req":{"method":"GET","url":"https://x","headers":{"a":[{"b":-1e400}]}}})",
       "ipc: the request body is not JSON: number out of the range of a double at line 1 column 63"},
      {"mcp_call_tool", "{\"server\":\"s\",\"name\":\"n\",\n \"args\":{\"x\":[1,2,1e400]}}",
       "ipc: the request body is not JSON: number out of the range of a double at line 2 column 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = pipeline.call(c.command, SecretString(c.body));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, to_compact(Json(c.answer)));
    for (std::string_view value : {std::string_view(mark), std::string_view(number), std::string_view("e400")}) {
      EXPECT_EQ(answer.body.find(value), std::string::npos) << "the answer quotes " << value;
    }
  }
}

TEST(RequestSecrets, AnsweredCallsLeaveNoCopyInMemory) {
  testing::BrandTestEnv brand;  // a brand host stand-in of this test's own
  Pipeline pipeline;

  // An MCP server with a literal environment value, synced in, then synced away.
  {
    MaskedMarker marker;
    const std::string server = R"({"id":"s","name":"s","command":"node","enabled":true,"args":[")" + kPeers +
                               R"(/mcp/scripted_server.mjs"],"env":{"API_KEY":")";
    auto started = pipeline.call("mcp_sync_servers", with_marker(marker, R"({"servers":[)" + server, R"("}}]})"));
    ASSERT_TRUE(started.ok) << started.body;
    auto status = pipeline.call("mcp_server_status", SecretString("{}"));
    EXPECT_NE(status.body.find(R"("s")"), std::string::npos) << "the server did not start: " << status.body;
    auto stopped = pipeline.call("mcp_sync_servers", SecretString(R"({"servers":[]})"));
    ASSERT_TRUE(stopped.ok) << stopped.body;
    auto left = copies_left(marker);
    for (const auto& hit : left) ADD_FAILURE() << "a copy of the environment value at " << hit.where << ": " << hit.context;
    std::printf("MCP environment value: %zu copies left\n", left.size());
  }

  // A bearer header sent to a loopback HTTPS host.
  {
    MaskedMarker marker;
    const std::string url = brand.server.https("files.example.test", "/status/200");
    auto sent = pipeline.call(
        "brand_http",
        with_marker(marker, R"({"req":{"method":"GET","url":")" + url + R"(","headers":{"Authorization":"Bearer )",
                    R"("}}})"));
    ASSERT_TRUE(sent.ok) << sent.body;
    std::size_t libcurl = 0;
    for (const auto& hit : dorv::testing::find_in_process_memory(marker)) libcurl += hit.libcurl_request ? 1 : 0;
    auto left = copies_left(marker);
    for (const auto& hit : left) ADD_FAILURE() << "a copy of the bearer header at " << hit.where << ": " << hit.context;
    std::printf("bearer header: %zu copies left, %zu in libcurl's serialized request\n", left.size(), libcurl);
    // (The stand-in's log, read into this process, holds the header: looked at after the scan.)
    EXPECT_FALSE(brand.server.requests().empty());
  }

  // The scan finds what is there.
  MaskedMarker live_marker;
  SecretString live = with_marker(live_marker, "", "");
  EXPECT_FALSE(dorv::testing::find_in_process_memory(live_marker).empty()) << "the scan missed a live copy";
}

}  // namespace
}  // namespace dorv::app
