// Directory identity of a session's roots on real directory trees: links followed, a directory
// replaced under the same name, a link pointed elsewhere, a root removed or made a file; and
// the directory checks of a fresh open.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/agent/opening.hpp"
#include "dorv/edge/acp/agent/roots.hpp"

namespace dorv::edge::acp {
namespace {

namespace fs = std::filesystem;

// Each Tree owns its own TempDir, so every test and every loop pass below starts from an empty
// directory; path only joins a name onto it and creates nothing, while mkdir creates the directory
// and any missing parents and then returns the same string path would give.
struct Tree {
  dorv::testing::TempDir dir{"acp-roots"};
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }
  std::string mkdir(const std::string& name) const {
    fs::create_directories(dir.path() / name);
    return path(name);
  }
};

// Expected text when a root cannot be resolved at all, for a removed root and for a dangling link
// alike: a fixed code prefix followed by the system's text for a missing entry.
const std::string kMissing = "acp_session_identity_changed: cannot resolve directory: No such file or directory";

TEST(AcpRoots, IdentityFollowsLinksAndKeepsThePathAsGiven) {
  Tree tree;
  const std::string target = tree.mkdir("project");
  fs::create_directory_symlink(target, tree.path("link"));
  // The target's own stat result gives the device and inode that the identity reached through the
  // link must report.
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);

  auto identity = directory_identity(tree.path("link"));
  ASSERT_TRUE(identity) << identity.error();
  // The identity keeps the link's text exactly as passed in, while canonical, device and inode
  // describe the directory the link resolves to.
  EXPECT_EQ(identity->path, tree.path("link"));
  EXPECT_EQ(identity->canonical, fs::canonical(target).string());
  EXPECT_EQ(identity->device, static_cast<std::uint64_t>(info.st_dev));
  EXPECT_EQ(identity->inode, static_cast<std::uint64_t>(info.st_ino));

  // Dot components are resolved after the link: link/. is project, .. climbs to the tree
  // directory, and project leads back, so both spellings share one canonical path.
  auto dotted = directory_identity(tree.path("link") + "/./../project/");
  ASSERT_TRUE(dotted) << dotted.error();
  EXPECT_EQ(dotted->canonical, identity->canonical);

  // With no additional directories the list holds only the cwd's identity.
  auto list = directory_identities(target, {});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

TEST(AcpRoots, EachKindOfChangeIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const Tree&)> change;
    std::string expected;
  };
  const std::string changed(kRootChanged);
  const std::vector<Case> cases = {
      {"nothing changed", [](const Tree&) {}, ""},
      {"a root removed and made again under the same name (the inode number may be reused)",
       [](const Tree& t) {
         // Recreating b under the same name must be refused even if the file system hands out the
         // same inode again, so the check cannot rest on device and inode alone.
         fs::remove_all(t.path("b"));
         fs::create_directory(t.path("b"));
       },
       changed},
      {"the link among the roots pointed elsewhere",
       [](const Tree& t) {
         fs::remove(t.path("link"));
         fs::create_directory_symlink(t.path("other"), t.path("link"));
       },
       changed},
      {"a root removed", [](const Tree& t) { fs::remove_all(t.path("b")); }, kMissing},
      {"a root made a file",
       [](const Tree& t) {
         fs::remove_all(t.path("b"));
         // A regular file where a root directory was yields kRootNotADirectory rather than the
         // missing-entry text.
         std::ofstream(t.path("b")) << "x";
       },
       std::string(kRootNotADirectory)},
      {"a dangling link", [](const Tree& t) { fs::remove_all(t.path("other")); fs::remove_all(t.path("a")); fs::create_directory_symlink(t.path("gone"), t.path("a")); }, kMissing},
  };
  for (const auto& c : cases) {
    Tree tree;
    const std::string cwd = tree.mkdir("cwd");
    tree.mkdir("a");
    tree.mkdir("b");
    tree.mkdir("other");
    fs::create_directory_symlink(tree.path("a"), tree.path("link"));
    // a and link resolve to one directory but are recorded as separate entries, so the list holds
    // four identities: the cwd first, then the three roots in this order.
    const std::vector<std::string> additional = {tree.path("a"), tree.path("link"), tree.path("b")};
    auto recorded = directory_identities(cwd, additional);
    ASSERT_TRUE(recorded) << recorded.error();
    ASSERT_EQ(recorded->size(), 4u);
    // The change happens between recording and checking, and the check receives the same cwd and
    // list of roots it was recorded from.
    c.change(tree);
    Status checked = check_roots_unchanged(cwd, additional, *recorded);
    if (c.expected.empty()) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error(), c.expected) << c.what;
    }
  }
}

