// The connection task and the link commands against the service stand-in
// (tests/peers/link_service.py, Debian's python3-websockets) on 127.0.0.1, with short times.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <thread>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/manual_clock.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/link_slot.hpp"
#include "link_test_helpers.hpp"

namespace dorv::edge::ws {
namespace {

using namespace std::chrono_literals;
using testing::context_with;
using testing::fast_timings;
using testing::kEventLimit;
using testing::LogCapture;
using testing::RecordingHost;
using testing::RouterLog;
using testing::ServicePeer;
using testing::TestCertificates;
using Words = std::vector<std::string>;

constexpr const char* kToken = "tok.en-123_ABC";

ServicePeer::Options script(Json entries) {
  ServicePeer::Options options;
  options.script = std::move(entries);
  return options;
}

bool is_ping(const Json& frame_event) { return frame_event.value("text", "") == kPingFrame; }

// The text frames the peer received on connection `conn`, heartbeat pings left out.
std::vector<std::string> texts_seen(const ServicePeer& peer, int conn = 0) {
  std::vector<std::string> out;
  for (const auto& e : peer.events("frame")) {
    if (e["conn"] == conn && e.contains("text") && !is_ping(e)) {
      out.push_back(e["text"].get<std::string>());
    }
  }
  return out;
}

// The text frames seen once at least `count` have arrived, or all seen when `limit` passes
// first (pings left out, as above).
std::vector<std::string> wait_for_texts(const ServicePeer& peer, std::size_t count,
                                        std::chrono::milliseconds limit = kEventLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto seen = texts_seen(peer);
  while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = texts_seen(peer);
  }
  return seen;
}

// The first `n` words (all of them when fewer).
Words first(const Words& words, std::size_t n) {
  return Words(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min(n, words.size())));
}

std::vector<double> gaps(const std::vector<double>& times) {
  std::vector<double> out;
  for (std::size_t i = 1; i < times.size(); ++i) out.push_back((times[i] - times[i - 1]) * 1000.0);
  return out;
}

// Waits until no connection task holds `host` any more: the test's own references and the
// slot's (it keeps the host of the link last started until the next link command) are
// `holders` in all. A task that has ended can neither attempt nor publish anything more.
bool wait_for_tasks_to_end(const std::shared_ptr<RecordingHost>& host, long holders) {
  return ::dorv::testing::eventually([&] { return host.use_count() == holders; }, kEventLimit);
}

class LinkClient : public ::testing::Test {
 protected:
  // The connection task outlives ws_disconnect by a little: wait until it has ended every
  // router it made, so nothing of this test runs on into the next one.
  void TearDown() override {
    ws_disconnect();
    EXPECT_TRUE(router.wait_for_all_ended());
  }

  LinkOptions options() {
    LinkOptions o;
    o.timings = fast_timings();
    o.router = router.factory();
    return o;
  }

  // For a service that stops reading for a while: the silence, write and connect limits are
  // long, so only what the test is about can end the connection, on a busy machine too.
  LinkOptions patient_options(std::chrono::milliseconds heartbeat) {
    LinkOptions o = options();
    o.timings.heartbeat_period = heartbeat;
    o.timings.silence_limit = 60s;
    o.timings.connect_limit = 30s;
    o.timings.outbox.write_limit = 60s;
    return o;
  }

  // Connects with `o` and returns the established connection's outbox (the router, and with it
  // the outbox, comes just after "open"); nothing when the link did not open.
  std::optional<OutboxSender> connect_for_outbox(const ServicePeer& peer, const LinkOptions& o) {
    ws_connect(context_with(host), peer.url(), kToken, o);
    if (!host->wait_for_run({"connecting", "open"})) return std::nullopt;
    return router.wait_for_outbox();
  }

  std::uint64_t connect(const std::string& url, std::string token = kToken) {
    return ws_connect(context_with(host), url, std::move(token), options());
  }

  // For a link that must stay up while the test looks at it: the heartbeat's silence rule, the
  // only short limit that could end it, is far away, on a busy machine too.
  LinkOptions steady_options() { return patient_options(5s); }

  // Options whose pauses, heartbeat and outbox run on `clock`, which moves only when the test
  // moves it.
  LinkOptions manual_clock_options() {
    LinkOptions o = options();
    o.timings.clock = clock;
    o.timings.connect_limit = 60s;  // on the system's clock: an attempt ends by its answer
    return o;
  }

  // Waits until the task sleeps until exactly `wait` from the clock's present (a pause between
  // attempts, or the heartbeat's next tick), or until the host heard `until_word`.
  bool wait_for_sleep(std::chrono::milliseconds wait, std::string_view until_word = {}) {
    const auto due = clock->now() + wait;
    return ::dorv::testing::eventually([&] {
      if (clock->has_sleeper_due(due)) return true;
      const auto words = host->words();
      return !until_word.empty() && std::find(words.begin(), words.end(), until_word) != words.end();
    }, kEventLimit);
  }

  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<::dorv::testing::ManualClock> clock = std::make_shared<::dorv::testing::ManualClock>();
  RouterLog router;
  LogCapture log{"dorv_edge_core::ws::client"};
};

