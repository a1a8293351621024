/*
 * Tests the deep-link extension. It covers parsing a URL's scheme, picking a link out of
 * command-line arguments, reading the schemes from the plugin configuration, and the extension's
 * get_current answer and new-url event. It also covers registering the program as a scheme handler
 * through a desktop entry. The desktop tests point XDG_DATA_HOME and XDG_CONFIG_HOME into a temp
 * folder, so registration and the xdg-mime query only touch that folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/extensions/deep_link.hpp"
#include "dorv/shell/testing/fake_app.hpp"

namespace dorv::shell {
namespace {

namespace fs = std::filesystem;
using dorv::testing::run_command;
using dorv::testing::ScopedEnv;
using dorv::testing::TempDir;
using testing::FakeApp;

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Schemes sit at plugins["deep-link"]["desktop"]["schemes"], and the product name becomes the
// entry's Name= line.
AppConfig deep_link_config(Json schemes) {
  AppConfig config;
  config.product_name = "Quorvanyle";
  config.plugins.emplace("deep-link", Json{{"desktop", Json{{"schemes", std::move(schemes)}}}});
  return config;
}

// The scheme comes back lowercased after surrounding blanks are trimmed. The whole URL must still
// be valid: there is no scheme without a colon or with a leading digit. Blanks, control
// characters, a bad percent escape, an unclosed bracket, or a port that is above 65535 or not
// numeric all refuse it.
TEST(DeepLinkUrl, ParsesTheSchemeOrRefuses) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"zyq-desktop://auth/callback?code=1#x", "zyq-desktop"},
      {"ZYQ-Desktop://open", "zyq-desktop"},
      {"zyq-desktop:open", "zyq-desktop"},
      {"zyq-desktop:///path", "zyq-desktop"},
      {"  zyq-desktop://open  ", "zyq-desktop"},  // surrounding blanks are trimmed
      {"zyq-desktop://user@host:8080/p", "zyq-desktop"},
      {"zyq-desktop://[::1]:9/p", "zyq-desktop"},
      {"https://example.com/", "https"},
      {"zyq-desktop", std::nullopt},                // no colon
      {"", std::nullopt},
      {"1zyq://x", std::nullopt},                   // a scheme starts with a letter
      {"zy q://x", std::nullopt},
      {"zyq-desktop://ho st/", std::nullopt},       // blank in the host
      {"zyq-desktop://host:99999/", std::nullopt},  // port out of range
      {"zyq-desktop://host:8a/", std::nullopt},
      {"zyq-desktop://h<o>st/", std::nullopt},
      {"zyq-desktop://%zz/", std::nullopt},
      {"zyq-desktop://[::1/", std::nullopt},
      {"zyq-desktop://x/\nrest", std::nullopt},     // control characters
      {"zyq-desktop://x/\x7f", std::nullopt},
      {"/home/user/file.txt", std::nullopt},
  };
  for (const auto& [text, scheme] : cases) EXPECT_EQ(parse_url_scheme(text), scheme) << text;
}

// A link is taken only when exactly one argument follows the program name and its scheme is
// configured. The scheme is compared without regard to case, but the argument is returned
// unchanged. Two links, an invalid URL or an empty scheme list give nothing.
TEST(DeepLinkUrl, OnlyOneArgumentOfAConfiguredSchemeIsALink) {
  const std::vector<std::string> schemes = {"zyq-desktop"};
  using Args = std::vector<std::string>;
  EXPECT_EQ(deep_link_from_args(Args{"prog", "zyq-desktop://open/1"}, schemes), "zyq-desktop://open/1");
  EXPECT_EQ(deep_link_from_args(Args{"prog", "ZYQ-DESKTOP:x"}, schemes), "ZYQ-DESKTOP:x");
  EXPECT_EQ(deep_link_from_args(Args{}, schemes), std::nullopt);
  EXPECT_EQ(deep_link_from_args(Args{"prog"}, schemes), std::nullopt);
  EXPECT_EQ(deep_link_from_args(Args{"prog", "zyq-desktop://a", "zyq-desktop://b"}, schemes), std::nullopt);
  EXPECT_EQ(deep_link_from_args(Args{"prog", "https://example.com"}, schemes), std::nullopt);
  EXPECT_EQ(deep_link_from_args(Args{"prog", "zyq-desktop://bad host"}, schemes), std::nullopt);
  EXPECT_EQ(deep_link_from_args(Args{"prog", "zyq-desktop://a"}, {}), std::nullopt);
}

TEST(DeepLinkUrl, SchemesComeFromTheConfiguration) {
  // Entries that are not strings are skipped and names are lowercased, so 3 drops out and "Other"
  // becomes "other". A missing or wrongly shaped desktop entry gives an empty list.
  EXPECT_EQ(deep_link_schemes(deep_link_config(Json::array({"zyq-desktop", 3, "Other"}))),
            (std::vector<std::string>{"zyq-desktop", "other"}));
  EXPECT_TRUE(deep_link_schemes(AppConfig{}).empty());
  AppConfig wrong;
  wrong.plugins.emplace("deep-link", Json{{"desktop", "zyq-desktop"}});
  EXPECT_TRUE(deep_link_schemes(wrong).empty());
}

TEST(DeepLinkExtension, RecordsLinksAndAnswersGetCurrent) {
  auto app = FakeApp::create();
  app->mutable_context().config = deep_link_config(Json::array({"zyq-desktop"}));
  // The start arguments given here are what get_current reports first.
  auto ext = make_deep_link_extension({"prog", "zyq-desktop://first"});
  ASSERT_TRUE(ext.setup(*app));

  // ok is read right after handle returns, so this depends on get_current answering before handle
  // returns.
  auto get_current = [&] {
    Json answer;
    bool ok = false;
    InvokeRequest call{"plugin:deep-link|get_current", Json::object(), "main", app,
                       Responder([&](bool accepted, std::string body) {
                         ok = accepted;
                         answer = Json::parse(body);
                       })};
    EXPECT_TRUE(ext.handle(call, "get_current"));
    EXPECT_TRUE(ok);
    return answer;
  };
  EXPECT_EQ(get_current(), Json::array({"zyq-desktop://first"}));

  // A second start with other arguments changes nothing and emits nothing.
  for (const auto& args : {std::vector<std::string>{"prog"}, std::vector<std::string>{"prog", "a", "b"},
                           std::vector<std::string>{"prog", "mailto:x@example.com"},
                           std::vector<std::string>{"prog", "zyq-desktop://a", "zyq-desktop://b"}}) {
    // None of these holds exactly one argument of a configured scheme, so each start is ignored.
    deep_link_handle_args(*app, args);
  }
  EXPECT_TRUE(app->emitted().empty());
  EXPECT_EQ(get_current(), Json::array({"zyq-desktop://first"}));

  deep_link_handle_args(*app, {"prog", "zyq-desktop://second?x=1"});
  auto emitted = app->emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "deep-link://new-url");
  EXPECT_EQ(emitted[0].label, "");
  EXPECT_EQ(emitted[0].payload, Json::array({"zyq-desktop://second?x=1"}));
  EXPECT_EQ(get_current(), Json::array({"zyq-desktop://second?x=1"}));

  // handle returns false for an operation the extension does not know.
  InvokeRequest unknown{"plugin:deep-link|register", Json::object(), "main", app, Responder([](bool, std::string) {})};
  EXPECT_FALSE(ext.handle(unknown, "register"));
}

TEST(DeepLinkExtension, WithoutALinkGetCurrentIsNull) {
  auto app = FakeApp::create();
  app->mutable_context().config = deep_link_config(Json::array({"zyq-desktop"}));
  auto ext = make_deep_link_extension({"prog"});
  ASSERT_TRUE(ext.setup(*app));
  std::string body;
  InvokeRequest call{"plugin:deep-link|get_current", Json::object(), "main", app,
                     Responder([&](bool, std::string text) { body = text; })};
  ASSERT_TRUE(ext.handle(call, "get_current"));
  // With no link the body is the JSON literal null, not an empty array.
  EXPECT_EQ(body, "null");
}

TEST(DeepLinkDesktop, ExecArgumentsAreQuoted) {
  EXPECT_EQ(desktop_exec_argument("/opt/App/Quorvanyle"), "\"/opt/App/Quorvanyle\"");
  EXPECT_EQ(desktop_exec_argument("/opt/my app/x"), "\"/opt/my app/x\"");
  EXPECT_EQ(desktop_exec_argument("/a\"b$c`d"), "\"/a\\\\\"b\\\\$c\\\\`d\"");
  EXPECT_EQ(desktop_exec_argument("/a\\b"), "\"/a\\\\\\\\b\"");
  EXPECT_EQ(desktop_exec_argument("/100%"), "\"/100%%\"");
}

TEST(DeepLinkDesktop, RegistersTheHandlerWithTheDesktop) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);

  auto app = FakeApp::create();
  app->mutable_context().config = deep_link_config(Json::array({"zyq-desktop"}));
  auto ext = make_deep_link_extension({"prog"});
  ASSERT_TRUE(ext.setup(*app));
  // Registration runs only after setup, which supplies the configured schemes and name.
  auto registered = deep_link_register_schemes(*app);
  ASSERT_TRUE(registered) << registered.error();

  // The running binary's path is what the entry's Exec line must name, followed by %u for the URL.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path entry = deep_link_entry_path(dir.path() / "data", exe);
  EXPECT_EQ(entry, dir.path() / "data" / "applications" / (exe.filename().string() + "-handler.desktop"));
  std::string text = read_all(entry);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/zyq-desktop;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("NoDisplay=true\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Exec=\"" + exe.string() + "\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=Quorvanyle\n"), std::string::npos) << text;

  // xdg-mime reads the redirected XDG folders, so the default handler it reports is the entry just
  // written.
  auto query = run_command("xdg-mime query default x-scheme-handler/zyq-desktop 2>&1");
  EXPECT_EQ(query.status, 0);
  EXPECT_EQ(query.output, entry.filename().string() + "\n");
}

TEST(DeepLinkDesktop, AFailedRegistrationIsReported) {
  TempDir dir;
  // "applications" is a file, so the entry cannot be written.
  fs::create_directories(dir.path() / "data");
  std::ofstream(dir.path() / "data" / "applications").put('x');
  // This is a plain file where the applications folder should be, so writing fails and the error
  // names that path.
  auto done = register_desktop_handler(dir.path() / "data", "/opt/x/prog", "/opt/x/prog", "X", {"zyq-desktop"});
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("applications"), std::string::npos) << done.error();

  // An invalid scheme is refused before anything is written, so data2 is never created.
  auto bad_scheme = register_desktop_handler(dir.path() / "data2", "/opt/x/prog", "/opt/x/prog", "X", {"bad scheme"});
  ASSERT_FALSE(bad_scheme);
  EXPECT_EQ(bad_scheme.error(), "invalid URL scheme `bad scheme`");
  EXPECT_FALSE(fs::exists(dir.path() / "data2"));
}

}  // namespace
}  // namespace dorv::shell
