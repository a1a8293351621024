// Locating the llama-server executable and the libraries folder its children get.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <fstream>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/llama/locate.hpp"

namespace dorv::edge {
namespace {

namespace fs = std::filesystem;
using dorv::testing::ScopedEnv;
using dorv::testing::TempDir;

// A set variable is used as given if that file exists, whatever its name is, and an empty value
// fails as a missing file with an empty path. Without the variable, the function looks next to the
// program for the plain name and then the triple name.
TEST(LocateLlamaServer, FromTheVariableOrNextToTheProgram) {
  TempDir dir;
  const fs::path exe = dir.path() / "Quorvanyle";
  const fs::path plain = dir.path() / "llama-server";
  const fs::path triple = dir.path() / "llama-server-x86_64-unknown-linux-gnu";
  // Each file gets one byte, because only its existence is looked at.
  std::ofstream(exe).put('x');
  std::ofstream(dir.path() / "elsewhere").put('x');

  auto missing = locate_llama_server_in(std::string("/no/such/llama"), exe);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "DORV_EDGE_LLAMA_SERVER points at a missing file: /no/such/llama");
  auto empty = locate_llama_server_in(std::string(), exe);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "DORV_EDGE_LLAMA_SERVER points at a missing file: ");
  EXPECT_EQ(locate_llama_server_in((dir.path() / "elsewhere").string(), exe).value(), dir.path() / "elsewhere");

  // Neither candidate exists yet, so the error lists both, in the order they are looked for.
  auto none = locate_llama_server_in(std::nullopt, exe);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), fmt::format("llama-server binary not found next to {} — looked for {} and {}", exe.string(),
                                      plain.string(), triple.string()));
  std::ofstream(triple).put('x');
  EXPECT_EQ(locate_llama_server_in(std::nullopt, exe).value(), triple);
  std::ofstream(plain).put('x');
  EXPECT_EQ(locate_llama_server_in(std::nullopt, exe).value(), plain) << "the plain name wins";

  // "/" has no parent folder, which gives its own error instead of the not-found text.
  EXPECT_EQ(locate_llama_server_in(std::nullopt, "/").error(), "main binary has no parent dir");
}

TEST(LocateLlamaServer, ASymlinkedProgramLooksBesideItsTarget) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directories(dir.path() / "links");
  const fs::path exe = dir.path() / "real" / "Quorvanyle";
  std::ofstream(exe).put('x');
  std::ofstream(dir.path() / "real" / "llama-server").put('x');
  fs::create_symlink(exe, dir.path() / "links" / "Quorvanyle");
  // The program is reached through a link, yet the server is found beside the link's target.
  EXPECT_EQ(locate_llama_server_in(std::nullopt, dir.path() / "links" / "Quorvanyle").value(),
            dir.path() / "real" / "llama-server");
  // The not-found text names the program as the system reported it, not its target.
  fs::remove(dir.path() / "real" / "llama-server");
  auto none = locate_llama_server_in(std::nullopt, dir.path() / "links" / "Quorvanyle");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("llama-server binary not found next to " +
                                       (dir.path() / "links" / "Quorvanyle").string() + " — "))
      << none.error();
}

// Without a libraries folder the command keeps both env and cwd unset. With one, cwd becomes that
// folder and LD_LIBRARY_PATH puts it first, followed by our own value only when that is set,
// non-empty and free of the byte 0xff. For example, "/libs" and "/opt/a:/opt/b" give
// "/libs:/opt/a:/opt/b".
TEST(SetLlamaLibraryPath, PutsTheFolderFirst) {
  struct Case {
    std::optional<fs::path> libs_dir;
    std::optional<std::string> ours;
    std::optional<std::string> expected;  // the child's LD_LIBRARY_PATH entry; nothing: env untouched
  };
  const Case cases[] = {
      {std::nullopt, "/opt/a", std::nullopt},
      {"/libs", "/opt/a:/opt/b", "/libs:/opt/a:/opt/b"},
      {"/libs", std::nullopt, "/libs"},
      {"/libs", "", "/libs"},
      {"/libs", "/opt/\xff", "/libs"},
  };
  for (const auto& c : cases) {
    // The libraries folder is shared state and is set anew per case; it is reset after the loop so
    // later tests see none.
    lock_llama_paths()->libs_dir = c.libs_dir;
    ScopedEnv ours("LD_LIBRARY_PATH", c.ours);
    ChildCommand command;
    set_llama_library_path(command);
    if (!c.expected) {
      EXPECT_FALSE(command.env);
      EXPECT_FALSE(command.cwd);
      continue;
    }
    ASSERT_TRUE(command.env);
    EXPECT_EQ(command.cwd, c.libs_dir);
    std::vector<std::string> entries;
    // Collects every LD_LIBRARY_PATH entry, so a duplicate would fail the comparison with a
    // one-element list.
    for (const auto& entry : *command.env) {
      if (entry.starts_with("LD_LIBRARY_PATH=")) entries.push_back(entry);
    }
    EXPECT_EQ(entries, std::vector<std::string>{"LD_LIBRARY_PATH=" + *c.expected});
  }
  lock_llama_paths()->libs_dir.reset();
}

}  // namespace
}  // namespace dorv::edge