TEST(AcpRoots, TheFirstFailingRootDecidesAndNoListIsGiven) {
  Tree tree;
  const std::string cwd = tree.mkdir("cwd");
  std::ofstream(tree.path("file")) << "x";
  // Roots are resolved in order and the first failure ends the call: missing fails before file is
  // reached, so the error is kMissing, not the not-a-directory text, and no partial list comes
  // back.
  auto list = directory_identities(cwd, {tree.mkdir("a"), tree.mkdir("b"), tree.path("missing"), tree.path("file")});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), kMissing);
}

TEST(AcpRoots, RecordedListsMustMatchInCountOrderAndPathComponents) {
  Tree tree;
  const std::string cwd = tree.mkdir("cwd");
  const std::string a = tree.mkdir("a");
  auto recorded = directory_identities(cwd, {a});
  ASSERT_TRUE(recorded);
  // Repeated and trailing separators and an interior "." are the same path; other text is not.
  EXPECT_TRUE(check_roots_unchanged(cwd + "//", {tree.path("./a")}, *recorded));
  auto same = *recorded;
  // Rewriting only the recorded cwd text still matches, because path texts are compared by
  // component.
  same[0].path = cwd + "//./";
  EXPECT_TRUE(check_roots_unchanged(cwd, {a}, same));
  // An identity recorded without a birth time (a file system that reports none) still matches.
  auto unborn = *recorded;
  for (auto& identity : unborn) identity.birth_ns.reset();
  EXPECT_TRUE(check_roots_unchanged(cwd, {a}, unborn));
  auto renamed = *recorded;
  // Index 1 is the first additional root; a/../a names the same directory, but .. is kept as a
  // component, so the text differs and the check reports a change.
  renamed[1].path = tree.path("a/..") + "/a";
  EXPECT_EQ(check_roots_unchanged(cwd, {a}, renamed).error(), kRootChanged);
  // A call with fewer roots than were recorded fails on the count, and the next line's swapped cwd
  // and root fail on order.
  EXPECT_EQ(check_roots_unchanged(cwd, {}, *recorded).error(), kRootChanged);
  EXPECT_EQ(check_roots_unchanged(a, {cwd}, *recorded).error(), kRootChanged);

  // Empty components and interior or trailing "." are dropped, while ".." is kept, a leading "."
  // stays significant, and a leading "/" separates an absolute path from a relative one.
  EXPECT_TRUE(same_path_components("/x//y/./z/", "/x/y/z"));
  EXPECT_TRUE(same_path_components("./x", "./x/."));
  EXPECT_FALSE(same_path_components("./x", "x"));
  EXPECT_FALSE(same_path_components("/x/../y", "/y"));
  EXPECT_FALSE(same_path_components("/x", "x"));
}

TEST(AcpRoots, DirectoryValidationOfAFreshOpen) {
  Tree tree;
  const std::string dir = tree.mkdir("d");
  std::ofstream(tree.path("file")) << "x";
  fs::create_directory_symlink(tree.path("gone"), tree.path("dangling"));
  // On success the path comes back unchanged; each failure message is the label, a blank, the
  // path, then the reason, so an empty path leaves two blanks.
  EXPECT_EQ(validate_directory("cwd", dir), dir);
  EXPECT_EQ(validate_directory("cwd", "project").error(), "cwd project must be an absolute path");
  EXPECT_EQ(validate_directory("cwd", "").error(), "cwd  must be an absolute path");
  // A regular file and a dangling link are both reported as not existing, just as a missing entry
  // would be.
  EXPECT_EQ(validate_directory("cwd", tree.path("file")).error(), "cwd " + tree.path("file") + " does not exist");
  EXPECT_EQ(validate_directory("additional directory", tree.path("dangling")).error(),
            "additional directory " + tree.path("dangling") + " does not exist");
  // Entries are validated in order and the first failure wins, so the missing path is reported
  // before the relative "rel" is ever checked.
  auto collected = collect_additional_directories({dir, tree.path("missing"), "rel"});
  EXPECT_EQ(collected.error(), "additional directory " + tree.path("missing") + " does not exist");
}

}  // namespace
}  // namespace dorv::edge::acp