TEST_F(LinkClient, UpgradeCarriesExactlyTheSixHeadersAndPingsAtOnce) {
  ServicePeer peer({});
  ws_connect(context_with(host), peer.url(), kToken, steady_options());
  ASSERT_TRUE(host->wait_for_run({"connecting", "open"}));
  auto upgrade = peer.wait_for("upgrade", 1).at(0);
  EXPECT_EQ(upgrade["path"], "/ws?client_type=desktop&device_id=dev-1");
  Words names;
  for (const auto& h : upgrade["headers"]) names.push_back(h[0].get<std::string>());
  EXPECT_EQ(names, (Words{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key",
                          "Sec-WebSocket-Protocol"}));
  const auto& h = upgrade["headers"];
  EXPECT_EQ(h[0][1], "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(h[1][1], "Upgrade");
  EXPECT_EQ(h[2][1], "websocket");
  EXPECT_EQ(h[3][1], "13");
  EXPECT_EQ(h[4][1].get<std::string>().size(), 24u);  // 16 random bytes in Base64
  EXPECT_EQ(h[5][1], std::string("dorv-token, ") + kToken);

  auto frames = peer.wait_for("frame", 1);
  EXPECT_EQ(frames.at(0)["text"], R"({"action":"ping"})");
  EXPECT_EQ(host->words(), (Words{"connecting", "open"}));
}

TEST_F(LinkClient, TheServiceMustEchoAnOfferedSubprotocol) {
  struct Row {
    const char* echo;
    bool opens;
  };
  for (Row row : {Row{"dorv-token", true}, Row{"token", true}, Row{"none", false}, Row{"other", false}}) {
    SCOPED_TRACE(row.echo);
    host = std::make_shared<RecordingHost>();
    ServicePeer peer(script(Json::array({{{"echo", row.echo}}})));
    connect(peer.url());
    if (row.opens) {
      EXPECT_TRUE(host->wait_for_run({"connecting", "open"}));
    } else {
      ASSERT_TRUE(host->wait_for_count(4));
      EXPECT_EQ(first(host->words(), 4),
                (Words{"connecting", "closed", "connecting", "closed"}));
      EXPECT_TRUE(log.contains("dorv ws: connect failed: handshake: the service did not answer with an "
                               "offered subprotocol"));
    }
    ws_disconnect();
  }
}

TEST_F(LinkClient, RefusedTokenEndsTheTask) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    host = std::make_shared<RecordingHost>();
    ServicePeer peer(script(Json::array({{{"status", status}}})));
    connect(peer.url());
    ASSERT_TRUE(host->wait_for_run({"connecting", "unauthorized"}));
    // The task has ended (the slot keeps the host): no further attempt can come.
    ASSERT_TRUE(wait_for_tasks_to_end(host, 2)) << "the task goes on after the refusal";
    // The peer's report of the one upgrade may come after the task's end.
    EXPECT_EQ(peer.wait_for("upgrade", 1).size(), 1u);
    EXPECT_EQ(host->words(), (Words{"connecting", "unauthorized"}));
    EXPECT_TRUE(log.contains("dorv ws: auth rejected (401/403) \u2014 the token is no longer accepted"));
    // The slot keeps its host and generation until the next link command; no outbox.
    EXPECT_FALSE(send_on_current_link(Json::object()));
  }
}

TEST_F(LinkClient, OtherRefusalsRetry) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    host = std::make_shared<RecordingHost>();
    ServicePeer peer(script(Json::array({{{"status", status}}})));
    connect(peer.url());
    ASSERT_EQ(peer.wait_for("upgrade", 3).size(), 3u);
    ASSERT_TRUE(host->wait_for_count(4));
    for (const auto& word : host->words()) EXPECT_NE(word, "unauthorized");
    EXPECT_TRUE(log.contains(fmt::format("dorv ws: connect failed: HTTP error: {}", status)));
    ws_disconnect();
  }
}

// The pauses run on a clock that moves only when the test moves it: after each failed attempt
// the task sleeps exactly the pause the rule gives, and attempts again only once it has passed.
TEST_F(LinkClient, PausesDoubleUpToTheCeiling) {
  ServicePeer peer(script(Json::array({{{"status", 500}}})));
  ws_connect(context_with(host), peer.url(), kToken, manual_clock_options());
  const std::chrono::milliseconds expected[] = {50ms, 100ms, 200ms, 400ms, 400ms, 400ms};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(wait_for_sleep(expected[i])) << "no pause of " << expected[i].count() << " ms";
    EXPECT_EQ(peer.wait_for("upgrade", i + 1).size(), i + 1);
    EXPECT_EQ(host->words().size(), 2 * (i + 1)) << "attempted again during the pause";
    // Short of the pause nothing happens; at its end the next attempt starts.
    EXPECT_EQ(clock->advance(expected[i] - 1ms), 0u);
    EXPECT_EQ(clock->advance(1ms), 1u);
  }
  ASSERT_EQ(peer.wait_for("upgrade", std::size(expected) + 1).size(), std::size(expected) + 1);
}

