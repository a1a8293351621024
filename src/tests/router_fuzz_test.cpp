// A property test of inbound routing: 100,000 generated frames (random JSON, truncated JSON,
// deep nesting, huge strings, raw bytes, every known type with wrong types in its fields, and
// objects of a million members and arrays of a million elements) go through the real router,
// its default handlers and the desktop host. Nothing may crash or stall; every frame to the
// service must be well-formed JSON with an "action"; every page event must be a
// "dorv://ws-event" carrying exactly the frame that was routed, and only for a frame that the
// router does not serve. Run it under AddressSanitizer by hand for leaks and memory errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "dorv/common/base64.hpp"
#include "dorv/edge/acp/catalog/endpoints.hpp"
#include "dorv/edge/acp/catalog/testing/scoped_catalog_network.hpp"
#include "dorv/edge/ws/link_slot.hpp"
#include "dorv/edge/ws/router.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "ws/link_host.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::app {
namespace {

using namespace std::chrono_literals;
namespace ws = edge::ws;

// The frame types the router serves itself; a page event never carries one of them.
bool served_type(std::string_view type) {
  static const std::string_view served[] = {
      "pong", "init", "mcp", "acp_permission_response", "input_audio_buffer.append",
      "input_audio_buffer.commit", "input_audio_buffer.clear", "transcription_session.update",
      "acp_list", "acp_enable", "acp_update", "acp_edit", "acp_install", "acp_uninstall",
      "acp_catalog", "acp_profile", "acp_turn_ack", "acp_turn_state", "inference_request",
      "acp_session_open", "acp_session_close", "acp_config_get", "acp_config_set",
      "acp_config_options", "acp_request", "acp_cancel", "cookbook_request"};
  return std::find(std::begin(served), std::end(served), type) != std::end(served);
}

// Checks every page event the host emits against the frame being routed (the router forwards
// inline, on the routing thread).
class ValidatingApp final : public shell::AppHandle {
 public:
  const shell::AppContext& context() const override { return context_; }
  void emit(std::string_view event, const Json& payload) override { check(event, payload); }
  void emit_to(std::string_view, std::string_view event, const Json& payload) override { check(event, payload); }
  void send_channel(std::string_view, std::uint64_t, const Json&) override {}
  GtkWindow* gtk_window(std::string_view) const override { return nullptr; }
  WebKitWebView* webview(std::string_view) const override { return nullptr; }
  std::vector<std::string> window_labels() const override { return {}; }
  Status create_window(const shell::WindowConfig&) override { return Err("none"); }
  void close_window(std::string_view) override {}
  void exit(int) override {}
  Result<std::filesystem::path> app_local_data_dir() const override { return Err("none"); }

  std::atomic<std::size_t> events{0};
  std::atomic<std::size_t> malformed{0};
  std::string_view routing;  // the frame being routed
  std::vector<std::string> examples;

 private:
  void check(std::string_view event, const Json& payload) {
    ++events;
    if (auto fault = fault_of(event, payload)) {
      ++malformed;
      if (examples.size() < 5) examples.push_back(*fault + ": " + std::string(routing.substr(0, 200)));
    }
  }

  std::optional<std::string> fault_of(std::string_view event, const Json& payload) const {
    // A served "tools/call" reports its record to the page.
    if (event == "dorv://tool-call") {
      auto status = json_string(payload, "status");
      if (json_string(payload, "tool") && (status == "ok" || status == "error")) return std::nullopt;
      return std::string("a malformed tool record");
    }
    if (event != kWsEventEvent) return "event " + std::string(event);
    if (const Json* type = json_member(payload, "type"); type && type->is_string() &&
                                                          served_type(type->get_ref<const std::string&>())) {
      return std::string("a served type went to the page");
    }
    // Forwarded as received: generated frames are compact text; others are compared with the
    // library's own parse (small ones only: its member insert is quadratic).
    std::string text = to_compact(payload);
    if (text == routing) return std::nullopt;
    if (routing.size() > 100'000) return std::string("not the routed frame");
    Json expected = Json::parse(routing, nullptr, false);
    if (expected.is_discarded() || expected != payload) return std::string("not the routed frame");
    return std::nullopt;
  }
  shell::AppContext context_;
};

// Queued after the fuzzing: the writer writes frames in their order, so once it has written
// this one, it has written every reply queued before it.
constexpr std::string_view kLastFrame = "(the fuzzing's last frame)";

class CheckingSink final : public ws::FrameSink {
 public:
  rt::Task<bool> write_text(std::string_view frame) override {
    if (frame == kLastFrame) {
      last_written = true;
      co_return true;
    }
    ++frames;
    auto value = parse_json(frame);
    if (!value || !value->is_object() || !json_string(*value, "action")) {
      std::lock_guard lock(mutex);
      ++malformed;
      if (examples.size() < 5) examples.emplace_back(frame.substr(0, 200));
    }
    co_return true;
  }
  rt::Task<void> close() override { co_return; }
  void abort() override {}

