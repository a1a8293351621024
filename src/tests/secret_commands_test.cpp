// The secret catalog commands through the real dispatcher: the validation answer, and the
// load that creates the catalog file in the data folder and answers the catalog reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "lib/dispatcher.hpp"
#include "recorded_call.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;
using shell::testing::FakeApp;
using testing::RecordedCall;

// One alias as raw JSON text; the load reply below shows the fields the catalog adds to it.
constexpr std::string_view kAlias =
    R"({"alias":"op1","provider":"one_password","locator":"op://v/i","fields":["password"]})";

// Answers nullopt when the dispatcher refuses the request, so callers can tell "not dispatched"
// apart from an error answer.
std::optional<testing::Answer> call(const std::shared_ptr<FakeApp>& app, const char* command,
                                    std::string_view args) {
  // Parsed keeping repeated keys, so argument text with duplicate keys reaches the command as
  // written. `value()` throws on unparsable text.
  RecordedCall recorded(app, command, parse_json_keeping_repeats(args).value());
  if (!invoke_handler(recorded.request())) return std::nullopt;
  return recorded.wait();
}

// Valid input answers the JSON literal null. The same alias twice breaks the uniqueness rule and
// answers the message as a JSON string with `ok` false.
TEST(SecretCommands, ValidateAnswersNullOrTheMessage) {
  auto app = FakeApp::create();
  auto valid = call(app, "secrets_validate_catalog", "{\"aliases\":[" + std::string(kAlias) + "]}");
  ASSERT_TRUE(valid && valid->ok) << (valid ? valid->body : "no answer");
  EXPECT_EQ(valid->body, "null");
  auto twice = call(app, "secrets_validate_catalog",
                    "{\"aliases\":[" + std::string(kAlias) + "," + std::string(kAlias) + "]}");
  ASSERT_TRUE(twice && !twice->ok);
  EXPECT_EQ(twice->body, "\"secret aliases must have unique, valid names\"");
}

// The first load, with no file present, writes `initial` to the file. The reply adds
// `validation_error` and `cleanup_pending`, which the file does not hold.
TEST(SecretCommands, LoadCreatesTheCatalogAndAnswersTheReply) {
  dorv::testing::TempDir dir("dorv-secret-commands");
  auto app = FakeApp::create();
  app->set_data_dir(dir.path() / "data");
  auto first = call(app, "secrets_catalog_load", "{\"initial\":[" + std::string(kAlias) + "]}");
  ASSERT_TRUE(first && first->ok) << (first ? first->body : "no answer");
  auto reply = Json::parse(first->body);
  // The revision is generated, so it is read first and then spliced into the expected texts.
  ASSERT_TRUE(reply["revision"].is_string());
  const std::string revision = reply["revision"];
  EXPECT_EQ(first->body,
            R"({"revision":")" + revision +
                R"(","aliases":[{"alias":"op1","provider":"one_password","locator":"op://v/i","fields":["password"],"usages":[],"url":null,"label":null,"account":null}],"validation_error":null,"cleanup_pending":false})");
  // The file in the data folder holds exactly the revision and the aliases with their filled-in
  // defaults.
  std::ifstream file(dir.path() / "data" / "secret-catalog.json");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text, R"({"revision":")" + revision +
                      R"(","aliases":[{"alias":"op1","provider":"one_password","locator":"op://v/i","fields":["password"],"usages":[],"url":null,"label":null,"account":null}]})");

  // A second load ignores `initial`; a file the store cannot read gives its text.
  auto second = call(app, "secrets_catalog_load", R"({"initial":[]})");
  ASSERT_TRUE(second && second->ok);
  EXPECT_EQ(second->body, first->body);
  // Overwriting the file with a lone "{" makes it unparsable JSON.
  std::ofstream(dir.path() / "data" / "secret-catalog.json") << "{";
  auto broken = call(app, "secrets_catalog_load", R"({"initial":[]})");
  ASSERT_TRUE(broken && !broken->ok);
  EXPECT_EQ(broken->body, "\"secret catalog JSON is invalid; repair the local metadata file\"");
}

}  // namespace
}  // namespace dorv::app
