// Opening URLs and paths: the scheme and tel: rules, and what reaches the desktop programs.
// The desktop's `xdg-open` and `xdg-mime` are replaced by recording stand-ins (real child
// processes) first on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "commands/desktop_open.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/common/testing/build_tree.hpp"
#include "dorv/common/testing/scoped.hpp"

namespace dorv::app {
namespace {
namespace fs = std::filesystem;

const fs::path kPeers = fs::path(::dorv::build_tree::source_dir()) / "tests" / "peers" / "desktop";

using dorv::testing::ScopedEnv;

// A log that was never written cannot be opened and gives an empty vector, which is how the tests
// check that nothing was opened or queried.
std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A private folder with the logs of the stand-ins, which are first on PATH.
class FakeDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps concurrently running test processes apart, and
    // remove_all clears a folder left behind by an earlier run that had the same id.
    dir_ = fs::temp_directory_path() / ("dorv-open-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    path_.emplace("PATH", kPeers.string() + ":" + old_path);
    open_log_.emplace("DORV_FAKE_OPEN_LOG", (dir_ / "open.log").string());
    mime_log_.emplace("DORV_FAKE_MIME_LOG", (dir_ / "mime.log").string());
    handler_.emplace("DORV_FAKE_TEL_HANDLER", "org.example.Dialer.desktop");
    // Kept unset for each test, so an opener exit status set inside one test does not carry into
    // the next.
    exit_.emplace("DORV_FAKE_OPEN_EXIT", std::nullopt);
  }
  void TearDown() override {
    // Restores every variable before the folder is deleted. The restoring runs in the reverse
    // order of SetUp, with PATH last.
    exit_.reset();
    handler_.reset();
    mime_log_.reset();
    open_log_.reset();
    path_.reset();
    fs::remove_all(dir_);
  }
  std::vector<std::string> opened() { return read_lines(dir_ / "open.log"); }
  std::vector<std::string> queried() { return read_lines(dir_ / "mime.log"); }
  void reset_logs() {
    // Run between cases so each case sees only its own calls; removing a log that does not exist
    // is not an error.
    fs::remove(dir_ / "open.log");
    fs::remove(dir_ / "mime.log");
  }

  fs::path dir_;
  std::optional<ScopedEnv> path_, open_log_, mime_log_, handler_, exit_;
};

constexpr const char* kTelQuery = "query\tdefault\tx-scheme-handler/tel";

struct UrlCase {
  std::string url;
  std::string error;  // empty: opened exactly as given
  // Whether the case expects the handler query before the opener runs.
  bool tel_query = false;
};

TEST_F(FakeDesktop, UrlsAreOpenedOrRefusedByTheirScheme) {
  const std::string scheme_refused = "refused to open URL with disallowed scheme: ";
  const std::string tel_refused = "refused to open tel: URL that is not a plain number: ";
  // Forty digits are accepted after tel:, while a forty-first digit is refused, and so is a
  // leading + in front of forty digits.
  const std::string forty(40, '5');
  const std::vector<UrlCase> cases = {
      {"https://example.com/a?b=c#d", ""},
      {"http://localhost:8080/", ""},
      {"HTTPS://Example.COM/Path", ""},
      {"mailto:someone@example.com", ""},
      {"MailTo:someone@example.com", ""},
      {"ftp://example.com/file", scheme_refused + "ftp://example.com/file"},
      {"file:///etc/passwd", scheme_refused + "file:///etc/passwd"},
      {"data:text/html,<script>alert(1)</script>",
       scheme_refused + "data:text/html,<script>alert(1)</script>"},
      {"javascript:alert(1)", scheme_refused + "javascript:alert(1)"},
      {"example.com/no-colon", scheme_refused + "example.com/no-colon"},
      {"", scheme_refused},
      {":nothing-before", scheme_refused + ":nothing-before"},
      {"1http://example.com", scheme_refused + "1http://example.com"},
      {"+tel:123", scheme_refused + "+tel:123"},
      {"ht tp://example.com", scheme_refused + "ht tp://example.com"},
      {"web+app://x", scheme_refused + "web+app://x"},
      {"tel:+1 (555) 010-9999", "", true},
      {"tel:555.010.9999", "", true},
      {"TEL:5550100", "", true},
      {"tel:" + forty, "", true},
      {"tel:++15550100", tel_refused + "tel:++15550100"},
      {"tel:+", tel_refused + "tel:+"},
      {"tel:555-CALL-NOW", tel_refused + "tel:555-CALL-NOW"},
      {"tel:", tel_refused + "tel:"},
      {"tel: ()-.", tel_refused + "tel: ()-."},
      {"tel:" + forty + "5", tel_refused + "tel:" + forty + "5"},
      {"tel:+" + forty, tel_refused + "tel:+" + forty},
      {"tel:555;ext=1", tel_refused + "tel:555;ext=1"},
      {"tel:5550100\n", tel_refused + "tel:5550100\n"},
  };
  for (const auto& c : cases) {
    reset_logs();
    Status result = open_url_blocking(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.url << ": " << result.error();
      EXPECT_EQ(opened(), std::vector<std::string>{c.url}) << c.url;
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which only has meaning
      // when there is no value.
      ASSERT_FALSE(result.has_value()) << c.url;
      EXPECT_EQ(result.error(), c.error);
      EXPECT_TRUE(opened().empty()) << c.url;
    }
    // Only accepted tel: URLs ask for the handler. Refused tel: URLs are turned down before any
    // query, and other schemes never query.
    EXPECT_EQ(queried(), c.tel_query ? std::vector<std::string>{kTelQuery}
                                     : std::vector<std::string>{})
        << c.url;
  }
}

TEST_F(FakeDesktop, TelLinksNeedAHandler) {
  // A handler answer that is empty or only whitespace counts as no handler: the query is made, but
  // nothing is opened.
  for (const char* blank : {"", "   ", "\t\n"}) {
    ScopedEnv none("DORV_FAKE_TEL_HANDLER", blank);
    reset_logs();
    Status result = open_url_blocking("tel:5550100");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "no application handles tel: links on this desktop");
    EXPECT_EQ(queried(), std::vector<std::string>{kTelQuery});
    EXPECT_TRUE(opened().empty());
  }
}

