// The install preparation on the desktop: every lookup runs (the ACP registry, then npm through
// its configured registry) and only then does the desktop host refuse the install.
#include <gtest/gtest.h>

#include <memory>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/catalog/pin.hpp"
#include "dorv/edge/acp/catalog/testing/package_registries.hpp"
#include "dorv/edge/acp/catalog/testing/scoped_catalog_network.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "ws/link_host.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::app {
namespace {

TEST(AcpInstallDesktop, RefusedAfterTheLookups) {
  edge::acp::testing::PackageRegistries registries{::dorv::build_tree::source_dir()};
  dorv::testing::ScopedEnv npm_registry{"NPM_CONFIG_REGISTRY", registries.url("/npm/")};
  registries.put("/acp/registry/v1/latest/registry.json", R"({"agents":[{"id":"qwen-code","name":"Qwen Code"}]})");
  registries.put("/npm/@qwen-code/qwen-code/latest", R"({"version":"0.9.0"})");
  edge::acp::testing::ScopedCatalogNetwork network{registries.network()};

  dorv::testing::TempDir data;
  edge::acp::InstallRequest request;
  request.catalog_id = "qwen-code";
  request.host = std::make_shared<DesktopLinkHost>(shell::testing::FakeApp::create(), data.path());
  auto outcome = edge::acp::pin_agent_adapter(request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kCannotInstallAgents);
  EXPECT_EQ(registries.count("/acp/registry/v1/latest/registry.json"), 1);
  EXPECT_EQ(registries.count("/npm/@qwen-code/qwen-code/latest"), 1);
}

}  // namespace
}  // namespace dorv::app
