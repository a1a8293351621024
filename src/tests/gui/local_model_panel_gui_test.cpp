// The "Local model" panel in the real shell under X, with the real llama-server and tiny model:
// Run streams an answer into the page with its counts and timing, Smoke test shows the answer;
// then the fake server sends markup as answer, reasoning and tool call, which must stay text.
// The page's own timing of a run is printed (time to first token, tokens/s); the timing of
// long runs is the llama stream benchmark's.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/llama/testing/llama_fixture.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "dorv/edge/ws/inference_config.hpp"
#include "page_test.hpp"

using dorv::Json;
namespace shell = dorv::shell;
namespace app = dorv::app;
using namespace dorv::edge::testing;

namespace {

using dorv::shell::testing::run_js;
namespace gui = dorv::app::gui_testing;

Json real_run, fake_run, server_run;
std::optional<dorv::edge::EdgeInferenceSettings> config_after_use;
std::string real_text;  // as the page returned it, for a failure message
std::string failure;
bool ran = false;

// Tokens of each real run. The tiny model's weights are random: it never stops early, so a run
// takes time in proportion to this. 64 still streams dozens of pieces and gives the counts, the
// first token and a rate; 512 took over 150 s on a loaded machine.
constexpr int kRunTokens = 64;

// The page's waits, in milliseconds. Each only ends a page that never gets there; what decides
// is the state the page reaches. A run of the real server (a start, then kRunTokens tokens with
// two threads) and the smoke test (a server of its own and up to 128 tokens) take seconds quiet
// and under a minute at a load of 40 on 8 cores; the other waits take milliseconds.
constexpr int kWaitMs = 60'000;
constexpr int kServerWaitMs = 120'000;
// The script of one run waits once for the page and for each of two runs, and the first one
// also for the smoke test; the server scripts for the catalog and three answers.
constexpr int kPageWaitsMs = kWaitMs + 2 * (2 * kServerWaitMs) + kServerWaitMs + 4 * kWaitMs;
// The watchdog that ends a hanging program speaks only after every wait above has had its time.
constexpr std::chrono::seconds kWatchdog{kPageWaitsMs / 1000 + 60};
static_assert(kWatchdog < std::chrono::seconds(1020), "the test's limit (gui/CMakeLists.txt) is above the watchdog");

// `until(test, ms)` polls the page every 25 ms and gives up after `ms` of wall time.
constexpr const char* kUntil = R"JS(
  const until = async (test, ms = WAIT_MS) => {
    const start = performance.now();
    while (!test() && performance.now() - start < ms) await new Promise((r) => setTimeout(r, 25));
  };
)JS";
constexpr const char* kReady = R"JS(
  await until(() => document.body.dataset.ready === "true");
)JS";
constexpr const char* kPanel = R"JS(
  const panel = document.getElementById("panel-local-model");
  const part = (name) => panel.querySelector(`[data-local-model="${name}"]`).textContent;
  const setField = (label, value) => {
    for (const row of panel.querySelectorAll("label.field")) {
      if (row.querySelector("span")?.textContent === label) {
        const input = row.querySelector("input, textarea");
        if (input.type === "checkbox") input.checked = value; else input.value = value;
        return;
      }
    }
    throw new Error("no field " + label);
  };
  const click = (text) => [...panel.querySelectorAll("button")].find((b) => b.textContent === text).click();
)JS";

// The server section: pick the first catalog model for link inference, warm it up (not
// downloaded here, so nothing starts), then unload.
constexpr const char* kServerScript = R"JS(
  await until(() => panel.querySelector('[data-local-model="catalog"]').options.length > 0);
  const select = panel.querySelector('[data-local-model="catalog"]');
  const next = async (button) => {
    panel.querySelector('[data-local-model="server"]').textContent = "";
    click(button);
    await until(() => part("server") !== "" && part("server") !== "warming up…");
    return part("server");
  };
  return {model: select.value, options: select.options.length, use: await next("Use for link inference")};
)JS";
constexpr const char* kUnloadScript = R"JS(
  const next = async (button) => {
    panel.querySelector('[data-local-model="server"]').textContent = "";
    click(button);
    await until(() => part("server") !== "" && part("server") !== "warming up…");
    return part("server");
  };
  return {warm: await next("Warm up"), unload: await next("Unload")};
)JS";

// The helpers above for a script; the first script also waits for the page to be ready.
std::string prelude(bool first) {
  std::string until = kUntil;
  until.replace(until.find("WAIT_MS"), 7, std::to_string(kWaitMs));
  return "const SERVER_WAIT_MS = " + std::to_string(kServerWaitMs) + ";\n" + until + (first ? kReady : "") + kPanel;
}

std::string run_script(const std::string& model, const std::string& ctx, bool thinking, bool smoke) {
  std::string script = prelude(/*first=*/smoke);  // the real run, with the smoke test, comes first
  script += "setField('Model path', " + Json(model).dump() + ");\n";
  script += "setField('Prompt or messages JSON', 'Tell me a long story.');\n";
  script += "setField('Max tokens', '" + std::to_string(kRunTokens) + "');\n";
  script += "setField('Context size', " + Json(ctx).dump() + ");\n";
  script += "setField('Thinking', " + std::string(thinking ? "true" : "false") + ");\n";
  script += R"JS(
    const runOnce = async () => {
      click("Run");
      await until(() => part("status") !== "running…" && part("status") !== "", SERVER_WAIT_MS);
    };
    await runOnce();
    const cold = part("stats");
    // Again on the now warm server: what the page measures without the server's start.
    if (part("status") === "done") await runOnce();
    const result = {status: part("status"), answer: part("answer"), reasoning: part("reasoning"),
                    toolCalls: part("tool-calls"), stats: part("stats"),
                    injected: panel.querySelectorAll("b, img, script").length, cold};
  )JS";
  if (smoke) {
    script += R"JS(
      click("Smoke test");
      await until(() => part("smoke") !== "running…", SERVER_WAIT_MS);
      result.smoke = part("smoke");
    )JS";
  }
  script += "return result;";
  return script;
}

