/*
 * Tests the MCP transport and session against a `PeerEnd` that plays the server in-process: the
 * peer writes raw bytes or JSON lines, then reads back what the client wrote. The
 * `ObservedTransport` cases check line framing, skipped noise and the error replies written for
 * malformed messages. The session cases check several things: answers are matched to concurrent
 * requests by id, closing, error answers, deadlines and aborted tasks settle pending requests, and
 * the handshake checks the protocol version. Requests run on `rt::io()` through `co_spawn` with
 * futures while the test thread acts as the server, so a test reads each request line before
 * writing its answer.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "dorv/edge/mcp/client.hpp"
#include "dorv/edge/mcp/jsonrpc.hpp"
#include "mcp_test_helpers.hpp"

namespace dorv::edge::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::PeerEnd;

// Collects every message in arrival order until `receive` yields an empty optional, which the
// cases below reach once the peer has shut down its write side.
rt::Task<std::vector<Json>> receive_all(ObservedTransport* transport) {
  std::vector<Json> out;
  while (auto message = co_await transport->receive()) out.push_back(std::move(*message));
  co_return out;
}

TEST(ObservedTransport, FramesLinesSkipsNoiseAndAnswersMalformedMessages) {
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
  const std::string answer = R"({"jsonrpc":"2.0","id":7,"result":{}})";
  // The reply expected where the transport answers a malformed message with id 0 rather than the
  // message's own id, as for the bare number and for the error with a string id but no code.
  const std::string invalid_0 = R"({"jsonrpc":"2.0","id":0,"error":{"code":-32600,"message":"Invalid request"}})";
  struct Case {
    const char* name;
    std::string bytes;            // what the server writes before its output ends
    std::vector<std::string> messages;  // what the client receives, compact
    std::string replies;          // what the transport writes back
  };
  // For example, "unknown notification" is dropped with no reply, while "request with array
  // params" gets an Invalid request reply carrying its own id 5. A request from the server with a
  // string id passes through to the client unchanged.
  const std::vector<Case> cases = {
      {"plain line", note + "\n", {note}, ""},
      {"CR LF", note + "\r\n", {note}, ""},
      {"byte order mark", "\xEF\xBB\xBF" + answer + "\n", {answer}, ""},
      {"last line without a line feed", answer, {answer}, ""},
      {"text that is not JSON", "hello\n\n" + answer + "\n", {answer}, ""},
      {"a number", "42\n" + note + "\n", {note}, invalid_0 + "\n"},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/unknown"})" "\n", {}, ""},
      {"unknown method without id", R"({"jsonrpc":"2.0","method":"vendor/thing"})" "\n", {}, ""},
      {"unknown notification with an id", R"({"jsonrpc":"2.0","id":9,"method":"notifications/unknown"})" "\n", {}, ""},
      {"request with array params",
       R"({"jsonrpc":"2.0","id":5,"method":"ping","params":[1]})" "\n",
       {},
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid request"}})" "\n"},
      {"response without jsonrpc", R"({"id":1,"result":{}})" "\n", {},
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid request"}})" "\n"},
      {"error without a code", R"({"jsonrpc":"2.0","id":"s","error":{"message":"x"}})" "\n", {}, invalid_0 + "\n"},
      {"both result and error", R"({"jsonrpc":"2.0","id":2,"result":{},"error":{"code":1,"message":"m"}})" "\n", {},
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid request"}})" "\n"},
      {"server request with a string id", R"({"jsonrpc":"2.0","id":"a","method":"ping"})" "\n",
       {R"({"jsonrpc":"2.0","id":"a","method":"ping"})"}, ""},
      {"nesting deeper than the limit", std::string(600, '[') + std::string(600, ']') + "\n" + note + "\n", {note}, ""},
  };
  for (const auto& c : cases) {
    PeerEnd peer;
    auto transport = peer.transport();
    // All bytes are written and the write side is shut before receiving, so `receive_all` ends at
    // the end of the stream instead of waiting for more input.
    peer.write(c.bytes);
    peer.shutdown_write();
    auto received = rt::block_on(receive_all(transport.get()));
    std::vector<std::string> compact;
    for (const auto& m : received) compact.push_back(m.dump());
    EXPECT_EQ(compact, c.messages) << c.name;
    // The replies are read only after the transport is closed and released.
    rt::block_on(transport->close());
    transport.reset();
    EXPECT_EQ(peer.read_all(), c.replies) << c.name;
  }
}

TEST(ObservedTransport, AnOverlongLineEndsTheStream) {
  PeerEnd peer;
  auto transport = peer.transport();
  // The overlong write runs on its own thread because a line of `kMaxLineBytes + 10` bytes can
  // block the writer until the other end reads or closes.
  std::thread writer([&] {
    peer.write(std::string(kMaxLineBytes + 10, 'x'));
    peer.write("\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  });
  // No message arrives even though a valid notification follows the overlong line: the stream ends
  // at that line.
  auto first = rt::block_on(transport->receive());
  EXPECT_FALSE(first.has_value());
  peer.close();  // lets the writer finish
  writer.join();
}

// A request that loses a race against a 200 ms timer: its task is aborted.
rt::Task<int> race_against_timer(std::shared_ptr<McpSession> s) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
  // The `||` operator runs both operations, cancels whichever loses and returns a variant. Index 1
  // means the timer won and the request task was aborted mid-flight.
  auto first = co_await (s->request("tools/list", Json()) || timer.async_wait(asio::use_awaitable));
  co_return static_cast<int>(first.index());
}

struct Fixture : ::testing::Test {
  PeerEnd peer;
  // Each test gets a fresh peer and a session started on that peer's transport.
  std::shared_ptr<McpSession> session = McpSession::start(peer.transport());

  // A request the peer has read, as JSON.
  Json next_request() {
    auto line = peer.read_line();
    // A null `Json` means no line arrived, which callers check with `is_null`.
    if (!line) return Json();
    return Json::parse(*line);
  }
};

using McpSessionTest = Fixture;

TEST_F(McpSessionTest, AnswersAreMatchedToManyConcurrentRequests) {
  constexpr int kTasks = 16;
  std::vector<std::future<McpResult>> results;
  for (int i = 0; i < kTasks; ++i) {
    Json params = {{"name", "echo"}, {"arguments", {{"n", i}}}};
    // All 16 requests are in flight at once, each with its index in `arguments.n`.
    results.push_back(asio::co_spawn(rt::io(), session->request("tools/call", std::move(params)), asio::use_future));
  }
  std::vector<Json> requests;
  std::set<std::int64_t> ids;
  for (int i = 0; i < kTasks; ++i) {
    requests.push_back(next_request());
    ids.insert(requests.back()["id"].get<std::int64_t>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kTasks)) << "every request has its own id";
  // The answers go out in reverse order, so only matching by id, not by arrival order, can give
  // request i the answer carrying n = i.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    Json answer = make_result((*it)["id"], Json{{"n", (*it)["params"]["arguments"]["n"]}});
    peer.write(answer.dump() + "\n");
  }
  for (int i = 0; i < kTasks; ++i) {
    auto result = results[i].get();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ((*result)["n"], i);
  }
  // Every matched answer removes its pending entry.
  EXPECT_EQ(session->pending_count(), 0u);
}

// One lane of `RequestsWhoseLinesWaitForTheWriterStillSeeTheirAnswers`: its calls one after
// another from the multi-threaded runtime; the number of answers that matched their call.
rt::Task<int> padded_calls(std::shared_ptr<McpSession> s, int lane, int calls, std::string padding) {
  int matched = 0;
  for (int i = 0; i < calls; ++i) {
    // n encodes lane and call: lane 2, call 7 gives 200007. The value is unique per call while
    // `calls` stays below 100000.
    Json params = {{"n", lane * 100000 + i}, {"padding", padding}};
    auto request = s->request("tools/call", std::move(params));
    auto answer = co_await std::move(request);
    // Only an answer echoing this call's n counts, so a swapped answer lowers the lane's total
    // below `kCalls`.
    if (answer && (*answer)["n"] == lane * 100000 + i) ++matched;
  }
  co_return matched;
}

// Lines too long for the server's input to take many at once, so most requests find the writer
// busy or the pipe full and race their write against their answer; the server answers each line
// as soon as it has read it, often before its request has gone back to waiting for the answer.
// Every answer must reach its request (a lost wake-up leaves a request waiting for ever).
TEST_F(McpSessionTest, RequestsWhoseLinesWaitForTheWriterStillSeeTheirAnswers) {
  constexpr int kLanes = 16;
  // 16 lanes of 150 calls give 2400 answers, the number the server thread loops for.
  constexpr int kCalls = 150;
  std::thread server([this] {
    for (int answered = 0; answered < kLanes * kCalls; ++answered) {
      // The 60 s bound lets the server thread end if lines stop coming, so `join` cannot hang for
      // ever.
      auto line = peer.read_line(60s);
      if (!line) return;
      Json request = Json::parse(*line);
      peer.write(make_result(request["id"], Json{{"n", request["params"]["n"]}}).dump() + "\n");
    }
  });
  std::vector<std::future<int>> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    // Each line carries 24 KiB of padding.
    lanes.push_back(asio::co_spawn(rt::io(), padded_calls(session, lane, kCalls, std::string(24 * 1024, 'x')),
                                   asio::use_future));
  }
  int stuck = 0;
  for (auto& lane : lanes) {
    // Generous: the whole test takes a second or two; only a request that never ends waits this out.
    if (lane.wait_for(120s) != std::future_status::ready) {
      ++stuck;
      continue;
    }
    EXPECT_EQ(lane.get(), kCalls);
  }
  EXPECT_EQ(stuck, 0) << "requests never saw their answers; " << session->pending_count() << " still pending";
  server.join();  // (after a failure: once its read has waited a minute for lines that never come)
  EXPECT_EQ(session->pending_count(), 0u);
}

TEST_F(McpSessionTest, PendingRequestsFailAtOnceWhenTheServerCloses) {
  std::vector<std::future<McpResult>> results;
  for (int i = 0; i < 3; ++i) results.push_back(asio::co_spawn(rt::io(), session->request("tools/list", Json()), asio::use_future));
  // All three lines must reach the peer before it shuts its write side, so each request is
  // genuinely pending when the close arrives.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(next_request().is_null());
  peer.shutdown_write();
  for (auto& f : results) {
    auto result = f.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, McpErrorKind::Closed);
    EXPECT_EQ(result.error().text, "MCP server closed the connection");
  }
  // `wait_ended` reports true once the session has seen the server close.
  EXPECT_TRUE(rt::block_on(session->wait_ended()));
  // A request made after the end fails at once with the same text rather than waiting.
  auto late = rt::block_on(session->request("ping", Json()));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "MCP server closed the connection");
}

TEST_F(McpSessionTest, ErrorAnswersAndServerRequests) {
  auto f = asio::co_spawn(rt::io(), session->request("tools/call", Json{{"name", "x"}}), asio::use_future);
  Json request = next_request();
  // An error answer becomes a `Remote` error whose text is "MCP error <code>: <message>".
  peer.write(make_error(request["id"], -32602, "bad tool").dump() + "\n");
  auto result = f.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, McpErrorKind::Remote);
  EXPECT_EQ(result.error().text, "MCP error -32602: bad tool");

  peer.write(R"({"jsonrpc":"2.0","id":"p1","method":"ping"})" "\n");
  // A ping from the server is answered with an empty result under the server's own string id.
  EXPECT_EQ(peer.read_line(), R"({"jsonrpc":"2.0","id":"p1","result":{}})");
  peer.write(R"({"jsonrpc":"2.0","id":9,"method":"sampling/createMessage","params":{}})" "\n");
  // An unsupported server method gets Method not found under its own id.
  EXPECT_EQ(peer.read_line(), R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found"}})");
}

TEST_F(McpSessionTest, AbandonedRequestsAreCancelledAndLateAnswersDropped) {
  // A deadline.
  auto f = asio::co_spawn(rt::io(), session->request("tools/call", Json(), std::chrono::steady_clock::now() + 200ms),
                          asio::use_future);
  Json first = next_request();
  auto timed_out = f.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, McpErrorKind::TimedOut);
  // After the timeout the session sends `notifications/cancelled` naming the request's id. The
  // notification has no id of its own.
  Json cancelled = next_request();
  EXPECT_EQ(cancelled["method"], "notifications/cancelled");
  EXPECT_EQ(cancelled["params"]["requestId"], first["id"]);
  EXPECT_FALSE(cancelled.contains("id"));

  // An aborted task: the request loses a race against a timer.
  auto aborted = asio::co_spawn(rt::io(), race_against_timer(session), asio::use_future);
  Json second = next_request();
  // 1 is the timer's index, so the request lost the race and its task was aborted, which also
  // sends a cancellation.
  EXPECT_EQ(aborted.get(), 1);
  Json cancelled2 = next_request();
  EXPECT_EQ(cancelled2["method"], "notifications/cancelled");
  EXPECT_EQ(cancelled2["params"]["requestId"], second["id"]);
  EXPECT_EQ(session->pending_count(), 0u);

  // Late answers to both go nowhere; the session still serves the next request.
  peer.write(make_result(first["id"], Json::object()).dump() + "\n");
  peer.write(make_result(second["id"], Json::object()).dump() + "\n");
  auto next = asio::co_spawn(rt::io(), session->request("ping", Json()), asio::use_future);
  Json third = next_request();
  peer.write(make_result(third["id"], Json{{"ok", true}}).dump() + "\n");
  auto answer = next.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
}

TEST_F(McpSessionTest, HandshakeChecksTheProtocolVersion) {
  struct Case {
    const char* version;
    std::optional<std::string> error;
  };
  // The first two versions are accepted. The third is refused with a message naming it.
  const Case cases[] = {
      {"2025-11-25", std::nullopt},
      {"2024-11-05", std::nullopt},
      {"2099-01-01", "unsupported protocol version: 2099-01-01"},
  };
  for (const auto& c : cases) {
    PeerEnd p;
    auto s = McpSession::start(p.transport());
    auto f = asio::co_spawn(rt::io(), initialize_session(s), asio::use_future);
    auto line = p.read_line();
    ASSERT_TRUE(line);
    Json init = Json::parse(*line);
    EXPECT_EQ(init["method"], "initialize");
    // In every case the client offers the same version and empty capabilities, whatever the server
    // answers.
    EXPECT_EQ(init["params"]["protocolVersion"], "2025-11-25");
    EXPECT_EQ(init["params"]["capabilities"], Json::object());
    EXPECT_EQ(init["params"]["clientInfo"]["name"], "dorv-desktop");
    p.write(make_result(init["id"], Json{{"protocolVersion", c.version}, {"capabilities", Json::object()}}).dump() +
            "\n");
    auto result = f.get();
    EXPECT_EQ(result.has_value(), !c.error) << c.version;
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error);
    } else {
      // Only after an accepted answer does the client send `notifications/initialized`.
      EXPECT_EQ(Json::parse(*p.read_line())["method"], "notifications/initialized");
    }
  }
}

TEST_F(McpSessionTest, HandshakeTimesOut) {
  // The peer never answers `initialize`, so the 1 s limit runs out and the error text names it.
  auto result = rt::block_on(initialize_session(session, 1s));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "initialize timed out after 1s");
}

}  // namespace
}  // namespace dorv::edge::mcp
