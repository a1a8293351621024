// The ipc scheme's HTTP side and the routing of calls, without WebKit; and the scripts that
// deliver events and channel messages.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "dorv/shell/access.hpp"
#include "dorv/shell/delivery.hpp"
#include "dorv/shell/ipc.hpp"
#include "dorv/shell/ipc_endpoint.hpp"
#include "dorv/shell/testing/fake_app.hpp"

namespace dorv::shell {
namespace {

using testing::FakeApp;

IpcHttpRequest post(std::string path, std::string body, std::string content_type = "text/plain") {
  IpcHttpRequest request;
  request.origin = "app://localhost";
  request.method = "POST";
  request.path = std::move(path);
  request.content_type = std::move(content_type);
  request.read_body = [body] { return std::optional(IpcBody(body.begin(), body.end())); };
  return request;
}

// Each refused request comes back as an IpcHttpAnswer rather than an IpcCall. The origin and
// method checks run before the body is read: the foreign-origin case proves this through
// `body_read`.
TEST(IpcEndpoint, RefusesWhatIsNotACallFromTheAppsPages) {
  bool body_read = false;
  auto foreign = post("/echo", "{}");
  foreign.origin = "http://127.0.0.1:8080";
  // Only records that it was called. Its result does not matter, because a refused origin must
  // never reach the body.
  foreign.read_body = [&] {
    body_read = true;
    return std::optional(IpcBody{});
  };
  auto no_origin = post("/echo", "{}");
  no_origin.origin.reset();
  auto get = post("/echo", "{}");
  get.method = "GET";
  // A preflight is answered with 204 and an empty body. It is not given 405 like the other methods
  // that are not POST.
  auto preflight = post("/echo", "");
  preflight.method = "OPTIONS";
  auto unreadable = post("/echo", "");
  // An empty optional stands for a stream that failed. It must give 400, unlike an empty body,
  // which later reads as an empty JSON object.
  unreadable.read_body = [] { return std::optional<IpcBody>{}; };

  const std::pair<IpcHttpRequest, std::pair<int, std::string>> cases[] = {
      {foreign, {403, R"("ipc: origin not allowed")"}},
      {no_origin, {403, R"("ipc: origin not allowed")"}},
      {get, {405, R"("ipc: only POST is accepted")"}},
      {preflight, {204, ""}},
      {unreadable, {400, R"("ipc: the request body could not be read")"}},
  };
  // The method is streamed into every failure so a broken case can be found. The two origin cases
  // both print POST, so their status and body tell them apart.
  for (const auto& [request, expected] : cases) {
    auto read = read_ipc_request(request);
    auto* answer = std::get_if<IpcHttpAnswer>(&read);
    ASSERT_NE(answer, nullptr) << request.method;
    EXPECT_EQ(answer->status, expected.first) << request.method;
    EXPECT_EQ(answer->body, expected.second) << request.method;
  }
  EXPECT_FALSE(body_read);

  // Only the prefix is checked here; the exact reason text is checked in the next test.
  auto not_json = std::get<IpcHttpAnswer>(read_ipc_request(post("/echo", "{not json")));
  EXPECT_EQ(not_json.status, 400);
  EXPECT_TRUE(not_json.body.starts_with(R"("ipc: the request body is not JSON)")) << not_json.body;
}

// A body may carry a credential: one that is not JSON is refused with where and why, never
// with any of its text. What the strict reader accepts and the quick builder leaves to the
// library (a byte order mark, an integer beyond 64 bits) is still read.
TEST(IpcEndpoint, ABodyThatIsNotJsonIsRefusedWithoutItsText) {
  // Each refused body hides "s3cret". The expected reason holds only the kind of error and a line
  // and column. For example, in the unterminated string `{"v":"s3cret` the text is 12 characters,
  // so end of input is met at column 13. In the second case a high surrogate is followed by an
  // escape that is not a low one, and the error points at the end of that second escape, column
  // 24.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"h":{"Authorization":"Bearer s3cret\ud83d"}})", "lone surrogate in hex escape at line 1 column 43"},
      {"{\"v\":\"s3cret\\ud83d\\u0041\"}", "lone surrogate in hex escape at line 1 column 24"},
      {R"({"v":"s3cret)", "EOF while parsing a string at line 1 column 13"},
      {"{\"v\":\n\"s3cret\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 8"},
      {R"({"v":"s3cret" "w"})", "expected `,` or `}` at line 1 column 15"},
      {R"({s3cret})", "key must be a string at line 1 column 2"},
      {R"(["s3cret"] x)", "trailing characters at line 1 column 12"},
      // Numbers the JSON library refuses (beyond the range of a double) are refused before
      // it sees them: its message would quote them.
      {R"({"s3cret":1e400})", "number out of the range of a double at line 1 column 11"},
      {R"({"v":[{"s3cret":[-1e400]}]})", "number out of the range of a double at line 1 column 18"},
      {"-1e400", "number out of the range of a double at line 1 column 7"},
  };
  for (const auto& [body, reason] : refused) {
    auto answer = std::get<IpcHttpAnswer>(read_ipc_request(post("/echo", body)));
    EXPECT_EQ(answer.status, 400) << body;
    // The whole answer must equal the JSON string of the fixed prefix plus the reason, so no other
    // text can slip in.
    EXPECT_EQ(answer.body, to_compact(Json("ipc: the request body is not JSON: " + reason))) << body;
    EXPECT_EQ(answer.body.find("s3cret"), std::string::npos) << answer.body;
    // The refused numbers must not be quoted either. This is why out-of-range numbers are caught
    // before the library builds its own message.
    EXPECT_EQ(answer.body.find("e400"), std::string::npos) << answer.body;
  }
  // What the library reads of numbers at the edge is read.
  auto edge = std::get<IpcCall>(read_ipc_request(post("/echo", R"({"max":1.7976931348623157e308,"tiny":-1e-400})")));
  EXPECT_EQ(std::get<Json>(edge.payload)["max"].get<double>(), 1.7976931348623157e308);
  // A leading UTF-8 byte order mark is skipped. The escaped surrogate pair is joined into one
  // four-byte UTF-8 code point.
  auto marked = std::get<IpcCall>(read_ipc_request(post("/echo", "\xEF\xBB\xBF{\"v\":\"\\ud83d\\ude00\"}")));
  EXPECT_EQ(std::get<Json>(marked.payload), Json({{"v", "\xF0\x9F\x98\x80"}}));
  // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value. It is kept as a
  // float instead of failing.
  auto wide = std::get<IpcCall>(read_ipc_request(post("/echo", R"({"n":18446744073709551616})")));
  EXPECT_TRUE(std::get<Json>(wide.payload)["n"].is_number_float());
}

TEST(IpcEndpoint, ReadsTheCommandAndItsPayload) {
  // The path after the leading slash is percent-decoded into the command name: %3A becomes a colon
  // and %7C becomes a bar.
  auto call = std::get<IpcCall>(read_ipc_request(post("/plugin%3Afs%7Cread_file", R"({"path":"/a"})")));
  EXPECT_EQ(call.command, "plugin:fs|read_file");
  EXPECT_EQ(std::get<Json>(call.payload), Json({{"path", "/a"}}));
  // An empty body reads as an empty JSON object, so commands without arguments need not send `{}`.
  auto empty = std::get<IpcCall>(read_ipc_request(post("/device_id", "")));
  EXPECT_EQ(std::get<Json>(empty.payload), Json::object());
  // An octet-stream content type keeps the payload as raw bytes instead of parsing it as JSON.
  auto bytes = std::get<IpcCall>(read_ipc_request(post("/upload", "\x01\x02", "application/octet-stream")));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes.payload), (std::vector<std::uint8_t>{1, 2}));
}

