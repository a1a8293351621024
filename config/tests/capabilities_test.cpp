/*
 * Checks the access record from both sides. One side is its shape: 124 plugin keys, how they split
 * between the two windows, and the two fs scopes. The other is the admit-or-refuse answer for
 * chosen commands under each window label. A fixture with a temporary home folder, an XDG
 * user-dirs file and links leading out of it shows which file paths the fs scopes admit for
 * reading and for writing.
 */
#include "dorv/config/capabilities.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "dorv/common/testing/scoped.hpp"

namespace dorv::config {
namespace {

namespace fs = std::filesystem;
using dorv::testing::ScopedEnv;
using dorv::testing::TempDir;

constexpr const char* kMain = "main";
constexpr const char* kBar = "recorder-bar";

TEST(Capabilities, TheRecordHasTheGrantedCommandsAndNothingElse) {
  auto record = build_access_record();
  ASSERT_TRUE(record);
  // The 124 keys split into 92 for both windows, 29 for "main" only and 3 for "recorder-bar" only,
  // as the counters below confirm.
  EXPECT_EQ(record->allowed().size(), 124u);
  EXPECT_TRUE(record->denied().empty());
  EXPECT_FALSE(record->own_commands_checked());

  std::size_t both = 0, main_only = 0, bar_only = 0, main_commands = 0, main_grants = 0,
              bar_commands = 0;
  for (const auto& [key, grants] : record->allowed()) {
    EXPECT_TRUE(key.starts_with("plugin:"))
        << key << ": the application's own commands need no grant";
    ASSERT_FALSE(grants.empty()) << key;
    std::set<std::string> windows;
    for (const auto& grant : grants) {
      ASSERT_EQ(grant.windows.size(), 1u) << key;
      EXPECT_TRUE(grant.webviews.empty()) << key;
      windows.insert(grant.windows.front());
      if (grant.windows.front() == kMain) ++main_grants;
      // Only fs keys carry a scope id; every other grant is unscoped.
      EXPECT_EQ(grant.scope.has_value(), key.starts_with("plugin:fs|")) << key;
    }
    bool main = windows.contains(kMain), bar = windows.contains(kBar);
    // Every grant must name one of the two known labels; any other label would make the set larger
    // than this sum.
    EXPECT_EQ(windows.size(), static_cast<std::size_t>(main) + static_cast<std::size_t>(bar))
        << key;
    both += main && bar;
    main_only += main && !bar;
    bar_only += bar && !main;
    main_commands += main;
    bar_commands += bar;
  }
  EXPECT_EQ(both, 92u);
  EXPECT_EQ(main_only, 29u);
  EXPECT_EQ(bar_only, 3u);
  EXPECT_EQ(main_commands, 121u);
  // 121 keys admit "main" but it holds 124 grants, because each of the three dialog commands adds
  // a second one.
  EXPECT_EQ(main_grants, 124u);
  EXPECT_EQ(bar_commands, 95u);
  // The test expects keys in lexicographic order, so the first and last keys follow from the
  // table's contents.
  EXPECT_EQ(record->allowed().begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(record->allowed().rbegin()->first, "plugin:window|title");

  ASSERT_EQ(record->scopes().size(), 2u);
  EXPECT_EQ(record->scopes().at(1).allow,
            (std::vector<std::string>{"$APPLOCALDATA/recordings/*", "$DOCUMENT/Dorv/*",
                                      "$DOCUMENT/**/*.wav", "$HOME/**/*.wav", "$DOCUMENT/**/*.png",
                                      "$HOME/**/*.png"}));
  EXPECT_EQ(record->scopes().at(2).allow,
            (std::vector<std::string>{"$DOCUMENT/**", "$DOWNLOAD/**", "$DESKTOP/**"}));
  EXPECT_TRUE(record->scopes().at(1).deny.empty() && record->scopes().at(2).deny.empty());
}

TEST(Capabilities, EachWindowMayCallExactlyItsGrants) {
  auto record = build_access_record();
  struct Case {
    const char* command;
    bool main;
    bool bar;
  };
  const Case cases[] = {
      {"plugin:app|version", true, true},
      {"plugin:app|shell_version", true, true},
      {"plugin:app|exit", false, false},
      {"plugin:event|listen", true, true},
      {"plugin:event|emit_to", true, true},
      {"plugin:image|from_bytes", true, true},
      {"plugin:menu|popup", true, true},
      {"plugin:path|resolve_directory", true, true},
      {"plugin:resources|close", true, true},
      {"plugin:tray|set_title", true, true},
      {"plugin:webview|webview_size", true, true},
      {"plugin:webview|create_webview", false, false},
      {"plugin:window|title", true, true},
      {"plugin:window|is_visible", true, true},
      {"plugin:window|start_dragging", false, true},
      {"plugin:window|set_size", false, true},
      {"plugin:window|minimize", false, true},
      {"plugin:window|close", false, false},
      {"plugin:window|set_title", false, false},
      {"plugin:deep-link|get_current", true, false},
      {"plugin:deep-link|register", false, false},
      {"plugin:dialog|open", true, false},
      {"plugin:dialog|message", true, false},
      {"plugin:dialog|ask", false, false},
      {"plugin:fs|read_file", true, false},
      {"plugin:fs|write_file", true, false},
      {"plugin:fs|open", true, false},
      {"plugin:fs|write", true, false},
      {"plugin:fs|read_text_file", false, false},
      {"plugin:fs|mkdir", false, false},
      {"plugin:fs|exists", false, false},
      {"plugin:notification|notify", true, false},
      {"plugin:notification|request_permission", true, false},
      {"plugin:process|restart", true, false},
      {"plugin:process|exit", false, false},
      {"plugin:opener|open_url", false, false},
      {"plugin:opener|open_path", false, false},
      {"plugin:updater|check", true, false},
      {"plugin:updater|download_and_install", true, false},
      // Names are whole and case-sensitive.
      {"plugin:window|Title", false, false},
      {"plugin:window|title ", false, false},
      {"window|title", false, false},
  };
  for (const auto& c : cases) {
    // Each command is asked for both labels: an admitted call returns no refusal, and a refused
    // one returns the ACL message naming the command.
    for (auto [label, expected] : {std::pair{kMain, c.main}, std::pair{kBar, c.bar}}) {
      auto refusal = record->refuse(label, c.command);
      if (expected)
        EXPECT_EQ(refusal, std::nullopt) << label << " " << c.command;
      else
        EXPECT_EQ(refusal, fmt::format("Command {} not allowed by ACL", c.command))
            << label << " " << c.command;
    }
    // A window with any other label gets no shell operation at all.
    for (const char* other : {"settings", "Main", "", "main "})
      EXPECT_TRUE(record->refuse(other, c.command)) << other << " " << c.command;
  }
  // A dialog command has two grants for "main"; admitting it once is all they do.
  EXPECT_EQ(record->grants_for(kMain, "plugin:dialog|save").size(), 2u);
}

// Each test gets a fresh temporary home holding the XDG folder file, the folders the scopes name,
// and two links that point outside it.
class CapabilityScopes : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(home_dir_.path());
    outside_ = fs::canonical(outside_dir_.path());
    fs::create_directories(home_ / ".config");
    // With XDG_CONFIG_HOME unset below, user-dirs.dirs is looked up under $HOME/.config; this file
    // places the documents, downloads and desktop folders inside the temporary home.
    std::ofstream(home_ / ".config" / "user-dirs.dirs")
        << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
        << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n";
    for (const char* folder : {"Documents/Dorv", "Downloads", "Desktop", "music/live",
                               ".local/share/com.zyq.desktop/recordings"})
      fs::create_directories(home_ / folder);
    std::ofstream(outside_ / "stolen.wav") << "x";
    // A link inside home that points at a file outside it, so the read scope must judge the
    // target, not the link's name.
    fs::create_symlink(outside_ / "stolen.wav", home_ / "music" / "innocent.wav");
    // planted.txt is never created, so this link dangles.
    fs::create_symlink(outside_ / "planted.txt", home_ / "Documents" / "dangling.txt");
    // The argument is the app-local-data folder against which the recordings pattern is resolved.
    dirs_ = shell::BaseDirs::from_environment(home_ / ".local/share/com.zyq.desktop");
  }