TEST_F(FakeDesktop, WithoutTheQueryToolTelLinksGoStraightToTheOpener) {
  // A PATH holding only the opener.
  fs::path only_opener = dir_ / "bin";
  fs::create_directories(only_opener);
  fs::create_symlink(kPeers / "xdg-open", only_opener / "xdg-open");
  // PATH names only the folder holding the opener link, so xdg-mime cannot be found and the
  // handler check is skipped.
  ScopedEnv path("PATH", only_opener.string());
  ASSERT_TRUE(open_url_blocking("tel:+15550100"));
  EXPECT_EQ(opened(), std::vector<std::string>{"tel:+15550100"});
  EXPECT_TRUE(queried().empty());
}

TEST_F(FakeDesktop, OpenerFailuresAreReported) {
  {
    ScopedEnv fail("DORV_FAKE_OPEN_EXIT", "4");
    Status result = open_url_blocking("https://example.com");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "xdg-open failed: the action failed (exit status 4)");
  }
  {
    // PATH names a folder that was never created, so xdg-open cannot be started, and the error
    // carries the system's message.
    ScopedEnv path("PATH", (dir_ / "empty").string());
    Status result = open_url_blocking("https://example.com");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "xdg-open: No such file or directory");
  }
}

TEST_F(FakeDesktop, PathsMustBeAbsoluteAndExist) {
  fs::path file = dir_ / "report with spaces.pdf";
  // The space-filled name must still reach the opener as one argument and appear as one unchanged
  // log line.
  std::ofstream(file) << "x";
  struct PathCase {
    std::string path;
    std::string error;
  };
  // Directories count as existing paths. The empty string is refused as non-absolute before any
  // existence check, and a path below a regular file does not exist.
  const std::vector<PathCase> cases = {
      {file.string(), ""},
      {dir_.string(), ""},
      {"", "refused to open a non-absolute path: "},
      {"relative/file.txt", "refused to open a non-absolute path: relative/file.txt"},
      {"~/file.txt", "refused to open a non-absolute path: ~/file.txt"},
      {"/definitely/not/here", "refused to open a path that does not exist: /definitely/not/here"},
      {file.string() + "/below-a-file",
       "refused to open a path that does not exist: " + file.string() + "/below-a-file"},
  };
  for (const auto& c : cases) {
    reset_logs();
    Status result = open_path_blocking(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.path << ": " << result.error();
      EXPECT_EQ(opened(), std::vector<std::string>{c.path});
    } else {
      ASSERT_FALSE(result.has_value()) << c.path;
      EXPECT_EQ(result.error(), c.error);
      EXPECT_TRUE(opened().empty());
    }
  }
  // A dangling symbolic link does not exist (links are followed).
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  Status dangling = open_path_blocking((dir_ / "dangling").string());
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error(),
            "refused to open a path that does not exist: " + (dir_ / "dangling").string());
}

TEST_F(FakeDesktop, CommandsAnswerNullOrTheErrorAsTasks) {
  // The command forms are tasks: success resolves to JSON null, and a refusal gives the same text
  // as the blocking form. Privacy settings fail at once on this platform, with no task to wait on.
  auto ok = rt::block_on(open_in_default_browser("https://example.com"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, Json(nullptr));
  auto refused = rt::block_on(open_path("relative"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused to open a non-absolute path: relative");
  auto settings = open_screen_recording_settings();
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), "open privacy settings is not available on this platform");
}

}  // namespace
}  // namespace dorv::app
