/*
 * Tests the access layer that decides whether a window may run a command and which paths it may
 * touch. It covers whole-label glob matching, the allow/deny record that turns grants into refusal
 * messages, canonical path resolution through links, dots and missing tails, scope patterns
 * matched against base folders, and base folders read from the environment. The last test puts an
 * AccessRecord with a scope into a FakeApp and drives the file-system extension through
 * scoped_path_check. A call there is checked first by its command grant for the caller's label,
 * then by that grant's scope on the canonical path. Temporary folders are canonicalised first, so
 * expected paths compare equal to resolved ones.
 */
#include "dorv/shell/access.hpp"
#include "dorv/common/testing/eventually.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/extensions/file_system.hpp"
#include "dorv/shell/testing/binary_answer.hpp"
#include "dorv/shell/testing/fake_app.hpp"

namespace dorv::shell {
namespace {

namespace fs = std::filesystem;
using dorv::testing::TempDir;

// Matching covers the whole label and is case-sensitive, so "main" rejects "Main", "main " and
// "mai". "*" takes any label, and "recorder-*" needs the full prefix including the dash, so bare
// "recorder" fails. "?" stands for exactly one character, and an empty pattern matches only the
// empty label.
TEST(AccessLabels, PatternsMatchWholeLabels) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main ", false},
      {"main", "mai", false},
      {"main", "recorder-bar", false},
      {"*", "anything", true},
      {"recorder-*", "recorder-bar", true},
      {"recorder-*", "recorder", false},
      {"m?in", "main", true},
      {"", "", true},
      {"", "main", false},
  };
  // Streaming the pattern and the label names the failing case in the gtest message.
  for (const auto& c : cases)
    EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " / " << c.label;
}

TEST(AccessRecordTest, GrantsDenialsAndRefusals) {
  CommandGrants allowed;
  allowed["plugin:a|one"] = {Grant{{"main"}, {}, {}}};
  allowed["plugin:a|two"] = {Grant{{"main"}, {}, {}}, Grant{{"main"}, {}, {}}};
  allowed["plugin:a|any"] = {Grant{{"*"}, {}, {}}};
  allowed["plugin:a|view"] = {Grant{{}, {"panel-*"}, {}}};
  // A deny table has the same shape as the allow table and is consulted for the same command name.
  CommandGrants denied;
  denied["plugin:a|any"] = {Grant{{"blocked"}, {}, {}}};
  // The third argument is the scope map keyed by the grants' third field; none is needed here.
  AccessRecord record(allowed, denied, {});

  // refuse returns nullopt when the call may go ahead. Otherwise it returns the message, which is
  // the same for a label that no grant lists and for a command that no table knows.
  EXPECT_EQ(record.refuse("main", "plugin:a|one"), std::nullopt);
  EXPECT_EQ(record.refuse("other", "plugin:a|one"), "Command plugin:a|one not allowed by ACL");
  EXPECT_EQ(record.refuse("main", "plugin:a|missing"),
            "Command plugin:a|missing not allowed by ACL");
  // Both identical grants are returned, so duplicates are not merged: the size is 2.
  EXPECT_EQ(record.grants_for("main", "plugin:a|two").size(), 2u);
  EXPECT_EQ(record.refuse("anyone", "plugin:a|any"), std::nullopt);
  // "blocked" matches the allow pattern "*" but also the deny grant, and the deny wins.
  EXPECT_EQ(record.refuse("blocked", "plugin:a|any"), "Command plugin:a|any not allowed by ACL");
  EXPECT_EQ(record.refuse("panel-1", "plugin:a|view"), std::nullopt);
  // "main" does not match "panel-*", so refuse yields a message, which makes the optional true.
  EXPECT_TRUE(record.refuse("main", "plugin:a|view"));
  EXPECT_FALSE(record.own_commands_checked());
}

// The fixture builds a tree under the canonical temp root: a real folder holding one file, an
// absolute and a relative folder link, and a file link that goes through the relative link. It
// also adds a link to a path that does not exist and two links pointing at each other.
class CanonicalPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temp folder may itself lie under a link, and every expected value below is written from
    // root_, so the root must already be resolved.
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "real" / "sub");
    std::ofstream(root_ / "real" / "sub" / "f.txt") << "x";
    fs::create_directory_symlink(root_ / "real", root_ / "abs-link");
    // The relative target "real/sub" is resolved against the link's own folder, root_.
    fs::create_directory_symlink("real/sub", root_ / "rel-link");
    // "chain" takes two hops: to rel-link/f.txt, then through rel-link to real/sub/f.txt.
    fs::create_symlink("rel-link/f.txt", root_ / "chain");
    fs::create_symlink(root_ / "elsewhere" / "target.txt", root_ / "dangling");
    fs::create_symlink(root_ / "loop-b", root_ / "loop-a");
    fs::create_symlink(root_ / "loop-a", root_ / "loop-b");
  }
  TempDir dir_;
  fs::path root_;
};