TEST_F(LinkClient, PolicyCloseKeepsThePauseGrowing) {
  ServicePeer peer(script(Json::array({{{"close", 1008}, {"close_after_ms", 10}}})));
  connect(peer.url());
  ASSERT_EQ(peer.wait_for("upgrade", 5).size(), 5u);
  auto g = gaps(peer.upgrade_times());
  const double expected[] = {50, 100, 200, 400};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_GE(g[i], expected[i] * 0.9) << i;
  auto words = host->words();
  ASSERT_GE(words.size(), 6u);
  EXPECT_EQ(Words(words.begin(), words.begin() + 6), (Words{"connecting", "open", "closed", "connecting", "open", "closed"}));
  EXPECT_TRUE(log.contains("dorv ws: closed 1008 (policy)"));
}

TEST_F(LinkClient, NormalCloseResetsThePause) {
  // 1000 and a close frame without a code both count as a normal end.
  ServicePeer peer(script(Json::array({{{"close", 1000}}, {{"close", nullptr}}, {{"close", 1000}}, {{"pong", true}}})));
  connect(peer.url());
  ASSERT_EQ(peer.wait_for("upgrade", 4).size(), 4u);
  ASSERT_TRUE(host->wait_for_count(11));
  EXPECT_EQ(host->words(), (Words{"connecting", "open", "closed", "connecting", "open", "closed", "connecting",
                                  "open", "closed", "connecting", "open"}));
  EXPECT_FALSE(log.contains("1008"));
}

TEST_F(LinkClient, NotProvisionedHoldsUnavailableUntilTheServiceSpeaks) {
  // No pongs: the only frame the service sends is the hello on the third connection.
  ServicePeer peer(script(Json::array({{{"close", 4404}, {"pong", false}},
                                       {{"close", 4404}, {"pong", false}},
                                       {{"pong", false}, {"send_after_ms", 100},
                                        {"send", Json::array({Json{{"type", "hello"}}})}}})));
  connect(peer.url());
  ASSERT_TRUE(host->wait_for_run({"unavailable", "open"}));
  auto words = host->words();
  EXPECT_EQ(Words(words.begin(), words.begin() + 4), (Words{"connecting", "open", "unavailable", "open"}));
  auto g = gaps(peer.upgrade_times());
  ASSERT_GE(g.size(), 2u);
  EXPECT_GE(g[0], 400 * 0.9);
  EXPECT_GE(g[1], 400 * 0.9);
  EXPECT_TRUE(log.contains("dorv ws: closed 4404 (not provisioned)"));
}

// A task that was superseded while its connection was up ends without a word or a log line
// about how the connection closed: the close-kind lines belong to the current link only.
TEST_F(LinkClient, ASupersededTaskLogsNothingAboutItsClose) {
  struct Row {
    int code;
    std::string_view line;
  };
  for (Row row : {Row{1008, kLogPolicyClose}, Row{4404, kLogNotProvisioned}}) {
    SCOPED_TRACE(row.code);
    host = std::make_shared<RecordingHost>();
    ServicePeer peer(script(Json::array({{{"close", row.code}, {"close_after_ms", 300}}})));
    connect(peer.url());
    ASSERT_TRUE(host->wait_for_run({"connecting", "open"}));
    // Supersede without waking the task (a `ws_connect` would also stop it), so the service's
    // close is what ends the connection.
    link_slot_lock()->generation += 1;
    ASSERT_EQ(peer.wait_for("closed", 1).size(), 1u);
    // Once the task has ended it has logged all it ever will.
    ASSERT_TRUE(wait_for_tasks_to_end(host, 2)) << "the superseded task goes on";
    EXPECT_FALSE(log.contains(row.line)) << "logged by a superseded task";
    EXPECT_EQ(host->words(), (Words{"connecting", "open"}));
    EXPECT_EQ(peer.events("upgrade").size(), 1u);
    ws_disconnect();
  }
}

// The heartbeat runs on a clock that moves only when the test moves it: each tick comes one
// period after the last and pings; the service's pongs (the router sees each one) keep the
// silence short, so the link lasts well past the silence limit.
TEST_F(LinkClient, HeartbeatPingsEveryPeriodAndKeepsAnAnsweringLink) {
  ServicePeer peer({});
  const LinkOptions o = manual_clock_options();
  const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(o.timings.heartbeat_period);
  constexpr std::size_t kTicks = 8;
  ASSERT_GT(period * (kTicks - 1), o.timings.silence_limit);
  ws_connect(context_with(host), peer.url(), kToken, o);
  for (std::size_t tick = 1; tick <= kTicks; ++tick) {
    SCOPED_TRACE(tick);
    // The tick pinged; its pong arrived; the next tick is a period away.
    auto frames = peer.wait_for("frame", tick);
    ASSERT_EQ(frames.size(), tick) << "a ping came without its tick";
    EXPECT_EQ(frames.back()["text"], kPingFrame);
    ASSERT_TRUE(router.wait_for_texts(tick)) << "no pong";
    ASSERT_TRUE(wait_for_sleep(period, "closed")) << "the heartbeat does not wait for its next tick";
    ASSERT_EQ(host->words(), (Words{"connecting", "open"})) << "the link was given up";
    if (tick < kTicks) EXPECT_GE(clock->advance(period), 1u);
  }
  EXPECT_EQ(peer.events("upgrade").size(), 1u);
  EXPECT_FALSE(log.contains("heartbeat timeout"));
}