  std::atomic<std::size_t> frames{0};
  std::atomic<bool> last_written{false};
  std::mutex mutex;
  std::size_t malformed = 0;
  std::vector<std::string> examples;
};

// ---- Frame generation ------------------------------------------------------------------------

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::string next() {
    switch (pick(1000)) {
      case 0 ... 249: return to_compact(known_frame());
      case 250 ... 449: return to_compact(mcp_frame());
      case 450 ... 599: return to_compact(live_frame());
      case 600 ... 749: return to_compact(random_value(5));
      case 750 ... 869: return truncated();
      case 870 ... 929: return deep();
      case 930 ... 969: return raw_bytes();
      case 970: return huge();
      default: return to_compact(permission_frame());
    }
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 0; }

  std::string random_string(std::size_t max_len) {
    static const char* pieces[] = {"a", "Z", "0", "-", "_", " ", "\"", "\\", "/", "\n", "\t", "\x01",
                                   "\xc3\xa9", "\xe2\x80\x94", "\xf0\x9f\x98\x80", "{", "]", "=", "+",
                                   "acp_", "mcp", "type", "request_id", "null"};
    std::string out;
    std::size_t len = pick(max_len + 1);
    while (out.size() < len) out += pieces[pick(std::size(pieces))];
    return out;
  }

  Json random_scalar() {
    switch (pick(10)) {
      case 0: return nullptr;
      case 1: return coin();
      case 2: return static_cast<std::int64_t>(rng_()) >> pick(64);
      case 3: return static_cast<std::uint64_t>(rng_());
      case 4: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
      case 5: return pick(3) == 0 ? 1.5 : (pick(2) ? -0.0 : 1e300);
      default: return random_string(24);
    }
  }

  Json random_value(int depth) {
    if (depth <= 0 || pick(3) == 0) return random_scalar();
    if (coin()) {
      Json array = Json::array();
      for (std::size_t i = 0, n = pick(5); i < n; ++i) array.push_back(random_value(depth - 1));
      return array;
    }
    Json object = Json::object();
    for (std::size_t i = 0, n = pick(5); i < n; ++i) object[random_string(8)] = random_value(depth - 1);
    return object;
  }

  // A value of the expected kind most of the time, of any kind otherwise.
  Json sometimes(Json good) { return pick(4) == 0 ? random_value(3) : std::move(good); }

  std::string known_type() {
    static const char* types[] = {
        "pong", "init", "mcp", "acp_list", "acp_enable", "acp_update", "acp_edit", "acp_install",
        "acp_uninstall", "acp_catalog", "acp_profile", "acp_turn_ack", "acp_turn_state",
        "acp_request", "acp_cancel", "acp_session_open", "acp_session_close", "acp_config_get",
        "acp_config_set", "acp_config_options", "acp_permission_response", "cookbook_request",
        "inference_request", "input_audio_buffer.append", "input_audio_buffer.commit",
        "input_audio_buffer.clear", "transcription_session.update", "echo", "", "ACP_LIST"};
    return types[pick(std::size(types))];
  }

  Json known_frame() {
    Json frame = Json::object();
    frame["type"] = sometimes(known_type());
    frame["request_id"] = sometimes(random_string(12));
    for (std::size_t i = 0, n = pick(4); i < n; ++i) {
      static const char* keys[] = {"agent", "payload", "session", "audio", "option_id", "start",
                                   "messages", "protocol", "operation", "expected", "cwd"};
      frame[keys[pick(std::size(keys))]] = random_value(3);
    }
    return frame;
  }

