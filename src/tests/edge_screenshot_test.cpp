// The edge MCP server's "screenshot" tool with the desktop's own host on a private Xvfb: with
// consent, one PNG image item of the whole screen; without, the tool error. Both leave their
// record in the edge log and as the page's "dorv://tool-call" event.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dorv/common/base64.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/edge/screenshot_consent.hpp"
#include "dorv/edge/ws/edge_mcp_call.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "ws/link_host.hpp"
#include "xvfb_helpers.hpp"

namespace dorv::app {
namespace {

std::uint32_t big_endian(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) | (std::uint32_t(bytes[at + 2]) << 8) |
         bytes[at + 3];
}

TEST(EdgeScreenshotTool, CapturesTheScreenOnlyWithConsent) {
  test::PrivateXvfb xvfb(333, 222, 24);
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  dorv::testing::ScopedEnv display("DISPLAY", xvfb.display());
  dorv::testing::TempDir data("dorv-edge-screenshot");
  auto app = shell::testing::FakeApp::create();
  auto host = std::make_shared<DesktopLinkHost>(app, data.path());
  edge::ws::LinkContext context{data.path(), false, host};
  const Json params = Json{{"name", "screenshot"}, {"arguments", Json::object()}};

  edge::set_screenshot_consent(false);
  Json refused = rt::block_on(edge::ws::edge_mcp_tools_call(context, params, nullptr));
  EXPECT_EQ(refused.dump(),
            R"({"content":[{"type":"text","text":"the screenshot tool is not enabled on this machine"}],"isError":true})");

  edge::set_screenshot_consent(true);
  Json taken = rt::block_on(edge::ws::edge_mcp_tools_call(context, params, nullptr));
  edge::set_screenshot_consent(false);
  ASSERT_EQ(taken["isError"], false) << taken.dump().substr(0, 300);
  ASSERT_EQ(taken["content"].size(), 1u);
  EXPECT_EQ(taken["content"][0]["type"], "image");
  EXPECT_EQ(taken["content"][0]["mimeType"], "image/png");
  auto png = base64_decode(taken["content"][0]["data"].get<std::string>());
  ASSERT_TRUE(png && png->size() > 24);
  EXPECT_EQ(std::string(png->begin() + 1, png->begin() + 4), "PNG");
  EXPECT_EQ(big_endian(*png, 16), 333u);  // IHDR width
  EXPECT_EQ(big_endian(*png, 20), 222u);  // IHDR height

  std::vector<std::string> statuses;
  for (const auto& event : app->emitted()) {
    if (event.event == "dorv://tool-call") statuses.push_back(event.payload["status"]);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"error", "ok"}));
  edge::flush_edge_log();  // the tool records are queued
  std::ifstream log(data.path() / "logs.jsonl");
  int lines = 0;
  for (std::string line; std::getline(log, line); ++lines) EXPECT_EQ(Json::parse(line)["entry"]["tool"], "screenshot");
  EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace dorv::app
