#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "brand/picked_paths.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;

class PickedPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("dorv-picked-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "dir");
    std::ofstream(root_ / "dir" / "a.wav") << "x";
    fs::create_symlink(root_ / "dir" / "a.wav", root_ / "link.wav");
    root_ = fs::canonical(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PickedPathsTest, RegistersCanonicalPathsOnce) {
  PickedPaths registry;
  auto via_link = pick_registry_register(registry, root_ / "link.wav");
  ASSERT_TRUE(via_link) << via_link.error();
  EXPECT_EQ(via_link->path, (root_ / "dir" / "a.wav").string());
  EXPECT_EQ(via_link->name, "a.wav");
  EXPECT_TRUE(registry.contains(root_ / "dir" / "a.wav"));
  EXPECT_FALSE(registry.contains(root_ / "link.wav"));
  auto via_dots = pick_registry_register(registry, root_ / "dir" / ".." / "dir" / "a.wav");
  ASSERT_TRUE(via_dots);
  EXPECT_FALSE(registry.add(root_ / "dir" / "a.wav")) << "registered once";
  EXPECT_EQ(write_picked_files({*via_link}),
            R"([{"path":")" + via_link->path + R"(","name":"a.wav"}])");

  auto missing = pick_registry_register(registry, "/no/such/file.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "register /no/such/file.wav: canonicalize: No such file or directory");
}

}  // namespace
}  // namespace dorv::app
