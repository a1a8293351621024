/*
 * Tests the registry of user-picked files and the gate that admits a path only if it resolves to a
 * registered one. Registering canonicalizes the path and reports its canonical form and file name.
 * The gate canonicalizes whatever text it is given and looks that up, so symlinks and dot segments
 * are followed both times. Errors come back as text in the result, and non-UTF-8 bytes are shown
 * as replacement characters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "brand/picked_paths.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;

class PickedPathsTest : public ::testing::Test {
 protected:
  // The folder name carries the process id so concurrent test processes do not share it. root_ is
  // canonicalized last, so expected paths match what registration resolves even when the temp
  // directory itself is reached through a link.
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
  // Registering through the symlink stores and returns the target's canonical path; the link's own
  // spelling is not stored.
  auto via_link = pick_registry_register(registry, root_ / "link.wav");
  ASSERT_TRUE(via_link) << via_link.error();
  EXPECT_EQ(via_link->path, (root_ / "dir" / "a.wav").string());
  EXPECT_EQ(via_link->name, "a.wav");
  EXPECT_TRUE(registry.contains(root_ / "dir" / "a.wav"));
  EXPECT_FALSE(registry.contains(root_ / "link.wav"));
  auto via_dots = pick_registry_register(registry, root_ / "dir" / ".." / "dir" / "a.wav");
  ASSERT_TRUE(via_dots);
  // add() is false here because the dotted spelling resolved to the path already held.
  EXPECT_FALSE(registry.add(root_ / "dir" / "a.wav")) << "registered once";
  EXPECT_EQ(write_picked_files({*via_link}),
            R"([{"path":")" + via_link->path + R"(","name":"a.wav"}])");

  auto missing = pick_registry_register(registry, "/no/such/file.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "register /no/such/file.wav: canonicalize: No such file or directory");
}

}  // namespace
}  // namespace dorv::app

namespace dorv::app {
namespace {

namespace fs = std::filesystem;

// The gate over every way a web app may name a file, against one registry.
TEST_F(PickedPathsTest, GateAdmitsOnlyRegisteredCanonicalPaths) {
  PickedPaths registry;
  std::ofstream(root_ / "dir" / "b.txt") << "b";
  std::ofstream(root_ / "elsewhere.txt") << "e";
  ASSERT_TRUE(pick_registry_register(registry, root_ / "dir" / "a.wav"));
  ASSERT_TRUE(pick_registry_register(registry, root_ / "dir" / "b.txt"));
  const std::string a = (root_ / "dir" / "a.wav").string();

  // Admitted under any spelling that resolves to it.
  for (const std::string& written : {a, (root_ / "dir" / "." / "a.wav").string(),
                                     (root_ / "dir" / ".." / "dir" / "a.wav").string(), (root_ / "link.wav").string()}) {
    auto admitted = picked_path_gate(registry, written);
    ASSERT_TRUE(admitted) << written << ": " << admitted.error();
    EXPECT_EQ(admitted->string(), a);
  }
  // Never picked: the text names the path as written.
  std::ofstream(root_ / "dir" / "c.txt") << "c";
  const std::string unpicked = (root_ / "dir" / ".." / "dir" / "c.txt").string();
  EXPECT_EQ(picked_path_gate(registry, unpicked).error(),
            "brand_upload: path not picked via brand_pick_files: " + unpicked);
  // Replaced by a link to elsewhere: refused; deleted: the canonicalize text.
  fs::remove(root_ / "dir" / "b.txt");
  fs::create_symlink(root_ / "elsewhere.txt", root_ / "dir" / "b.txt");
  const std::string b = (root_ / "dir" / "b.txt").string();
  EXPECT_EQ(picked_path_gate(registry, b).error(), "brand_upload: path not picked via brand_pick_files: " + b);
  fs::remove(root_ / "dir" / "a.wav");
  EXPECT_EQ(picked_path_gate(registry, a).error(),
            "brand_upload: canonicalize " + a + ": No such file or directory");
}

TEST_F(PickedPathsTest, RootAndNonUtf8NamesGiveValidText) {
  PickedPaths registry;
  // The root has an empty file name, and the test expects the name to be the whole path instead.
  auto root = pick_registry_register(registry, "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, "/");
  EXPECT_EQ(root->name, "/");

  const fs::path odd = root_ / "bad\xff.txt";
  std::ofstream(odd) << "x";
  auto picked = pick_registry_register(registry, odd);
  ASSERT_TRUE(picked);
  // The invalid byte shows as the UTF-8 replacement character in both name and path, so the JSON
  // output parses.
  EXPECT_EQ(picked->name, "bad\xEF\xBF\xBD.txt");
  EXPECT_EQ(picked->path, (root_ / "bad\xEF\xBF\xBD.txt").string());
  auto text = write_picked_files({*picked});
  EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded()) << "valid JSON";
  // The raw bytes are what was registered.
  EXPECT_TRUE(picked_path_gate(registry, odd.string()));
  // Error text for a missing path also carries the replacement character rather than the raw byte.
  const std::string missing = (root_ / "gone\xfe").string();
  EXPECT_EQ(picked_path_gate(registry, missing).error(),
            "brand_upload: canonicalize " + (root_ / "gone\xEF\xBF\xBD").string() + ": No such file or directory");
}

}  // namespace
}  // namespace dorv::app
