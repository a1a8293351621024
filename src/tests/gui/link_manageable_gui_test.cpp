// The Link panel's "Manageable (cookbook kits)" box in the real shell under X: off by default,
// the link URL the page connects with carries no acp_manageable pair; ticked, the same URL
// ends with acp_manageable=true. The app runs once (one GTK main loop per process).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>
#include <string>

#include "brand/picked_paths.hpp"
#include "dorv/config/capabilities.hpp"
#include "dorv/config/context.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/asset_table.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "lib/dispatcher.hpp"

using dorv::Json;
namespace shell = dorv::shell;
namespace app = dorv::app;

namespace {

using dorv::shell::testing::run_js;
using dorv::shell::testing::when_loaded;

std::string page_state;  // JSON text of what the panel showed
bool ran = false;

// Connects twice through the form (to a closed loopback port: only the URL matters here),
// without and with the box, and reads the URL the panel shows each time.
constexpr const char* kConnectTwice = R"JS(
  const until = async (test) => {
    for (let i = 0; i < 200 && !test(); i++) await new Promise((r) => setTimeout(r, 25));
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
  return state;
)JS";

void run_app_once() {
  auto context = dorv::config::generate_context(&dorv_embedded_assets());
  context.config.identifier = "dev.dorv.linkmanageabletest.p" + std::to_string(getpid());
  context.access = dorv::config::build_access_record();

  shell::Builder builder;
  builder.manage(std::make_shared<app::PickedPaths>())
      .invoke_handler(app::invoke_handler)
      .setup([](shell::AppHandle& handle) -> dorv::Status {
        ran = true;
        WebKitWebView* view = handle.webview("main");
        when_loaded(view, [&handle, view] {
          run_js(view, kConnectTwice, [&handle](std::string state) {
            page_state = std::move(state);
            handle.exit(0);
          });
        });
        return {};
      });
  auto built = builder.build(std::move(context));
  if (!built) return;
  dorv::shell::testing::run_with_watchdog(*built, "link_manageable_gui_tests");
}

TEST(LinkManageableGui, TheBoxAddsAcpManageableToTheLinkUrl) {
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

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
  ::testing::InitGoogleTest(&argc, argv);
  if (!listing) run_app_once();
  return RUN_ALL_TESTS();
}