  Json mcp_id() {
    switch (pick(8)) {
      case 0: return static_cast<std::int64_t>(pick(40));
      case 1: return std::to_string(pick(40));
      case 2: return 1.5;
      case 3: return true;
      case 4: return std::string(pick(2) ? 256 : 257, 'i');
      case 5: return Json::object();
      case 6: return nullptr;
      default: return static_cast<std::int64_t>(pick(40));
    }
  }

  Json mcp_frame() {
    Json payload = Json::object();
    payload["jsonrpc"] = sometimes("2.0");
    if (pick(5) == 0) {
      payload["method"] = "notifications/cancelled";
      payload["params"] = sometimes(Json{{"requestId", mcp_id()}});
    } else {
      if (pick(6)) payload["id"] = mcp_id();
      payload["method"] = sometimes(pick(2) ? "tools/call" : "initialize");
      payload["params"] = random_value(3);
    }
    Json frame = Json::object();
    frame["type"] = "mcp";
    if (pick(8)) frame["payload"] = sometimes(std::move(payload));
    return frame;
  }

  Json live_frame() {
    static const char* types[] = {"input_audio_buffer.append", "input_audio_buffer.commit",
                                  "input_audio_buffer.clear", "transcription_session.update"};
    Json frame = Json::object();
    frame["type"] = types[pick(4)];
    frame["request_id"] = sometimes("live-" + std::to_string(pick(40)));
    if (pick(2)) {
      std::string audio(pick(64), '\0');
      for (auto& c : audio) c = static_cast<char>(pick(256));
      frame["audio"] = sometimes(pick(8) ? base64_encode(audio) : random_string(16));
    }
    if (pick(2)) {
      frame["session"] = sometimes(Json{
          {"input_sample_rate", sometimes(static_cast<std::int64_t>(pick(60000)))},
          {"diarize", sometimes(coin())},
          {"num_speakers", sometimes(static_cast<std::int64_t>(pick(10)) - 2)},
          {"input_audio_transcription", sometimes(Json{{"language", sometimes(random_string(20))}})}});
    }
    return frame;
  }

  Json permission_frame() {
    Json frame = Json::object();
    frame["type"] = "acp_permission_response";
    frame["request_id"] = sometimes(random_string(8));
    frame["option_id"] = sometimes(random_string(8));
    return frame;
  }

  std::string truncated() {
    std::string text = to_compact(pick(2) ? known_frame() : mcp_frame());
    return text.substr(0, pick(text.size() + 1));
  }

  std::string deep() {
    std::size_t depth = pick(20) == 0 ? 100'000 + pick(100'000) : 400 + pick(250);
    std::string open, close;
    for (std::size_t i = 0; i < depth; ++i) {
      bool object = coin();
      open += object ? "{\"k\":" : "[";
      close += object ? '}' : ']';
    }
    std::reverse(close.begin(), close.end());
    std::string body = "1";
    if (coin()) return "{\"type\":\"" + known_type() + "\",\"x\":" + open + body + close + "}";
    return open + body + close;
  }

  std::string raw_bytes() {
    std::string out(pick(200), '\0');
    for (auto& c : out) c = static_cast<char>(pick(256));
    if (coin()) out = "{\"type\":\"" + out + "\"}";
    return out;
  }

  std::string huge() {
    std::string big(1'000'000 + pick(3'000'000), 'h');
    switch (pick(4)) {
      case 0: return "{\"type\":\"" + big + "\"}";
      case 1: return "{\"type\":\"input_audio_buffer.append\",\"request_id\":\"live-1\",\"audio\":\"" + big + "\"}";
      case 2: return "{\"type\":\"mcp\",\"payload\":{\"jsonrpc\":\"2.0\",\"id\":\"" + big + "\"}}";
      default: return "{\"type\":\"acp_list\",\"request_id\":\"" + big + "\"}";
    }
  }

  std::mt19937_64 rng_;
};

