// The Link panel in the real shell under X: the desktop link host emits what a link produces
// (a forwarded frame, a tool call, an inference record, transcription progress) and the page
// must show each as it arrives, as text. The app runs once (one GTK main loop per process).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "brand/brand_page.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/shell/app.hpp"
#include "ws/link_host.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "page_test.hpp"

using dorv::Json;
namespace shell = dorv::shell;
namespace app = dorv::app;

namespace {

using dorv::shell::testing::run_js;
namespace gui = dorv::app::gui_testing;

std::string page_state;  // JSON text of what the panel showed
std::string sign_in_state;  // JSON text of what the sign-in links did
bool ran = false;



constexpr const char* kUntil = R"JS(
  const until = async (test) => {
    for (let i = 0; i < 2400 && !test(); i++) await new Promise((r) => setTimeout(r, 25));
  };
)JS";

// Waits until the page has mounted its panels (and so listens to the link's events).
constexpr const char* kWaitReady = R"JS(
  await until(() => document.body.dataset.ready === "true");
  return document.body.dataset.ready === "true";
)JS";

// Reads what the Link panel shows once the last event has arrived.
constexpr const char* kReadPanel = R"JS(
  await until(() => document.querySelector('[data-activity="transcribe-log"] .link-activity-count')?.textContent === "1");
  const row = (kind) => {
    const node = document.querySelector(`[data-activity="${kind}"]`);
    return node ? {count: node.querySelector(".link-activity-count").textContent,
                   latest: node.querySelector(".link-activity-latest").textContent} : null;
  };
  const kinds = ["ws-event", "tool-call", "inference-log", "transcribe-start", "transcribe-status", "transcribe-log"];
  const rows = {};
  for (const kind of kinds) rows[kind] = row(kind);
  return {
    rows,
    status: document.querySelector("[data-link-status]")?.textContent,
    lastError: document.querySelector("[data-link-last-error]")?.textContent,
    log: document.querySelector(".link-log")?.textContent ?? "",
    injected: document.querySelectorAll("#panel-link b, #panel-link img").length,
    transcription: {
      current: document.querySelector("#panel-transcription .transcription-status")?.textContent,
      lines: document.querySelectorAll("#panel-transcription .transcription-history li").length,
    },
  };
)JS";

// Counts the panel's "ws_connect <url>" log lines and reads the sign-in question.
constexpr const char* kReadSignIn = R"JS(
  const read = () => {
    const log = document.querySelector(".link-log")?.textContent ?? "";
    const question = document.querySelector("[data-sign-in-question]");
    return {
      connects: log.split("\n").filter((line) => / ws_connect ws:/.test(line)),
      asked: question ? !question.hidden : null,
      host: document.querySelector("[data-sign-in-host]")?.textContent ?? null,
    };
  };
)JS";

std::string sign_in_link(const std::string& api_escaped, const std::string& token) {
  return "zyq-desktop://signin?api=" + api_escaped + "&token=" + token;
}

// Sends sign-in links and reads what the panel did after each step.
void play_sign_in_links(shell::AppHandle& handle, WebKitWebView* view) {
  // 1. An undeclared host (loopback included): the form fills, nothing connects.
  handle.emit("deep-link://new-url", Json::array({sign_in_link("http%3A%2F%2Flocalhost%3A9%2Fapi", "t-undeclared")}));
  run_js(view, std::string(kUntil) + kReadSignIn + R"JS(
    await until(() => read().asked === true);
    // Nothing connected so far; a connect that comes later shows among the lines read after the
    // declared host's connect below, which comes after everything this link set off.
    const undeclared = read();
    undeclared.api = document.querySelector('input[type="url"]').value;
    // 2. The person's click connects to it.
    document.querySelector("[data-sign-in-confirm]").click();
    await until(() => read().connects.length === 1);
    const confirmed = read();
    return { allowed: window.__DORV_BRAND__?.allowedHosts ?? null, undeclared, confirmed };
  )JS",
         [&handle, view](std::string first) {
           // 3. A declared host connects at once, without a question.
           handle.emit("deep-link://new-url", Json::array({sign_in_link("http%3A%2F%2F127.0.0.1%3A9%2Fapi", "t-declared")}));
           run_js(view, std::string(kUntil) + kReadSignIn + R"JS(
             await until(() => read().connects.some((line) => / ws_connect ws:\/\/127\.0\.0\.1:9\//.test(line)));
             return read();
           )JS",
                  [&handle, first = std::move(first)](std::string declared) {
                    sign_in_state = "{\"first\":" + first + ",\"declared\":" + declared + "}";
                    // The links started a real link task (to a closed port): end it before the
                    // process exits, so it is not retrying while the program tears down.
                    dorv::edge::ws::ws_disconnect();
                    handle.exit(0);
                  });
         });
}

// What one link produces, through the desktop host.
void play_link_activity(dorv::edge::ws::LinkHost& host) {
  host.report_status(dorv::edge::ws::LinkStatus::Open);
  host.forward_event(Json::parse(R"({"type":"notice","text":"<b>bold</b><img src=x>"})"));
  host.forward_event(Json::parse(R"({"type":"notice","n":2})"));
  host.log_tool_call(Json::parse(R"({"tool":"screenshot","status":"ok"})"));
  host.log_inference(Json::parse(R"({"backend":"llama","completion_tokens":12})"));
  host.transcription_started();
  host.transcription_status("loading whisper-small");
  // Before the last event, so that it has arrived when the page sees that one.
  host.report_connect_error("resolve: Host not found <b>bold</b>");
  host.log_transcription(Json::parse(R"({"job":"ws_1","status":"done"})"));
}