TEST_F(LinkClient, ASilentServiceIsCycled) {
  ServicePeer peer(script(Json::array({{{"pong", false}}})));
  connect(peer.url());
  ASSERT_EQ(peer.wait_for("upgrade", 2).size(), 2u);
  EXPECT_TRUE(log.contains("dorv ws: heartbeat timeout; cycling socket"));
  auto opened = peer.events("open");
  auto closed = peer.events("closed");
  ASSERT_GE(closed.size(), 1u);
  EXPECT_GE((closed[0]["t"].get<double>() - opened[0]["t"].get<double>()) * 1000, 300 * 0.9);
  EXPECT_EQ(first(host->words(), 3), (Words{"connecting", "open", "closed"}));
}

TEST_F(LinkClient, DisconnectEndsTheLinkAndReportsClosed) {
  ServicePeer peer({});
  connect(peer.url());
  ASSERT_TRUE(host->wait_for_run({"connecting", "open"}));
  ws_disconnect();
  EXPECT_EQ(host->words(), (Words{"connecting", "open", "closed"}));
  EXPECT_EQ(peer.wait_for("closed", 1).size(), 1u);
  // The slot let go of the host: the test alone holds it once the task has ended.
  ASSERT_TRUE(wait_for_tasks_to_end(host, 1)) << "the task goes on after the disconnect";
  EXPECT_EQ(peer.events("upgrade").size(), 1u);
  EXPECT_EQ(host->words().size(), 3u);
  EXPECT_FALSE(send_on_current_link(Json::object()));
  {
    auto slot = link_slot_lock();
    EXPECT_EQ(slot->host, nullptr);
    EXPECT_EQ(slot->stop, nullptr);
  }
  // A second disconnect reports nothing: there is no host any more.
  ws_disconnect();
  EXPECT_EQ(host->words().size(), 3u);
}

// The pause runs on a clock that stands still: only the disconnect can end the task.
TEST_F(LinkClient, DisconnectDuringAPauseEndsTheTaskAtOnce) {
  ServicePeer peer(script(Json::array({{{"status", 500}}})));
  auto o = manual_clock_options();
  o.timings.backoff_initial = 5s;
  ws_connect(context_with(host), peer.url(), kToken, o);
  ASSERT_TRUE(host->wait_for_run({"connecting", "closed"}));
  ASSERT_TRUE(wait_for_sleep(5s)) << "the task does not pause";
  ws_disconnect();  // "closed" again: reported directly, even though it was the last word
  EXPECT_EQ(host->words(), (Words{"connecting", "closed", "closed"}));
  ASSERT_TRUE(wait_for_tasks_to_end(host, 1)) << "the task still waits out its pause";
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_EQ(peer.wait_for("upgrade", 1).size(), 1u);
}

TEST_F(LinkClient, ASecondConnectSupersedesTheFirst) {
  ServicePeer first({});
  ServicePeer second({});
  auto host_a = host;
  auto gen_a = ws_connect(context_with(host_a), first.url(), kToken, steady_options());
  ASSERT_TRUE(host_a->wait_for_run({"connecting", "open"}));
  auto host_b = std::make_shared<RecordingHost>();
  auto gen_b = ws_connect(context_with(host_b), second.url(), kToken, steady_options());
  EXPECT_EQ(gen_b, gen_a + 1);
  ASSERT_TRUE(host_b->wait_for_run({"connecting", "open"}));
  EXPECT_EQ(first.wait_for("closed", 1).size(), 1u);
  // The first task has ended (the fixture and `host_a` hold its host, the slot holds the
  // second's): it can publish nothing more.
  ASSERT_TRUE(wait_for_tasks_to_end(host_a, 2)) << "the superseded task goes on";
  EXPECT_EQ(host_a->words(), (Words{"connecting", "open"}));  // nothing after the successor came
  EXPECT_EQ(first.events("upgrade").size(), 1u);
  EXPECT_EQ(host_b->words(), (Words{"connecting", "open"}));
}

TEST_F(LinkClient, ASecondConnectSupersedesAFailingFirst) {
  ServicePeer failing(script(Json::array({{{"status", 500}}})));
  ServicePeer good({});
  connect(failing.url());
  ASSERT_TRUE(host->wait_for_count(2));
  auto host_b = std::make_shared<RecordingHost>();
  ws_connect(context_with(host_b), good.url(), kToken, options());
  ASSERT_TRUE(host_b->wait_for_run({"connecting", "open"}));
  // The first task ends (only the fixture holds its host then: the slot holds the second's), so
  // it tries nothing more; an attempt it had already sent may still reach the failing peer.
  ASSERT_TRUE(wait_for_tasks_to_end(host, 1)) << "the superseded task goes on";
  const auto words_a = host->words();
  ASSERT_GE(words_a.size(), 2u);
  EXPECT_EQ(first(words_a, 2), (Words{"connecting", "closed"}));
}