// Frames with a very wide object or a very long array, in each place the router looks.
std::vector<std::string> wide_frames() {
  auto members = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return out;
  };
  auto elements = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i % 1000);
    return out;
  };
  return {
      "{" + members(100'000) + "}",
      "{" + members(1'000'000) + "}",
      R"({"type":"wide",)" + members(100'000) + "}",
      "{" + members(100'000) + R"(,"type":"notice"})",  // the type comes last
      R"({"type":"mcp","payload":{"jsonrpc":"2.0","id":7,"method":"tools/call",)" + members(100'000) + "}}",
      R"({"type":"acp_list","request_id":"w",)" + members(1'000'000) + "}",
      R"({"type":"input_audio_buffer.append","request_id":"live-w",)" + members(100'000) + "}",
      "[" + elements(1'000'000) + "]",
      R"({"type":"inference_request","request_id":"a","messages":[)" + elements(1'000'000) + "]}",
  };
}

TEST(RouterProperty, HundredThousandGeneratedFramesLeaveOnlyWellFormedJson) {
  constexpr std::size_t kFrames = 100'000;
  // acp_catalog asks the public ACP registry: here a loopback port where nothing listens.
  edge::acp::CatalogNetwork closed;
  closed.acp_registry_base = "https://127.0.0.1:9";
  edge::acp::testing::ScopedCatalogNetwork network{closed};
  dorv::testing::TempDir data;
  auto app = std::make_shared<ValidatingApp>();
  auto host = std::make_shared<DesktopLinkHost>(app, data.path());
  ws::LinkContext context{data.path(), false, host};
  auto sink = std::make_shared<CheckingSink>();

  // Replies are checked as they are written; an outbox that overflows anyway is replaced.
  std::size_t outboxes = 0;
  auto fresh_outbox = [&] {
    auto outbox = ws::Outbox::create();
    rt::spawn(ws::outbox_writer_task(std::move(outbox.receiver), sink), "fuzz writer");
    ws::link_slot_lock()->outbox = outbox.sender;
    ++outboxes;
    return outbox;
  };
  std::optional<ws::Outbox> outbox(fresh_outbox());
  auto router = ws::default_router_factory()(context, outbox->sender, "ws://127.0.0.1:1/ws");

  Generator generator(20260101);
  const auto wide = wide_frames();
  for (std::size_t i = 0; i < kFrames + wide.size(); ++i) {
    const std::string frame = i < wide.size() ? wide[i] : generator.next();
    app->routing = frame;
    router->route(frame);
    // Keep the writer ahead of the seams' replies so the outbox rarely overflows.
    while (outbox->sender.queued_frames() > 32) std::this_thread::sleep_for(100us);
    if (outbox->sender.overflowed()) {
      router->end();
      outbox->writer_abort.abort();
      outbox.emplace(fresh_outbox());
      router = ws::default_router_factory()(context, outbox->sender, "ws://127.0.0.1:1/ws");
    }
  }
  router->end();
  // Every reply queued so far is written, and checked, before the frame queued after them.
  (void)::dorv::testing::eventually([&] { return outbox->sender.queued_frames() == 0; });
  EXPECT_TRUE(ws::outbox_try_send(outbox->sender, std::string(kLastFrame)));
  EXPECT_TRUE(::dorv::testing::eventually([&] { return sink->last_written.load(); }))
      << "the writer did not get through the replies";
  ws::link_slot_lock()->outbox.reset();
  outbox->writer_abort.abort();

  std::lock_guard lock(sink->mutex);
  EXPECT_EQ(sink->malformed, 0u) << "e.g. " << (sink->examples.empty() ? "" : sink->examples[0]);
  EXPECT_EQ(app->malformed.load(), 0u) << "e.g. " << (app->examples.empty() ? "" : app->examples[0]);
  EXPECT_GT(sink->frames.load(), 1000u) << "the generator reaches the handlers";
  EXPECT_GT(app->events.load(), 1000u) << "the generator reaches the page";
  std::cout << "frames: " << kFrames << ", replies: " << sink->frames.load()
            << ", page events: " << app->events.load() << ", outboxes: " << outboxes << "\n";
}

}  // namespace
}  // namespace dorv::app
