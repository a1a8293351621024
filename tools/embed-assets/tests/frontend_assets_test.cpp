// The program's own embedded front end (the library built from frontend/ at build time).
#include <gtest/gtest.h>

#include "dorv/embed/csp.hpp"
#include "dorv/shell/asset_table.hpp"
#include "embed_test_helpers.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::embed {
namespace {

namespace fs = std::filesystem;

// What is embedded is the build's copy of frontend/ in which each page loads one bundled
// classic script instead of its module graph.
TEST(ProgramFrontEnd, EveryFileOfTheBundledCopyIsEmbeddedUnchanged) {
  const shell::EmbeddedAssets& assets = dorv_embedded_assets();
  const fs::path folder = (::dorv::build_tree::binary_dir() + "/" DORV_FRONTEND_EMBEDDED);
  const fs::path source = fs::path(::dorv::build_tree::source_dir()) / "frontend";

  const auto index = shell::read_file(assets, "/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(*index, testing::read_file_bytes(folder / "index.html"));
  // The module files are all there too, unchanged; only the pages name their bundle.
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    const std::string key = "/" + fs::relative(entry.path(), source).generic_string();
    const auto read = shell::read_file(assets, key);
    ASSERT_TRUE(read.has_value()) << key;
    if (!key.ends_with(".html")) EXPECT_EQ(*read, testing::read_file_bytes(entry.path())) << key;
  }
  for (const std::string_view page : {"/index.html", "/recorder-bar.html"}) {
    const auto html = shell::read_file(assets, page);
    ASSERT_TRUE(html.has_value()) << page;
    EXPECT_EQ(html->find("type=\"module\""), std::string::npos) << page;
    EXPECT_NE(html->find(".bundle.js\"></script>"), std::string::npos) << page;
  }
  EXPECT_TRUE(shell::read_file(assets, "/assets/app.bundle.js").has_value());

  std::size_t count = 0;
  std::vector<std::string> scripts;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string key = "/" + fs::relative(entry.path(), folder).generic_string();
    SCOPED_TRACE(key);
    const std::string bytes = testing::read_file_bytes(entry.path());
    const auto read = shell::read_file(assets, key);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, bytes);
    if (is_script_key(key)) scripts.push_back(testing::expected_source(bytes));
    ++count;
  }
  EXPECT_EQ(assets.files.size(), count);

  std::vector<std::string> embedded(assets.script_hashes.begin(), assets.script_hashes.end());
  std::sort(embedded.begin(), embedded.end());
  std::sort(scripts.begin(), scripts.end());
  EXPECT_EQ(embedded, scripts);

  // Both pages are in the page table; neither holds inline code.
  for (const std::string_view page : {"/index.html", "/recorder-bar.html"}) {
    ASSERT_NE(shell::find_page(assets, page), nullptr) << page;
    EXPECT_EQ(shell::page_hash_sources(assets, page).size(), assets.script_hashes.size());
  }
}

}  // namespace
}  // namespace dorv::embed