TEST_F(LinkClient, ATokenWithALineBreakNeverLeavesTheMachine) {
  ServicePeer peer({});
  connect(peer.url(), "tok\r\nX-Injected: yes");
  ASSERT_TRUE(host->wait_for_count(4));
  EXPECT_EQ(first(host->words(), 4),
            (Words{"connecting", "closed", "connecting", "closed"}));
  EXPECT_TRUE(log.contains("dorv ws: connect failed: bad token header: failed to parse header value"));
  EXPECT_TRUE(peer.events("upgrade").empty());
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("X-Injected"), std::string::npos) << line;
}

TEST_F(LinkClient, UnusableUrlsFailEveryAttempt) {
  struct Row {
    const char* url;
    const char* error;
  };
  for (Row row : {Row{"ws://example.invalid/ws", "refusing plain ws to example.invalid"},
                  Row{"ws://10.1.2.3:9/ws", "refusing plain ws to 10.1.2.3"},
                  Row{"ws//127.0.0.1/ws", "bad ws url: invalid format"},
                  Row{"ws:///ws", "bad ws url: URL has no host"},
                  Row{"http://127.0.0.1:9/ws", "unsupported URL scheme \"http\""},
                  Row{"ws://127.0.0.1:9/ws?a=b c", "bad ws url: invalid uri character"}}) {
    SCOPED_TRACE(row.url);
    host = std::make_shared<RecordingHost>();
    connect(row.url);
    ASSERT_TRUE(host->wait_for_count(4));
    EXPECT_EQ(first(host->words(), 4),
              (Words{"connecting", "closed", "connecting", "closed"}));
    EXPECT_TRUE(log.wait_for(row.error));
    ws_disconnect();
  }
}

TEST_F(LinkClient, AStalledUpgradeCountsAsAFailedAttempt) {
  // Accepted by the kernel, never answered.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto o = options();
  o.timings.connect_limit = 300ms;
  ws_connect(context_with(host), fmt::format("ws://127.0.0.1:{}/ws", acceptor.local_endpoint().port()), kToken, o);
  ASSERT_TRUE(host->wait_for_run({"connecting", "closed"}));
  EXPECT_TRUE(log.wait_for("dorv ws: connect failed: connection attempt timed out"));
}

TEST_F(LinkClient, SecureLinkVerifiesTheServiceCertificate) {
  TestCertificates certs;
  ServicePeer::Options peer_options;
  peer_options.cert_file = certs.cert_file;
  peer_options.key_file = certs.key_file;
  ServicePeer peer(peer_options);
  struct Row {
    std::string host;
    bool trusted;
    bool opens;
  };
  for (const Row& row : {Row{"127.0.0.1", true, true}, Row{"localhost", true, true}, Row{"127.0.0.1", false, false}}) {
    SCOPED_TRACE(row.host + (row.trusted ? " trusted" : " system roots"));
    host = std::make_shared<RecordingHost>();
    auto o = options();
    if (row.trusted) o.ca_file = certs.ca_file;
    ws_connect(context_with(host), peer.url("wss", row.host), kToken, o);
    if (row.opens) {
      EXPECT_TRUE(host->wait_for_run({"connecting", "open"}));
    } else {
      ASSERT_TRUE(host->wait_for_run({"connecting", "closed"}));
      EXPECT_TRUE(log.wait_for("dorv ws: connect failed: tls:"));
    }
    ws_disconnect();
  }
}

TEST_F(LinkClient, SecureLinkChecksTheHostName) {
  TestCertificates certs("DNS:service.example");
  ServicePeer::Options peer_options;
  peer_options.cert_file = certs.cert_file;
  peer_options.key_file = certs.key_file;
  ServicePeer peer(peer_options);
  auto o = options();
  o.ca_file = certs.ca_file;
  ws_connect(context_with(host), peer.url("wss"), kToken, o);
  ASSERT_TRUE(host->wait_for_run({"connecting", "closed"}));
  EXPECT_TRUE(log.wait_for("dorv ws: connect failed: tls:"));
  EXPECT_TRUE(peer.events("upgrade").empty());
}

TEST_F(LinkClient, FramesReachTheServiceInOrderOnlyWhileEstablished) {
  ServicePeer peer(script(Json::array({{{"pong", true}}})));
  EXPECT_FALSE(send_on_current_link(Json{{"action", "early"}}));
  ws_connect(context_with(host), peer.url(), kToken, steady_options());
  ASSERT_TRUE(host->wait_for_run({"connecting", "open"}));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(send_on_current_link(Json{{"action", "n"}, {"i", i}}));
  ws_notify_tools_changed();
  auto seen = wait_for_texts(peer, 6);
  ASSERT_EQ(seen.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[i], fmt::format(R"({{"action":"n","i":{}}})", i));
  EXPECT_EQ(seen[5], R"({"action":"tools_changed"})");
}

