// The app's data folder follows the program's one resolver: an absolute XDG_DATA_HOME, else
// ~/.local/share; a relative XDG_DATA_HOME must not put the data under the working folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/access.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/extensions/support.hpp"

namespace dorv::shell {
namespace {

using dorv::testing::ScopedEnv;

TEST(AppLocalDataDir, OnlyAnAbsoluteXdgDataHomeCounts) {
  // The process's own values are put back however the test ends.
  ScopedEnv home("HOME", "/tmp/dorv-home-for-paths");
  ScopedEnv data_home_kept("XDG_DATA_HOME", std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt);
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/dorv-data", "/tmp/dorv-data/com.zyq.desktop.paths"},
      {"relative/data", "/tmp/dorv-home-for-paths/.local/share/com.zyq.desktop.paths"},
      {"", "/tmp/dorv-home-for-paths/.local/share/com.zyq.desktop.paths"},
  };
  AppContext context;
  context.config.identifier = "com.zyq.desktop.paths";
  auto app = Builder().build(std::move(context));
  ASSERT_TRUE(app) << app.error();
  for (const auto& [data_home, expected] : cases) {
    setenv("XDG_DATA_HOME", data_home, 1);
    auto dir = app->handle().app_local_data_dir();
    ASSERT_TRUE(dir) << data_home;
    EXPECT_EQ(dir->string(), expected) << data_home;
    EXPECT_EQ(ext::xdg_data_home()->string() + "/com.zyq.desktop.paths", expected) << data_home;
  }
}

TEST(AppLocalDataDir, OneHomeFolderForEveryone) {
  ScopedEnv home("HOME", "/tmp/dorv-home-for-paths");
  EXPECT_EQ(ext::home_dir()->string(), "/tmp/dorv-home-for-paths");
  EXPECT_EQ(BaseDirs::from_environment(std::nullopt).home->string(), "/tmp/dorv-home-for-paths");
  // A relative HOME is no home: the password database answers.
  setenv("HOME", "relative", 1);
  ASSERT_TRUE(ext::home_dir());
  EXPECT_TRUE(ext::home_dir()->is_absolute());
  EXPECT_EQ(BaseDirs::from_environment(std::nullopt).home, ext::home_dir());
}

}  // namespace
}  // namespace dorv::shell