TEST_F(CanonicalPath, ResolvesLinksDotsAndMissingTails) {
  struct Case {
    fs::path input;
    fs::path expected;
  };
  // Missing tails are kept as written (real/new/deeper/file). A ".." after a missing component
  // removes it, so real/new/../other gives real/other. ".." above "/" stays at "/".
  const Case cases[] = {
      {root_ / "real" / "sub" / "f.txt", root_ / "real" / "sub" / "f.txt"},
      {root_ / "abs-link" / "sub" / "f.txt", root_ / "real" / "sub" / "f.txt"},
      {root_ / "rel-link" / "f.txt", root_ / "real" / "sub" / "f.txt"},
      {root_ / "chain", root_ / "real" / "sub" / "f.txt"},
      {root_ / "real" / "." / "sub" / ".." / "sub" / "f.txt", root_ / "real" / "sub" / "f.txt"},
      // ".." after a link climbs from the link's target, not from the link's folder.
      {root_ / "rel-link" / ".." / "sub" / "f.txt", root_ / "real" / "sub" / "f.txt"},
      {root_ / "real" / "new" / "deeper" / "file", root_ / "real" / "new" / "deeper" / "file"},
      {root_ / "real" / "new" / ".." / "other", root_ / "real" / "other"},
      // A dangling link is followed: a file created through it lands at the target.
      {root_ / "dangling", root_ / "elsewhere" / "target.txt"},
      {fs::path("/") / ".." / "..", fs::path("/")},
  };
  for (const auto& c : cases) {
    auto canonical = canonical_path(c.input);
    // canonical_path returns a result holding either the path or an error text, which is printed
    // when it fails.
    ASSERT_TRUE(canonical) << c.input << ": " << canonical.error();
    EXPECT_EQ(*canonical, c.expected) << c.input;
  }
  // Only absolute inputs are accepted; a relative one is an error, not a resolution against the
  // working folder.
  EXPECT_FALSE(canonical_path("relative/path"));
  // loop-a leads to loop-b, which leads back to loop-a, so resolution gives up with the system's
  // symbolic-link loop message.
  auto loop = canonical_path(root_ / "loop-a" / "x");
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().starts_with("too many levels of symbolic links")) << loop.error();
}

// Home and outside are separate temp folders. Home holds Docs/a/b, a dot folder and a folder whose
// name contains glob characters. Docs/escape.wav links to a file in the outside folder, and
// docs-link links to Docs itself. dirs_ maps $HOME and $DOCUMENT onto this tree.
class ScopeMatching : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(home_dir_.path());
    outside_ = fs::canonical(outside_dir_.path());
    fs::create_directories(home_ / "Docs" / "a" / "b");
    fs::create_directories(home_ / ".hidden");
    fs::create_directories(home_ / "we[ir]d*");
    dirs_.home = home_;
    dirs_.document = home_ / "Docs";
    std::ofstream(outside_ / "x.wav") << "x";
    fs::create_symlink(outside_ / "x.wav", home_ / "Docs" / "escape.wav");
    fs::create_directory_symlink(home_ / "Docs", home_ / "docs-link");
  }
  // This goes through path_allowed with the fixture's base folders, so each test can change dirs_
  // before asking.
  bool allowed(const Scope& scope, const fs::path& path) const {
    return path_allowed(scope, path, dirs_);
  }

  TempDir home_dir_{"dorv-home"};
  TempDir outside_dir_{"dorv-outside"};
  fs::path home_, outside_;
  BaseDirs dirs_;
};

TEST_F(ScopeMatching, WildcardsAndDoubleStars) {
  // "**" spans zero or more folders, while "*" matches within one component. Paths are resolved
  // before matching, which is why a link into Docs passes and a link out of it fails.
  Scope wav{{"$DOCUMENT/**/*.wav"}, {}};
  EXPECT_TRUE(allowed(wav, home_ / "Docs" / "x.wav")) << "** also matches no folder";
  EXPECT_TRUE(allowed(wav, home_ / "Docs" / "a" / "b" / "x.wav"));
  EXPECT_FALSE(allowed(wav, home_ / "Docs" / "a" / "x.txt"));
  EXPECT_FALSE(allowed(wav, home_ / "x.wav"));
  // Docs/a/../.. resolves to home_/x.wav, which is outside $DOCUMENT.
  EXPECT_FALSE(allowed(wav, home_ / "Docs" / "a" / ".." / ".." / "x.wav"))
      << ".. leaves the folder";
  EXPECT_TRUE(allowed(wav, home_ / "docs-link" / "a" / "x.wav")) << "a link into the folder";
  EXPECT_FALSE(allowed(wav, home_ / "Docs" / "escape.wav")) << "a link out of the folder";
  EXPECT_FALSE(allowed(wav, "Docs/x.wav")) << "relative paths are never inside";

  Scope direct{{"$DOCUMENT/Dorv/*"}, {}};
  EXPECT_TRUE(allowed(direct, home_ / "Docs" / "Dorv" / "notes.txt"));
  EXPECT_FALSE(allowed(direct, home_ / "Docs" / "Dorv" / "sub" / "notes.txt"));
  EXPECT_FALSE(allowed(direct, home_ / "Docs" / "Dorv")) << "* needs a component";

  Scope below{{"$DOCUMENT/**"}, {}};
  EXPECT_TRUE(allowed(below, home_ / "Docs" / "new.txt"));
  EXPECT_TRUE(allowed(below, home_ / "Docs" / "a" / "b" / "c" / "new.txt"));
  EXPECT_FALSE(allowed(below, home_ / "Docs")) << "the folder itself is not below it";
  // "Docsx" shares the string prefix "Docs" but is a different component; matching goes by
  // components, not by string prefix.
  EXPECT_FALSE(allowed(below, home_ / "Docsx" / "new.txt"));
}