TEST_F(LinkClient, AnOverflowEndsTheConnectionWithoutAGap) {
  ServicePeer peer({});
  // The service stand-in must read up to 16 MiB before the close frame: give the writer the
  // product's write and close limits so a busy machine does not turn the close into a drop.
  // The heartbeat keeps its short period elsewhere; here a busy machine could let 300 ms pass
  // without a pong while the stand-in reads, and the heartbeat would then cycle the socket
  // (1006) before the writer's close frame (1005).
  LinkOptions o = options();
  o.timings.outbox.write_limit = 30s;
  o.timings.outbox.close_limit = 3s;
  o.timings.heartbeat_period = 2s;
  o.timings.silence_limit = 30s;
  ws_connect(context_with(host), peer.url(), kToken, o);
  ASSERT_TRUE(host->wait_for_run({"connecting", "open"}));
  const std::string pad(100 * 1024, 'p');
  int sent = 0;
  while (send_on_current_link(Json{{"i", sent}, {"pad", pad}})) ++sent;
  ASSERT_GT(sent, 0);
  // The stand-in reads and records up to 16 MiB first: generous waits for a busy machine.
  auto closed = peer.wait_for("closed", 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["code"], 1005);  // the client's close frame carries no code
  std::vector<int> received;
  for (const auto& text : texts_seen(peer)) received.push_back(Json::parse(text)["i"].get<int>());
  for (std::size_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], static_cast<int>(i));
  EXPECT_LE(static_cast<int>(received.size()), sent);
  // The link comes back with a fresh outbox.
  ASSERT_EQ(peer.wait_for("upgrade", 2).size(), 2u);
  ASSERT_TRUE(host->wait_for_run({"closed", "connecting", "open"}));
  EXPECT_TRUE(send_on_current_link(Json{{"after", true}}));
}

// Frames are framed and masked by the link itself on the write path: frames queued while the
// writer is busy reach the service byte-exact and in order, every payload length form
// included, in far fewer socket writes than frames.
//
// The writer is held inside each socket write (the write seam runs on the connection's strand)
// until the senders have filled the outbox (or wait for room) or queued everything: so every
// write finds a full queue behind it, however the threads happen to be scheduled on a busy machine.
TEST_F(LinkClient, QueuedFramesLeaveTogetherByteExactInFewWrites) {
  ServicePeer peer({});
  struct Gate {
    std::atomic<int> writes{0};
    std::atomic<bool> armed{false};
    std::atomic<bool> all_queued{false};
    std::optional<OutboxSender> outbox;  // set before `armed`
  };
  auto gate = std::make_shared<Gate>();
  LinkOptions o = options();
  o.observe_socket_write = [gate] {
    ++gate->writes;
    if (!gate->armed.load()) return;
    const auto give_up = std::chrono::steady_clock::now() + kEventLimit;
    while (!gate->all_queued.load() && gate->outbox->waiting_senders() == 0 &&
           gate->outbox->queued_frames() < kOutboxCapacity && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
  };
  // Only the frames' arrival is under test: a stand-in slowed down by a busy machine must not
  // trip the short limits (senders' wait, silence, write limit) and end the connection.
  o.timings.outbox.blocking_send_wait = 60s;
  o.timings.outbox.write_limit = 60s;
  o.timings.heartbeat_period = 30s;
  o.timings.silence_limit = 60s;
  std::optional<OutboxSender> outbox = connect_for_outbox(peer, o);
  ASSERT_TRUE(outbox);
  gate->outbox = outbox;
  // The heartbeat's first ping goes out at once; once it is out, the writes counted below are
  // the frames' alone. Its next tick comes long after this test.
  // Nothing else is sent before it, so it is the first frame.
  const auto first = peer.wait_for("frame", 1);
  ASSERT_FALSE(first.empty()) << "no heartbeat ping";
  ASSERT_TRUE(is_ping(first[0])) << first[0].dump();

  // Lengths around each of the three length forms, then 1,000 small frames.
  std::vector<std::string> sent;
  for (std::size_t size : std::initializer_list<std::size_t>{0, 1, 125, 126, 127, 65535, 65536, 70000}) {
    sent.push_back(std::string(size, 'L'));
  }
  for (int i = 0; i < 1000; ++i) {
    sent.push_back(fmt::format(R"({{"action":"n","i":{},"u":"{}","e":"\u00e9 \"q\"","pad":"{}"}})", i,
                               "\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80", std::string(static_cast<std::size_t>(i % 97), 'x')));
  }
  const int writes_before = gate->writes.load();
  gate->armed.store(true);
  for (const auto& text : sent) outbox_send_blocking(*outbox, text);
  gate->all_queued.store(true);

  ASSERT_GE(peer.wait_for("frame", sent.size()).size(), sent.size())
      << gate->writes.load() << " writes, " << outbox->queued_frames() << " queued, words " << ::testing::PrintToString(host->words());
  auto seen = wait_for_texts(peer, sent.size());
  ASSERT_EQ(seen.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(seen[i], sent[i]) << "frame " << i;
  const int used = gate->writes.load() - writes_before;
  EXPECT_LT(used, static_cast<int>(sent.size()) / 10) << used << " socket writes";
  EXPECT_GT(used, 0);
}

