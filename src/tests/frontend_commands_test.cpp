// The front end's list of commands (frontend/assets/commands.js) is the dispatcher's table.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "dorv/common/json.hpp"
#include "lib/dispatcher.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::app {
namespace {

TEST(FrontendCommands, ListMatchesTheDispatcherTable) {
  std::ifstream in(std::string(::dorv::build_tree::source_dir()) + "/frontend/assets/commands.js");
  std::stringstream text;
  text << in.rdbuf();
  std::string source = text.str();
  auto start = source.find('[');
  auto end = source.rfind(']');
  ASSERT_NE(start, std::string::npos);
  // The array is written as JSON apart from a trailing comma.
  std::string array = std::regex_replace(source.substr(start, end - start + 1), std::regex(",\\s*\\]$"), "]");
  auto listed = parse_json(array);
  ASSERT_TRUE(listed) << listed.error();

  auto catalog = command_catalog();
  ASSERT_EQ(listed->size(), catalog.size());
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    EXPECT_EQ((*listed)[i][0].get<std::string>(), catalog[i].name);
    std::vector<std::string> keys((*listed)[i][1].begin(), (*listed)[i][1].end());
    std::vector<std::string> expected(catalog[i].keys.begin(), catalog[i].keys.end());
    EXPECT_EQ(keys, expected) << catalog[i].name;
  }
}

}  // namespace
}  // namespace dorv::app
