// The Link panel's forms in the real shell under X. The "Manageable (cookbook kits)" box: off
// by default, the link URL the page connects with carries no acp_manageable pair; ticked, the
// same URL ends with acp_manageable=true. The Agents section: its buttons reach the directory
// stand-in through the real bridge and show the agent, or the error verbatim. The app runs
// once (one GTK main loop per process).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>
#include <string>

#include "dorv/edge/testing/agent_directory_peer.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "page_test.hpp"

using dorv::Json;
namespace shell = dorv::shell;
namespace app = dorv::app;

namespace {

using dorv::shell::testing::run_js;
namespace gui = dorv::app::gui_testing;

std::string page_state;  // JSON text of what the panel showed
bool ran = false;

// Connects twice through the form (to a closed loopback port: only the URL matters here),
// without and with the box, and reads the URL the panel shows each time.
constexpr const char* kConnectTwice = R"JS(
  const until = async (test) => {
    for (let i = 0; i < 2400 && !test(); i++) await new Promise((r) => setTimeout(r, 25));
  };
  await until(() => document.body.dataset.ready === "true");
  const panel = document.querySelector("#panel-link");
  const box = panel.querySelector("[data-link-manageable]");
  const url = panel.querySelector(".link-url");
  const button = (text) => [...panel.querySelectorAll("button")].find((b) => b.textContent === text);
  panel.querySelector('input[type="url"]').value = "http://127.0.0.1:9/base/api";
  panel.querySelector('input[type="password"]').value = "token";
  const state = { label: box.parentElement.textContent.trim(), checkedAtStart: box.checked };
  button("Connect").click();
  await until(() => url.textContent !== "");
  state.plain = url.textContent;
  url.textContent = "";
  box.checked = true;
  button("Connect").click();
  await until(() => url.textContent !== "");
  state.manageable = url.textContent;
  button("Disconnect").click();

  // The Agents section against the directory stand-in.
  const view = panel.querySelector(".link-agent");
  const press = async (text) => {
    view.textContent = "";
    button(text).click();
    await until(() => view.textContent !== "" && !view.textContent.endsWith("…"));
    return view.textContent;
  };
  panel.querySelector('input[type="url"]').value = API_BASE;
  panel.querySelector('input[type="password"]').value = "token-1";
  panel.querySelector("[data-agent-model]").value = "qwen3-4b";
  state.thinking = panel.querySelector("[data-agent-thinking]").value;
  state.chat = await press("Chat agent");
  state.chatAgain = await press("Chat agent");
  state.transcription = await press("Transcription agent");
  panel.querySelector('input[type="password"]').value = "expired";
  state.refused = await press("Chat agent");
  state.tokenShown = document.body.textContent.includes("token-1");
  return state;
)JS";

std::unique_ptr<dorv::edge::agents_testing::DirectoryPeer> directory;

void run_app_once() {
  auto builder = gui::page_builder();
  ran = gui::run_page_app(
      builder, gui::page_context("linkformstest"), "link_forms_gui_tests",
      [](shell::AppHandle& handle, WebKitWebView* view) {
        std::string script = std::string("const API_BASE = ") + Json(directory->api_base()).dump() + ";\n" + kConnectTwice;
        run_js(view, script, [&handle](std::string state) {
          page_state = std::move(state);
          handle.exit(0);
        });
      });
}

TEST(LinkFormsGui, TheManageableBoxAddsAcpManageableToTheLinkUrl) {
  ASSERT_TRUE(ran);
  Json state = Json::parse(page_state, nullptr, false);
  ASSERT_TRUE(state.is_object()) << page_state;
  EXPECT_EQ(state["label"], "Manageable (cookbook kits)");
  EXPECT_EQ(state["checkedAtStart"], false);
  const std::string plain = state["plain"].get<std::string>();
  EXPECT_TRUE(plain.starts_with("ws://127.0.0.1:9/base/ws?client_type=desktop&device_id=")) << plain;
  EXPECT_EQ(plain.find("acp_manageable"), std::string::npos) << plain;
  EXPECT_EQ(state["manageable"], plain + "&acp_manageable=true");
}

TEST(LinkFormsGui, TheAgentsSectionShowsWhatTheDirectoryAnswered) {
  ASSERT_TRUE(ran);
  Json state = Json::parse(page_state, nullptr, false);
  ASSERT_TRUE(state.is_object()) << page_state;
  EXPECT_EQ(state["thinking"], "high");
  auto shown = [&](const char* key) { return state[key].get<std::string>(); };
  EXPECT_TRUE(shown("chat").starts_with("created {")) << shown("chat");
  EXPECT_NE(shown("chat").find("\"model\": \"qwen3-4b\""), std::string::npos) << shown("chat");
  EXPECT_TRUE(shown("chatAgain").starts_with("found {")) << shown("chatAgain");
  EXPECT_TRUE(shown("transcription").starts_with("created {")) << shown("transcription");
  EXPECT_NE(shown("transcription").find("\"channel_type\": \"transcription\""), std::string::npos);
  EXPECT_EQ(shown("refused"), "agent request failed (401): bad token");
  EXPECT_EQ(state["tokenShown"], false);
  // What reached the directory: the page's device name and the preset thinking effort.
  auto requests = directory->wait_for_requests(6);
  ASSERT_GE(requests.size(), 2u);
  Json body = Json::parse(requests[1]["body"].get<std::string>());
  EXPECT_EQ(body["thinking_effort"], "high");
  EXPECT_EQ(body["model"], "qwen3-4b");
  EXPECT_FALSE(body["name"].get<std::string>().empty());
}

}  // namespace

int main(int argc, char** argv) {
  const bool run = gui::init_gui_test(argc, argv);
  if (run) {
    directory = std::make_unique<dorv::edge::agents_testing::DirectoryPeer>(
        dorv::edge::agents_testing::DirectoryPeer::Options{});
    run_app_once();
  }
  return RUN_ALL_TESTS();
}