// The body stream is read to its end whatever its length: empty, shorter than one read, and
// across several reads.
TEST(IpcEndpoint, ReadsTheWholeBodyStream) {
  // A null stream reads as an engaged, empty body, not as a failure.
  EXPECT_EQ(read_request_body(nullptr), IpcBody{});
  // The repeating letters make any dropped, repeated or reordered chunk change the text.
  for (std::size_t size : {0, 5, 16384, 40000}) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    // With a null destroy function the stream only points at `text`. It is therefore unreferenced
    // before `text` goes out of scope at the end of the iteration.
    GInputStream* stream = g_memory_input_stream_new_from_data(text.data(), static_cast<gssize>(size), nullptr);
    auto body = read_request_body(stream);
    g_object_unref(stream);
    ASSERT_TRUE(body) << size;
    EXPECT_EQ(std::string(body->begin(), body->end()), text) << size;
  }
}

TEST(IpcEndpoint, RoutesShellCommandsThroughTheAccessRecordAndTheRestToTheHandler) {
  auto app = FakeApp::create();
  CommandGrants allowed;
  // Grants plugin:app|version only to the "main" label. The other access maps are empty, so any
  // other label is refused.
  allowed["plugin:app|version"] = {Grant{{"main"}, {}, {}}};
  app->mutable_context().access = std::make_shared<AccessRecord>(allowed, CommandGrants{}, std::map<std::uint64_t, Scope>{});
  app->mutable_context().config.version = "1.2.3";
  std::vector<std::string> handled;
  // Returning false means the handler does not know the command, and route_call turns that into a
  // "not found" error. Returning true means it took the call and answered it.
  InvokeHandler invoke = [&](InvokeRequest& call) {
    if (call.command != "known") return false;
    handled.push_back(call.command);
    call.responder.resolve(1);
    return true;
  };
  IpcRoutes routes{app->context().access.get(), nullptr, &invoke};

  auto answer_of = [&](const std::string& label, const std::string& command) {
    std::string answer;
    // The responder writes into `answer` by reference. The value is read right after route_call,
    // so these routes must answer before route_call returns.
    InvokeRequest call{command, Json::object(), label, app,
                       Responder([&](bool ok, std::string body) { answer = (ok ? "ok " : "error ") + body; })};
    route_call(*app, call, routes);
    return answer;
  };
  // A shell command allowed for this label is answered by the shell itself, from the configured
  // version.
  EXPECT_EQ(answer_of("main", "plugin:app|version"), R"(ok "1.2.3")");
  EXPECT_EQ(answer_of("recorder-bar", "plugin:app|version"), R"(error "Command plugin:app|version not allowed by ACL")");
  EXPECT_EQ(answer_of("main", "known"), "ok 1");
  EXPECT_EQ(answer_of("main", "unknown"), R"(error "Command unknown not found")");
  // Neither the shell command nor the refused one reached the handler; only "known" did.
  EXPECT_EQ(handled, std::vector<std::string>{"known"});
}