// Heartbeat ticks while a burst holds the outbox full: the ping finds no room and is skipped;
// forced in, it would overflow the outbox and end the connection with the burst's frames. The
// service stops reading until the test has seen a sender wait for room (the kernel's buffers and
// the queue's half for waiting senders are full) and ticks have passed; the sender sends until
// then, however much the kernel's buffers take on this machine. The heartbeat and the outbox run
// on a clock that moves only when the test moves it: each tick is one the test has seen come.
TEST_F(LinkClient, AHeartbeatTickDuringAFullOutboxKeepsTheConnectionAndItsFrames) {
  ServicePeer peer(script(Json::array({{{"receive_buffer", 64 * 1024}}})));
  constexpr auto kPeriod = 20ms;
  LinkOptions o = patient_options(kPeriod);
  o.timings.outbox.blocking_send_wait = 60s;
  o.timings.clock = clock;
  std::optional<OutboxSender> outbox = connect_for_outbox(peer, o);
  ASSERT_TRUE(outbox);
  peer.send("!pause_reading");
  ASSERT_EQ(peer.wait_for("reading_paused", 1).size(), 1u);

  std::atomic<bool> full_long_enough{false};
  std::vector<std::string> sent;  // the sender's own until it is joined
  std::thread sender([&] {
    // At most 64 MiB, far more than the kernel's buffers and the queue's half take.
    for (int i = 0; i < 1000 && !full_long_enough.load(); ++i) {
      sent.push_back(fmt::format(R"({{"i":{},"pad":"{}"}})", i, std::string(64 * 1024, 'p')));
      outbox_send_blocking(*outbox, sent.back());
    }
  });
  // Whatever happens below, the sender is let go and joined.
  std::optional<::dorv::testing::OnExit> release(std::in_place, [&] {
    full_long_enough = true;
    peer.send("!resume_reading");
    sender.join();
  });
  const auto give_up = std::chrono::steady_clock::now() + kEventLimit;
  while (outbox->waiting_senders() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  const bool queue_filled = outbox->waiting_senders() > 0;
  // Several ticks meet the full outbox: each comes while a sender waits for room (the stalled
  // service makes none; a sender between two frames waits again at its next one) and is seen to
  // have run (the heartbeat sleeps until the next one).
  int full_ticks = 0;
  bool parked = queue_filled && wait_for_sleep(kPeriod, "closed");
  for (int tick = 0; parked && tick < 5; ++tick) {
    if (!::dorv::testing::eventually([&] { return outbox->waiting_senders() > 0; }, kEventLimit)) break;
    if (clock->advance(kPeriod) == 0) break;
    parked = wait_for_sleep(kPeriod, "closed");
    if (parked) ++full_ticks;
  }
  release.reset();
  ASSERT_TRUE(queue_filled) << "no sender waited for room while reading stalled";
  EXPECT_EQ(full_ticks, 5) << "the ticks did not all meet a full outbox";

  auto seen = wait_for_texts(peer, sent.size());
  EXPECT_FALSE(outbox->overflowed());
  EXPECT_TRUE(seen == sent) << seen.size() << " of " << sent.size() << " frames arrived";
  EXPECT_EQ(peer.events("upgrade").size(), 1u);
  EXPECT_EQ(host->words(), (Words{"connecting", "open"}));
}

// Frames written at once by the threads that send them (the writer asleep, nothing queued)
// share the socket with the link thread's own writes (heartbeat pings every few ms) and the
// writer's batches. Eight threads send at once while the service stops reading for a while,
// so that the kernel takes writes in part: every frame arrives byte-exact, each sender's in
// the order it sent them, and the pings between them are whole.
TEST_F(LinkClient, ConcurrentSendersKeepEveryFrameWholeAndInOrder) {
  ServicePeer peer(script(Json::array({{{"stall_reading", {{"after_ms", 100}, {"for_ms", 150}}}}})));
  // Pings every 10 ms: few enough to fit the queue while reading stalls.
  std::optional<OutboxSender> outbox = connect_for_outbox(peer, patient_options(10ms));
  ASSERT_TRUE(outbox);

  constexpr int kSenders = 8;
  constexpr int kFrames = 150;
  // Sizes across the three length forms; every tenth frame large enough to fill buffers.
  auto frame_text = [](int sender, int i) {
    const std::size_t pad = i % 10 == 9 ? 40000 + static_cast<std::size_t>(sender) * 3001
                                        : static_cast<std::size_t>((i * 131 + sender * 17) % 400);
    return fmt::format(R"({{"s":{},"i":{},"pad":"{}"}})", sender, i, std::string(pad, static_cast<char>('a' + sender)));
  };
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&, sender] {
      for (int i = 0; i < kFrames; ++i) {
        // Like a running turn: offered again later when the queue has no room now.
        std::string text = frame_text(sender, i);
        OfferOutcome offered;
        while ((offered = outbox_offer(*outbox, text)) == OfferOutcome::NoRoom) std::this_thread::sleep_for(200us);
        if (offered == OfferOutcome::Refused) ++refused;
      }
    });
  }
  for (auto& thread : senders) thread.join();
  ASSERT_EQ(refused.load(), 0);
  EXPECT_EQ(peer.wait_for("reading_resumed", 1).size(), 1u);

  const std::size_t total = static_cast<std::size_t>(kSenders) * kFrames;
  const std::vector<std::string> seen = wait_for_texts(peer, total);
  ASSERT_EQ(seen.size(), total);
  std::vector<int> next(kSenders, 0);
  for (const auto& text : seen) {
    Json frame = Json::parse(text);
    const int sender = frame["s"].get<int>();
    ASSERT_TRUE(sender >= 0 && sender < kSenders) << text.substr(0, 80);
    ASSERT_EQ(text, frame_text(sender, next[sender])) << "sender " << sender;
    ++next[sender];
  }
  const auto frames = peer.events("frame");
  const auto pings = std::count_if(frames.begin(), frames.end(), is_ping);
  EXPECT_EQ(frames.size(), total + static_cast<std::size_t>(pings));  // nothing else, nothing torn
  EXPECT_GT(pings, 1);
  EXPECT_TRUE(peer.events("closed").empty());
}

