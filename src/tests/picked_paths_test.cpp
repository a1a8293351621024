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
  auto via_link = pick_registry_register(registry, (root_ / "link.wav").string());
  ASSERT_TRUE(via_link) << via_link.error();
  EXPECT_EQ(via_link->path, (root_ / "dir" / "a.wav").string());
  EXPECT_EQ(via_link->name, "a.wav");
  auto via_dots = pick_registry_register(registry, (root_ / "dir" / ".." / "dir" / "a.wav").string());
  ASSERT_TRUE(via_dots);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(write_picked_files({*via_link}),
            R"([{"path":")" + via_link->path + R"(","name":"a.wav"}])");

  auto missing = pick_registry_register(registry, "/no/such/file.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "register /no/such/file.wav: canonicalize: No such file or directory");
}

TEST_F(PickedPathsTest, GateAdmitsOnlyRegisteredFiles) {
  PickedPaths registry;
  std::ofstream(root_ / "other.wav") << "y";
  ASSERT_TRUE(pick_registry_register(registry, (root_ / "dir" / "a.wav").string()));
  EXPECT_EQ(*picked_path_gate((root_ / "link.wav").string(), registry),
            (root_ / "dir" / "a.wav").string());
  auto other = (root_ / "other.wav").string();
  EXPECT_EQ(picked_path_gate(other, registry).error(),
            "brand_upload: path not picked via brand_pick_files: " + other);
  EXPECT_EQ(picked_path_gate("/no/such", registry).error(),
            "brand_upload: canonicalize /no/such: No such file or directory");
}

}  // namespace
}  // namespace dorv::app