TEST(Delivery, ScriptsCarryTheirPayloadAsJsonOnly) {
  // The event name and the payload are both written as JSON literals. A name holding a quote keeps
  // it escaped inside the string, and a payload of "</script>" stays a JSON string.
  EXPECT_EQ(event_script("brand://file-drop", Json::array({1})),
            R"(window.__DORV__&&window.__DORV__.dispatchEvent("brand://file-drop",[1]))");
  EXPECT_EQ(event_script("x\");alert(1);//", "</script>"),
            R"(window.__DORV__&&window.__DORV__.dispatchEvent("x\");alert(1);//","</script>"))");
  EXPECT_EQ(channel_script(7, Json{{"n", 1}}), R"(window.__DORV__&&window.__DORV__.dispatchChannel(7,{"n":1}))");
}

// Copies of a responder share one answer: the first of any kind reaches the page, and every
// later one is kept from it and told to the responder's hook instead.
TEST(Responder, TheFirstAnswerReachesThePageAndEveryLaterOneTheHook) {
  // All nine ordered pairs of a first and a later answer kind are tried, so every kind is checked
  // against every kind.
  enum class Kind { Resolve, Reject, Binary };
  const Kind kinds[] = {Kind::Resolve, Kind::Reject, Kind::Binary};
  auto give = [](const Responder& responder, Kind kind) {
    switch (kind) {
      case Kind::Resolve: responder.resolve(Json{{"n", 1}}); break;
      case Kind::Reject: responder.reject("no"); break;
      case Kind::Binary: responder.resolve_binary(BinaryAnswer(std::vector<std::uint8_t>{1})); break;
    }
  };
  for (Kind first : kinds) {
    for (Kind later : kinds) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(first) << " then " << static_cast<int>(later));
      std::vector<std::string> page;
      int ignored = 0;
      Responder responder([&](bool ok, std::string body) { page.push_back((ok ? "ok " : "error ") + body); },
                          [&](BinaryAnswer answer) { page.push_back("binary " + std::to_string(answer.bytes.size())); },
                          [&] { ++ignored; });
      // A copy shares the original's answered state: answering through `responder` makes
      // `copy.answered()` true.
      const Responder copy = responder;
      EXPECT_FALSE(copy.answered());
      give(responder, first);
      // Two late answers per case, one through the copy and one through the original, so the hook
      // counts exactly 2.
      give(copy, later);
      give(responder, later);
      EXPECT_TRUE(copy.answered());
      ASSERT_EQ(page.size(), 1u);
      EXPECT_EQ(page[0], first == Kind::Resolve  ? "ok {\"n\":1}"
                         : first == Kind::Reject ? "error \"no\""
                                                 : "binary 1");
      EXPECT_EQ(ignored, 2);
    }
  }
  // Without a hook, a later answer is only logged.
  int answers = 0;
  // A responder built with only the page callback. The second answer does not reach it, so
  // `answers` stays 1.
  Responder plain([&](bool, std::string) { ++answers; });
  plain.resolve(nullptr);
  plain.reject("again");
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace dorv::shell