// Wildcards do not match a component that starts with a dot, whether it is a folder (.hidden) or a
// file (.x.wav). Writing the dot name in the pattern admits it.
TEST_F(ScopeMatching, HiddenComponentsNeedALiteralDot) {
  Scope home_wav{{"$HOME/**/*.wav"}, {}};
  EXPECT_FALSE(allowed(home_wav, home_ / ".hidden" / "x.wav"));
  EXPECT_FALSE(allowed(home_wav, home_ / ".x.wav"));
  Scope literal{{"$HOME/.hidden/*.wav"}, {}};
  EXPECT_TRUE(allowed(literal, home_ / ".hidden" / "x.wav"));
}

// A base folder's value is inserted literally, so its [ ] and * are ordinary characters:
// "we[ir]d*" matches itself and not "weird". An unset base, an unknown variable and a pattern with
// no variable all allow nothing.
TEST_F(ScopeMatching, BaseFoldersAreLiteralAndMustBeKnown) {
  dirs_.document = home_ / "we[ir]d*";
  Scope odd{{"$DOCUMENT/*.wav"}, {}};
  EXPECT_TRUE(allowed(odd, home_ / "we[ir]d*" / "x.wav"));
  EXPECT_FALSE(allowed(odd, home_ / "weird" / "x.wav"));

  dirs_.document.reset();
  EXPECT_FALSE(allowed(Scope{{"$DOCUMENT/**"}, {}}, home_ / "x.txt"));
  EXPECT_FALSE(allowed(Scope{{"$UNKNOWN/**"}, {}}, home_ / "x.txt"));
  EXPECT_FALSE(allowed(Scope{{"/abs/**"}, {}}, "/abs/x"));
}

TEST_F(ScopeMatching, DenyWinsOverAllow) {
  // A Scope's first list allows and its second denies; a path in both lists is refused.
  Scope scope{{"$HOME/**"}, {"$HOME/Docs/**"}};
  EXPECT_TRUE(allowed(scope, home_ / "a.txt"));
  EXPECT_FALSE(allowed(scope, home_ / "Docs" / "a.txt"));
}

