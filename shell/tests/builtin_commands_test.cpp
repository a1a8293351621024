/*
 * Checks the string path helpers against one table. The basename and dirname ignore a trailing
 * slash, and the extension is the last suffix without its dot, empty for a name that only starts
 * with a dot. normalize folds "." and "..", which dirname leaves in place.
 */
#include <gtest/gtest.h>

#include "dorv/shell/builtin_commands.hpp"

namespace dorv::shell {
namespace {

TEST(PathHelpers, Table) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
    const char* ext;
    const char* normal;
  } cases[] = {
      {"/a/b/c.txt", "c.txt", "/a/b", "txt", "/a/b/c.txt"},
      {"/a/b/", "b", "/a", "", "/a/b"},
      {"c.tar.gz", "c.tar.gz", ".", "gz", "c.tar.gz"},
      {"/", "", "/", "", "/"},
      {"/a/./b/../c", "c", "/a/./b/..", "", "/a/c"},
      {".hidden", ".hidden", ".", "", ".hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_basename(c.path), c.base) << c.path;
    EXPECT_EQ(path_dirname(c.path), c.dir) << c.path;
    EXPECT_EQ(path_extname(c.path), c.ext) << c.path;
    EXPECT_EQ(path_normalize(c.path), c.normal) << c.path;
  }
}

}  // namespace
}  // namespace dorv::shell