  // check_path returns a value only when both the command list and the path scope admit; these
  // helpers reduce that to a bool.
  bool reads(const fs::path& path, const char* window = kMain) const {
    return record_->check_path(window, "plugin:fs|read_file", path, dirs_).has_value();
  }
  bool writes(const fs::path& path, const char* window = kMain) const {
    return record_->check_path(window, "plugin:fs|write_file", path, dirs_).has_value();
  }

  // Members start in declaration order, so home_dir_ exists before home_env_ reads its path and
  // points HOME at it; record_ is built before SetUp runs.
  TempDir home_dir_{"dorv-home"};
  TempDir outside_dir_{"dorv-outside"};
  fs::path home_, outside_;
  ScopedEnv home_env_{"HOME", fs::canonical(home_dir_.path()).string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
  std::shared_ptr<const shell::AccessRecord> record_ = build_access_record();
  shell::BaseDirs dirs_;
};

TEST_F(CapabilityScopes, ReadingRecordingsAndImages) {
  EXPECT_TRUE(reads(home_ / "music" / "live" / "set.wav"));
  EXPECT_TRUE(reads(home_ / "take.wav")) << "** also matches no folder";
  EXPECT_TRUE(reads(home_ / "Documents" / "deep" / "shot.png"));
  EXPECT_TRUE(reads(home_ / "Documents" / "Dorv" / "notes.txt"));
  EXPECT_TRUE(reads(home_ / ".local/share/com.zyq.desktop/recordings/r.wav"));
  EXPECT_TRUE(reads(home_ / ".local/share/com.zyq.desktop/recordings/screenshot.png"));

  EXPECT_FALSE(reads(home_ / "notes.txt")) << "a .txt under the home folder";
  EXPECT_FALSE(reads(home_ / "Documents" / "Dorv" / "sub" / "notes.txt"));
  EXPECT_FALSE(reads(home_ / ".ssh" / "key.wav")) << "hidden folders need a literal dot";
  EXPECT_FALSE(reads(home_ / "music" / "innocent.wav")) << "a link out of the scope";
  // The path is resolved before matching, so .. that climbs out of home is judged by where it
  // lands.
  EXPECT_FALSE(reads(home_ / "Documents" / ".." / ".." / "etc.wav")) << ".. out of the home folder";
  EXPECT_FALSE(reads(outside_ / "stolen.wav"));
  // "recorder-bar" has no fs grant, so it is refused before any scope is consulted.
  EXPECT_FALSE(reads(home_ / "music" / "live" / "set.wav", kBar)) << "the list refuses first";

  auto refusal = record_->check_path(kMain, "plugin:fs|read_file", home_ / "notes.txt", dirs_);
  ASSERT_FALSE(refusal);
  // Scope refusals name the path as it was given.
  EXPECT_EQ(refusal.error(), "forbidden path: " + (home_ / "notes.txt").string());
}

TEST_F(CapabilityScopes, WritingBelowDocumentsDownloadsAndDesktop) {
  EXPECT_TRUE(writes(home_ / "Documents" / "report.pdf"));
  EXPECT_TRUE(writes(home_ / "Documents" / "new" / "folder" / "file.txt"));
  EXPECT_TRUE(writes(home_ / "Downloads" / "model.gguf"));
  EXPECT_TRUE(writes(home_ / "Desktop" / "shot.png"));
  EXPECT_TRUE(record_->check_path(kMain, "plugin:fs|open", home_ / "Desktop" / "a", dirs_));

  // write_file is on main's list, but scope 2 does not reach the app-local-data folder.
  EXPECT_FALSE(writes(home_ / ".local/share/com.zyq.desktop/recordings/r.wav"))
      << "the list admits write_file but its scope does not cover the recordings";
  EXPECT_FALSE(writes(home_ / "take.wav"));
  EXPECT_FALSE(writes(home_ / "Documents" / "dangling.txt")) << "a dangling link out of the scope";
  EXPECT_FALSE(writes(home_ / "Downloads" / ".." / ".bashrc"));
  // read_text_file has no grant at all.
  EXPECT_FALSE(
      record_->check_path(kMain, "plugin:fs|read_text_file", home_ / "Documents" / "a", dirs_));
}

TEST_F(CapabilityScopes, AFolderSetToHomeCoversNothing) {
  // Rewrites the folder file so that documents is the home folder itself, then resolves the base
  // folders again with no app-local-data folder.
  std::ofstream(home_ / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/\"\n";
  dirs_ = shell::BaseDirs::from_environment(std::nullopt);
  // With documents set to home, scope 2 admits nothing here, not even under home/Documents, while
  // the $HOME read patterns still apply.
  EXPECT_FALSE(writes(home_ / "anything.txt"));
  EXPECT_FALSE(writes(home_ / "Documents" / "report.pdf"));
  EXPECT_TRUE(reads(home_ / "take.wav")) << "$HOME patterns still apply";
}

}  // namespace
}  // namespace dorv::config