// A user-dirs.dirs file is written into a fake XDG_CONFIG_HOME. "$HOME/..." is expanded against
// HOME, and an absolute value is taken as it is. A folder set to exactly "$HOME/" counts as
// disabled. app_local_data comes only from the argument to from_environment.
TEST(BaseDirsTest, UserFoldersComeFromUserDirsAndDisabledOnesStayUnset) {
  TempDir home("dorv-home");
  fs::create_directories(home.path() / "cfg");
  std::ofstream(home.path() / "cfg" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\n"
      << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
      << "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n"
      << "XDG_DOCUMENTS_DIR=\"$HOME/\"\n"
      << "XDG_MUSIC_DIR=\"$HOME/Music\"\n";
  // Each ScopedEnv puts the variable back when it leaves scope.
  dorv::testing::ScopedEnv home_env("HOME", home.path().string());
  dorv::testing::ScopedEnv config_env("XDG_CONFIG_HOME", (home.path() / "cfg").string());
  auto dirs = BaseDirs::from_environment(home.path() / "data");
  EXPECT_EQ(dirs.home, home.path());
  EXPECT_EQ(dirs.desktop, home.path() / "Schreibtisch");
  EXPECT_EQ(dirs.download, fs::path("/srv/downloads"));
  EXPECT_EQ(dirs.document, std::nullopt) << "a folder set to the home folder is disabled";
  EXPECT_EQ(dirs.app_local_data, home.path() / "data");

  // This points the config folder at a path that does not exist, so no user folders are read.
  // Passing nullopt leaves app_local_data unset as well.
  dorv::testing::ScopedEnv no_config("XDG_CONFIG_HOME", (home.path() / "none").string());
  auto bare = BaseDirs::from_environment(std::nullopt);
  EXPECT_FALSE(bare.document || bare.download || bare.desktop || bare.app_local_data);
}

// The file-system extension with the scope check of the context's record.
struct FsAnswer {
  bool ok = false;
  Json value;
};

// This sends "plugin:fs|<op>" as the given window label and waits up to kEventuallyLimit for
// either responder callback. The promise is shared so that both callbacks reach it and it outlives
// this frame if an answer arrives late. Binary answers are turned into JSON arrays of byte values
// so they compare with Json literals.
FsAnswer call_fs(Extension& ext, const std::shared_ptr<testing::FakeApp>& app,
                 const std::string& label, const std::string& op, Json args) {
  auto promise = std::make_shared<std::promise<FsAnswer>>();
  auto future = promise->get_future();
  InvokeRequest request{"plugin:fs|" + op, std::move(args), label, app,
                        Responder([promise](bool ok, std::string body) { promise->set_value({ok, Json::parse(body)}); },
                                  [promise](BinaryAnswer bytes) {
                                    promise->set_value({true, testing::binary_as_json(std::move(bytes))});
                                  })};
  ext.handle(request, op);
  // A missing answer is recorded as a failure, and the function returns instead of blocking the
  // test for good.
  if (future.wait_for(dorv::testing::kEventuallyLimit) != std::future_status::ready) {
    ADD_FAILURE() << op << ": no answer";
    return {false, Json("no answer")};
  }
  return future.get();
}

// recordings/r.wav is a real file, and recordings/link.wav links to a file in a second temp
// folder. Only "main" gets read_file and write_file, both with scope 1, which allows direct
// children of $APPLOCALDATA/recordings. set_data_dir(root) makes $APPLOCALDATA resolve to root.
TEST(ScopedPathCheck, ConfinesTheFileSystemExtensionToTheWindowsScopes) {
  TempDir data("dorv-data");
  TempDir other("dorv-other");
  fs::path root = fs::canonical(data.path());
  fs::create_directories(root / "recordings");
  std::ofstream(root / "recordings" / "r.wav") << "RIFF";
  std::ofstream(fs::canonical(other.path()) / "secret.wav") << "no";
  fs::create_symlink(fs::canonical(other.path()) / "secret.wav", root / "recordings" / "link.wav");

  CommandGrants allowed;
  allowed["plugin:fs|read_file"] = {Grant{{"main"}, {}, 1}};
  allowed["plugin:fs|write_file"] = {Grant{{"main"}, {}, 1}};
  std::map<std::uint64_t, Scope> scopes{{1, Scope{{"$APPLOCALDATA/recordings/*"}, {}}}};
  auto app = testing::FakeApp::create();
  app->mutable_context().access = std::make_shared<AccessRecord>(allowed, CommandGrants{}, scopes);
  app->set_data_dir(root);
  auto ext = make_file_system_extension(scoped_path_check());
  // setup must succeed before handle is called.
  ASSERT_TRUE(ext.setup(*app));

  auto read = call_fs(ext, app, "main", "read_file",
                      Json{{"path", (root / "recordings" / "r.wav").string()}});
  EXPECT_TRUE(read.ok) << read.value;
  // The four character literals turn into their byte codes, matching how read_file answers with
  // the file's bytes.
  EXPECT_EQ(read.value, Json::array({'R', 'I', 'F', 'F'}));

  // The link resolves into the other temp folder, ".." leaves recordings, and root/elsewhere.wav
  // was never inside it. All three are refused with the path as given, not the resolved one.
  for (const auto& path : {root / "recordings" / "link.wav", root / "recordings" / ".." / "x.wav",
                           root / "elsewhere.wav"}) {
    auto refused = call_fs(ext, app, "main", "read_file", Json{{"path", path.string()}});
    EXPECT_FALSE(refused.ok) << path;
    EXPECT_EQ(refused.value, "forbidden path: " + path.string());
  }
  // "recorder-bar" has no grant for read_file, so it is refused at the command level before any
  // scope is looked at.
  auto other_window = call_fs(ext, app, "recorder-bar", "read_file",
                              Json{{"path", (root / "recordings" / "r.wav").string()}});
  EXPECT_FALSE(other_window.ok);

  // new.txt does not exist yet. Its missing tail still resolves to a direct child of recordings,
  // so the write is allowed and creates the file.
  auto written =
      call_fs(ext, app, "main", "write_file",
              Json{{"path", (root / "recordings" / "new.txt").string()}, {"data", "hi"}});
  EXPECT_TRUE(written.ok) << written.value;
  EXPECT_TRUE(fs::exists(root / "recordings" / "new.txt"));
}

}  // namespace
}  // namespace dorv::shell