void write_fake_script(const std::filesystem::path& path) {
  Json chunks = Json::array();
  for (const char* payload : {
           R"({"choices":[{"delta":{"reasoning_content":"<script>bad()</script>"}}]})",
           R"({"choices":[{"delta":{"content":"<b>bold</b>"}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"<img src=x>","arguments":"{}"}}]}}]})",
           R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
           "[DONE]",
       }) {
    chunks.push_back(std::string("data: ") + payload + "\n\n");
  }
  std::ofstream(path) << Json{{"status", 200}, {"chunks", chunks}}.dump();
}

void run_app_once() {
  static dorv::testing::TempDir dir;
  static auto scope = std::make_unique<LlamaScope>(real_llama_server());
  write_fake_script(dir.path() / "script.json");

  auto builder = gui::page_builder();
  ran = gui::run_page_app(
      builder, gui::page_context("localmodelpaneltest"), "local_model_panel_gui_tests",
      [](shell::AppHandle& handle, WebKitWebView* view) {
        run_js(view, run_script(tiny_model().string(), "", false, true), [&handle, view](std::string real) {
          real_text = real;
          real_run = Json::parse(real, nullptr, false);
          // Now the fake: another context size, so a new server starts from the fake.
          setenv("DORV_EDGE_LLAMA_SERVER", fake_llama_server().c_str(), 1);
          setenv("FAKE_LLAMA_SCRIPT", (dir.path() / "script.json").c_str(), 1);
          run_js(view, run_script(tiny_model().string(), "1024", true, false), [&handle, view](std::string fake) {
            fake_run = Json::parse(fake, nullptr, false);
            run_js(view, prelude(false) + kServerScript, [&handle, view](std::string used) {
              server_run = Json::parse(used, nullptr, false);
              config_after_use = dorv::edge::edge_inference_config();
              run_js(view, prelude(false) + kUnloadScript, [&handle](std::string unloaded) {
                Json more = Json::parse(unloaded, nullptr, false);
                if (server_run.is_object() && more.is_object()) server_run.update(more);
                scope.reset();
                handle.exit(0);
              });
            });
          });
        });
      },
      {}, kWatchdog);
}

TEST(LocalModelPanelGui, RunsStreamsAndSmokeTestsTheRealServer) {
  ASSERT_TRUE(ran);
  ASSERT_TRUE(real_run.is_object()) << real_text;
  EXPECT_EQ(real_run["status"], "done") << real_run;
  EXPECT_FALSE(real_run["answer"].get<std::string>().empty());
  const std::string stats = real_run["stats"];
  EXPECT_TRUE(stats.starts_with("prompt ")) << stats;
  EXPECT_NE(stats.find("first token "), std::string::npos) << stats;
  // Streamed: the answer came in many pieces, not at once at the end.
  const auto pieces_at = stats.find(" pieces");
  ASSERT_NE(pieces_at, std::string::npos) << stats;
  const auto count_at = stats.rfind(' ', pieces_at - 1) + 1;
  EXPECT_GT(std::stoi(stats.substr(count_at, pieces_at - count_at)), 1) << stats;
  EXPECT_TRUE(real_run["smoke"].is_string());
  EXPECT_NE(real_run["smoke"].get<std::string>(), "running…");
  std::printf("page, inference_run of up to %d tokens, cold: %s\n", kRunTokens, real_run["cold"].get<std::string>().c_str());
  std::printf("page, inference_run of up to %d tokens, warm: %s\n", kRunTokens, stats.c_str());
}

TEST(LocalModelPanelGui, ShowsWhatTheServerSendsAsText) {
  ASSERT_TRUE(fake_run.is_object()) << fake_run;
  EXPECT_EQ(fake_run["status"], "done") << fake_run;
  EXPECT_EQ(fake_run["answer"], "<b>bold</b>");
  EXPECT_EQ(fake_run["reasoning"], "<script>bad()</script>");
  EXPECT_NE(fake_run["toolCalls"].get<std::string>().find("<img src=x>"), std::string::npos) << fake_run;
  EXPECT_TRUE(fake_run["stats"].get<std::string>().starts_with("prompt 3 · completion 2")) << fake_run;
  EXPECT_EQ(fake_run["injected"], 0);
}

TEST(LocalModelPanelGui, SetsTheLinkModelWarmsUpAndUnloads) {
  ASSERT_TRUE(server_run.is_object()) << server_run;
  EXPECT_GT(server_run["options"].get<int>(), 0);
  const std::string model = server_run["model"];
  EXPECT_EQ(server_run["use"], "link inference uses " + model);
  ASSERT_TRUE(config_after_use);
  EXPECT_EQ(config_after_use->model, model);
  EXPECT_EQ(config_after_use->opts.ctx_size, 1024u) << "the options fields above apply";
  EXPECT_EQ(server_run["warm"], model + " is not downloaded: nothing was started (download it in the Models panel)");
  EXPECT_EQ(server_run["unload"], "unloaded; link inference is not configured");
  EXPECT_FALSE(dorv::edge::edge_inference_config());
}

}  // namespace

int main(int argc, char** argv) {
  if (gui::init_gui_test(argc, argv)) run_app_once();
  return RUN_ALL_TESTS();
}