// A frame written at once that the kernel takes only in part: the rest is written before any
// other frame, the writer's and other threads' alike. The service has stopped reading and keeps
// a small receive buffer, so what the kernel holds unread (that and the client's send buffer,
// 4 MiB at most on Linux by default) is less than the first 8 MiB frame, which is cut short.
// Half of the other frames are sent while the rest waits, the other half once the service reads
// again, while the rest is still on its way and the socket has room again now and then.
TEST_F(LinkClient, AShortWriteIsFinishedBeforeTheNextFrame) {
  ServicePeer peer(script(Json::array({{{"receive_buffer", 64 * 1024}}})));
  std::optional<OutboxSender> outbox = connect_for_outbox(peer, patient_options(5s));
  ASSERT_TRUE(outbox);
  peer.send("!pause_reading");
  ASSERT_EQ(peer.wait_for("reading_paused", 1).size(), 1u);

  const std::string large_a(kOutboxMaxFrame, 'A');
  const std::string large_b(kOutboxMaxFrame / 2, 'B');
  ASSERT_TRUE(outbox_try_send(*outbox, large_a));
  ASSERT_TRUE(outbox_try_send(*outbox, large_b));
  auto send_small = [&](int from, int to) {
    std::thread other([&] {
      for (int i = from; i < to; ++i) outbox_try_send(*outbox, fmt::format("other {}", i));
    });
    for (int i = from; i < to; ++i) EXPECT_TRUE(outbox_try_send(*outbox, fmt::format("mine {}", i)));
    other.join();
  };
  send_small(0, 10);
  peer.send("!resume_reading");
  send_small(10, 20);

  const std::vector<std::string> seen = wait_for_texts(peer, 42);
  ASSERT_EQ(seen.size(), 42u);
  EXPECT_TRUE(seen[0] == large_a) << "the first frame arrived torn: " << seen[0].size() << " bytes";
  EXPECT_TRUE(seen[1] == large_b) << "the second frame arrived torn: " << seen[1].size() << " bytes";
  std::vector<std::string> mine, others;
  for (std::size_t i = 2; i < seen.size(); ++i) (seen[i].starts_with("mine") ? mine : others).push_back(seen[i]);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(mine.at(static_cast<std::size_t>(i)), fmt::format("mine {}", i));
    EXPECT_EQ(others.at(static_cast<std::size_t>(i)), fmt::format("other {}", i));
  }
  EXPECT_TRUE(peer.events("closed").empty());
}

// A service that stops reading: the writes fill the kernel's buffers and wait; the write limit
// (shortened here) gives the connection up, and the link reconnects as after any loss.
TEST_F(LinkClient, AServiceThatStopsReadingTripsTheWriteLimit) {
  ServicePeer peer(script(Json::array({{{"stop_reading_after_ms", 0}}, Json::object()})));
  LinkOptions o = options();
  o.timings.heartbeat_period = 5s;  // only the write limit may end this connection
  o.timings.silence_limit = 30s;
  std::optional<OutboxSender> outbox = connect_for_outbox(peer, o);
  ASSERT_TRUE(outbox);
  // 15 MiB: more than the kernel's buffers on both ends take. The frames are made first, so
  // queuing them is quick; on a slow machine the limit may still fire before the last is
  // queued (the outbox then refuses it), which is the behaviour under test as well.
  std::vector<std::string> frames;
  for (int i = 0; i < 15; ++i) frames.push_back(to_compact(Json{{"i", i}, {"pad", std::string(1024 * 1024, 'p')}}));
  std::size_t queued = 0;
  while (queued < frames.size() && outbox_try_send(*outbox, frames[queued])) ++queued;
  ASSERT_GE(queued, 1u);
  ASSERT_TRUE(host->wait_for_run({"open", "closed"})) << "the stalled write was not given up";
  EXPECT_FALSE(log.contains("heartbeat timeout"));
  ASSERT_TRUE(host->wait_for_run({"connecting", "open"}));
  EXPECT_EQ(peer.wait_for("upgrade", 2).size(), 2u);
  EXPECT_LT(texts_seen(peer).size(), frames.size());
}

TEST_F(LinkClient, TextFramesGoToTheRouterInOrder) {
  ServicePeer peer(script(Json::array({{{"pong", false},
                                        {"send", Json::array({"one", "two", Json{{"type", "x"}}})},
                                        {"send_binary", 10},
                                        {"send_after_ms", 20}}})));
  connect(peer.url());
  ASSERT_TRUE(router.wait_for_texts(3));
  EXPECT_EQ(router.texts(), (Words{"one", "two", R"({"type":"x"})"}));
  ws_disconnect();
  EXPECT_TRUE(router.wait_for_all_ended()) << router.routers_ended() << " of " << router.routers_made() << " routers ended";
}

}  // namespace
}  // namespace dorv::edge::ws