void run_app_once() {
  auto context = gui::page_context("linkpaneltest");
  context.config.plugins.insert_or_assign("brand-guard", Json{{"allowedHosts", {"127.0.0.1", "*.Example.Test"}}});
  auto brand_page = app::make_brand_page_extension(context.config);

  auto builder = gui::page_builder();
  builder.plugin(std::move(brand_page));
  std::shared_ptr<dorv::edge::ws::LinkHost> host;
  auto before_load = [&host](shell::AppHandle& handle) {
    host = app::ws_host_new(handle.shared_from_this(), "/nonexistent-dorv-test-data");
  };
  ran = gui::run_page_app(
      builder, std::move(context), "link_panel_gui_tests",
      [&host](shell::AppHandle& handle, WebKitWebView* view) {
        run_js(view, std::string(kUntil) + kWaitReady, [&handle, view, host](std::string ready) {
          if (ready != "true") {
            page_state = "\"page not ready: " + ready + "\"";
            handle.exit(0);
            return;
          }
          play_link_activity(*host);
          run_js(view, std::string(kUntil) + kReadPanel, [&handle, view](std::string state) {
            page_state = std::move(state);
            play_sign_in_links(handle, view);
          });
        });
      },
      before_load);
}

TEST(LinkPanelGui, ShowsEachKindOfActivityAsTextAsItArrives) {
  ASSERT_TRUE(ran);
  Json state = Json::parse(page_state, nullptr, false);
  ASSERT_TRUE(state.is_object()) << page_state;
  const Json& rows = state["rows"];
  EXPECT_EQ(rows["ws-event"]["count"], "2") << state;
  EXPECT_EQ(Json::parse(rows["ws-event"]["latest"].get<std::string>()), Json::parse(R"({"type":"notice","n":2})"));
  EXPECT_EQ(rows["tool-call"]["count"], "1");
  EXPECT_EQ(Json::parse(rows["tool-call"]["latest"].get<std::string>())["tool"], "screenshot");
  EXPECT_EQ(rows["inference-log"]["count"], "1");
  EXPECT_EQ(Json::parse(rows["inference-log"]["latest"].get<std::string>())["completion_tokens"], 12);
  EXPECT_EQ(rows["transcribe-start"]["count"], "1");
  EXPECT_EQ(rows["transcribe-status"]["latest"], "\"loading whisper-small\"");
  EXPECT_EQ(rows["transcribe-log"]["count"], "1");
  EXPECT_EQ(state["status"], "open");
  EXPECT_EQ(state["lastError"], "resolve: Host not found <b>bold</b>") << "shown as text, in its own field";
  // Service text is shown as text: the markup it carries appears in the log, never as elements.
  EXPECT_NE(state["log"].get<std::string>().find("<b>bold</b>"), std::string::npos) << state["log"];
  EXPECT_EQ(state["injected"], 0);
  // The Transcription panel shows the runtime's status line too.
  EXPECT_EQ(state["transcription"]["current"], "loading whisper-small") << state;
  EXPECT_EQ(state["transcription"]["lines"], 1);
}

TEST(LinkPanelGui, ASignInLinkConnectsAtOnceOnlyToADeclaredHost) {
  ASSERT_TRUE(ran);
  Json state = Json::parse(sign_in_state, nullptr, false);
  ASSERT_TRUE(state.is_object()) << sign_in_state;
  const Json& first = state["first"];
  // The page sees the configuration's list (the matching itself: frontend/tests).
  EXPECT_EQ(first["allowed"], Json::parse(R"(["127.0.0.1","*.Example.Test"])"));

  const Json& undeclared = first["undeclared"];
  EXPECT_EQ(undeclared["asked"], true) << state;
  EXPECT_EQ(undeclared["host"], "localhost");
  EXPECT_EQ(undeclared["api"], "http://localhost:9/api") << "the form is filled";
  EXPECT_EQ(undeclared["connects"], Json::array()) << "nothing connects before the click";

  const Json& confirmed = first["confirmed"];
  EXPECT_EQ(confirmed["asked"], false);
  ASSERT_EQ(confirmed["connects"].size(), 1u) << state;
  EXPECT_NE(confirmed["connects"][0].get<std::string>().find("ws_connect ws://localhost:9/ws?"), std::string::npos);

  const Json& declared = state["declared"];
  EXPECT_EQ(declared["asked"], false);
  // Only the click's connect came before the declared host's: the undeclared link itself never connected.
  ASSERT_EQ(declared["connects"].size(), 2u) << state;
  EXPECT_NE(declared["connects"][0].get<std::string>().find("ws_connect ws://localhost:9/ws?"), std::string::npos);
  EXPECT_NE(declared["connects"][1].get<std::string>().find("ws_connect ws://127.0.0.1:9/ws?"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  if (gui::init_gui_test(argc, argv)) run_app_once();
  return RUN_ALL_TESTS();
}
