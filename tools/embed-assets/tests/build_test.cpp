// The embedded asset record that the tool builds for a folder, read back with the program's
// own lookup (dorv/shell/asset_table.hpp).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "dorv/embed/build.hpp"
#include "dorv/embed/csp.hpp"
#include "dorv/embed/folder.hpp"
#include "dorv/embed/phf.hpp"
#include "dorv/shell/asset_table.hpp"
#include "embed_test_helpers.hpp"
#include "published_layout.hpp"

namespace dorv::embed {
namespace {

namespace fs = std::filesystem;
using testing::expected_source;
using testing::TempDir;
using testing::write_file;

// The surrounding newlines and spaces are part of the expected hash, because the whole text
// between the tags is hashed.
constexpr std::string_view kInlineScript = "\n      window.booted = true;\n    ";
constexpr std::string_view kInlineStyle = "body { margin: 0 }";

// `std::mt19937` is fully specified, so the same seed gives the same bytes on every run and
// platform.
std::string binary_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// A front end with nested folders, scripts of both extensions, pages with and without
// inline code, binary and empty files, and names that need escaping in generated C++.
std::map<std::string, std::string> sample_front_end() {
  // Grows until it holds at least 300,000 bytes, above the fixture's 100,000-byte
  // `large_file_bytes`.
  std::string big_text;
  for (int i = 0; big_text.size() < 300'000; ++i) big_text += "export const value" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
  // "/index.html" holds an HTML comment with a script that must not be hashed, an external module
  // script that adds no inline hash, one inline script and one inline style.
  return {
      {"/index.html",
       std::string("<!doctype html><html><head><title>t</title>\n<!-- <script>not this</script> -->\n"
                   "<script type=\"module\" src=\"/assets/app.js\"></script>\n<script>") +
           std::string(kInlineScript) + "</script>\n<style>" + std::string(kInlineStyle) +
           "</style></head><body><div id=\"root\"></div></body></html>\n"},
      {"/recorder-bar.html", "<!doctype html><title>bar</title><script type=module src=/assets/bar.mjs></script>"},
      {"/assets/app.js", "import './lib/util.js';\nconsole.log('app');\n"},
      {"/assets/bar.mjs", "export const bar = 1;\n"},
      {"/assets/lib/util.js", "export function util() { return 42; }\n"},
      {"/assets/lib/deep/nested/big.js", big_text},
      {"/assets/styles.css", "body { color: #222; }\n"},
      {"/assets/font.woff2", binary_bytes(70'000, 1)},
      {"/assets/empty.txt", ""},
      {"/assets/with space \"quoted\" \\ back?.txt", "odd name"},
      {"/assets/\xc3\xbcnicode.txt", "non-ASCII name"},
      {"/docs/guide.html", "<html><body>no inline code</body></html>"},
  };
}

// Drops the leading "/" of each key to get a path relative to `root`.
void write_front_end(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [key, bytes] : files) write_file(root, key.substr(1), bytes);
}

class BuiltFrontEnd : public ::testing::Test {
 protected:
  // Uses the same options as `SameInputGivesIdenticalOutput`, so that test can compare its
  // rebuilds with `built_`.
  void SetUp() override {
    files_ = sample_front_end();
    write_front_end(dir_.path(), files_);
    BuildOptions options;
    options.large_file_bytes = 100'000;  // the big script takes the fast quality
    auto built = build_assets(dir_.path(), options);
    ASSERT_TRUE(built) << built.error();
    built_ = std::move(*built);
    view_ = std::make_unique<AssetsView>(built_);
  }
  const shell::EmbeddedAssets& assets() const { return view_->assets(); }

  TempDir dir_;
  std::map<std::string, std::string> files_;
  BuiltAssets built_;
  std::unique_ptr<AssetsView> view_;
};

// The record must hold exactly as many entries as the map, and the set below catches any key that
// appears twice in the table.
TEST_F(BuiltFrontEnd, EveryFileIsFoundAndDecompressesToItsBytes) {
  ASSERT_EQ(assets().files.size(), files_.size());
  for (const auto& [key, bytes] : files_) {
    SCOPED_TRACE(key);
    const shell::EmbeddedFile* file = shell::find_file(assets(), key);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->key, key);
    const auto read = shell::read_file(assets(), key);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, bytes);
  }
  // Slot order is the table's: the iteration the shell offers visits each key once.
  std::set<std::string_view> keys;
  for (const shell::EmbeddedFile& f : assets().files) keys.insert(f.key);
  EXPECT_EQ(keys.size(), files_.size());
}

// Lookup is exact: it is case-sensitive, it does not normalise "..", "//" or trailing slashes or
// spaces, and folders, "" and "/" name nothing.
TEST_F(BuiltFrontEnd, KeysThatNameNoFileAreAbsent) {
  for (const std::string_view key :
       {"/assets", "/assets/", "/nope.js", "", "/", "index.html", "/INDEX.HTML", "/index.htm", "/index.html/",
        "/assets/lib", "/assets/app.js ", "/assets/../index.html", "//index.html", "/assets/lib/deep/nested"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(shell::find_file(assets(), key), nullptr);
    EXPECT_FALSE(shell::read_file(assets(), key).has_value());
  }
}

// Walking the `std::map` visits keys in sorted order, and both ".js" and ".mjs" count as scripts.
// Each source is 53 characters: 8 for "'sha256-", 44 Base64 characters for 32 digest bytes (ending
// in one "="), and the closing quote.
TEST_F(BuiltFrontEnd, ScriptHashListHasOneSourcePerScriptInKeyOrder) {
  std::vector<std::string> expected;
  for (const auto& [key, bytes] : files_) {  // std::map: key order
    if (key.ends_with(".js") || key.ends_with(".mjs")) expected.push_back(expected_source(bytes));
  }
  EXPECT_EQ(built_.script_hashes, expected);
  for (const std::string& source : built_.script_hashes) {
    EXPECT_EQ(source.size(), 53u);
    EXPECT_TRUE(source.starts_with("'sha256-") && source.ends_with("='")) << source;
  }
}

// There are three pages: "/index.html", "/recorder-bar.html" and "/docs/guide.html". The index
// lists the file script hashes followed by its own inline script. Other pages, non-page keys and
// missing keys get only the file script list and no style hashes.
TEST_F(BuiltFrontEnd, PagesCarryTheirInlineSources) {
  ASSERT_EQ(assets().pages.size(), 3u);  // every .html, nested ones too
  const std::vector<std::string_view> scripts(assets().script_hashes.begin(), assets().script_hashes.end());

  std::vector<std::string_view> index = scripts;
  const std::string inline_script = expected_source(kInlineScript);
  index.push_back(inline_script);
  EXPECT_EQ(shell::page_hash_sources(assets(), "/index.html"), index);
  const auto styles = shell::page_style_hash_sources(assets(), "/index.html");
  ASSERT_EQ(styles.size(), 1u);
  EXPECT_EQ(styles[0], expected_source(kInlineStyle));

  for (const std::string_view key : {"/recorder-bar.html", "/docs/guide.html", "/assets/app.js", "/nope.html"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(shell::page_hash_sources(assets(), key), scripts);
    EXPECT_TRUE(shell::page_style_hash_sources(assets(), key).empty());
  }
  EXPECT_NE(shell::find_page(assets(), "/docs/guide.html"), nullptr);
  EXPECT_EQ(shell::find_page(assets(), "/assets/app.js"), nullptr);
}

// Builds with 1 and with 3 threads must give byte-identical C++, assembly and compressed blobs.
TEST_F(BuiltFrontEnd, SameInputGivesIdenticalOutput) {
  for (const unsigned threads : {1u, 3u}) {
    BuildOptions options;
    options.large_file_bytes = 100'000;
    options.threads = threads;
    auto again = build_assets(dir_.path(), options);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(emit_cpp(*again, "p"), emit_cpp(built_, "p"));
    EXPECT_EQ(emit_assembly(*again, "p", "/b"), emit_assembly(built_, "p", "/b"));
    ASSERT_EQ(again->files.size(), built_.files.size());
    for (std::size_t i = 0; i < built_.files.size(); ++i) EXPECT_EQ(again->files[i].compressed, built_.files[i].compressed);
  }
}

// Quotes and backslashes are escaped, '?' appears as \077, and the UTF-8 bytes 0xC3 0xBC appear as
// octal \303\274. The accessor name "dorv_embedded_assets()" is expected even though the prefix
// passed is "prefix".
TEST_F(BuiltFrontEnd, GeneratedSourceNamesEveryKeyExactly) {
  const std::string cpp = emit_cpp(built_, "prefix");
  EXPECT_NE(cpp.find(R"("/assets/with space \"quoted\" \\ back\077.txt"sv)"), std::string::npos);
  EXPECT_NE(cpp.find(R"("/assets/\303\274nicode.txt"sv)"), std::string::npos);
  EXPECT_NE(cpp.find("dorv_embedded_assets()"), std::string::npos);
  const std::string assembly = emit_assembly(built_, "prefix", "/out/blobs");
  // Expects one label and one include of `blob_path(dir, slot)` for each slot.
  for (std::size_t slot = 0; slot < built_.files.size(); ++slot) {
    EXPECT_NE(assembly.find("prefix_blob_" + std::to_string(slot) + ":"), std::string::npos);
    // Two literals, so that ccache still caches this file (it refuses a source holding the
    // directive whole).
    EXPECT_NE(assembly.find(".inc" "bin \"" + blob_path("/out/blobs", slot).string() + "\""), std::string::npos);
  }
}

// Each case builds into "<tmp>/front", so `d.parent_path()` is a place outside the front end where
// link targets can live. Each expected message is matched as a substring of the error.
TEST(FrontEndFolder, RefusesBadFolders) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string_view message;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "does not exist"},
      {"empty", [](const fs::path& d) { fs::create_directories(d); }, "holds no files"},
      {"only folders", [](const fs::path& d) { fs::create_directories(d / "a/b"); }, "holds no files"},
      {"a file", [](const fs::path& d) { write_file(d.parent_path(), d.filename().string(), "x"); }, "is not a folder"},
      {"no index.html", [](const fs::path& d) { write_file(d, "sub/index.html", "x"); }, "has no index.html"},
      {"file link leaving",
       [](const fs::path& d) {
         write_file(d, "index.html", "x");
         write_file(d.parent_path(), "secret.txt", "secret");
         fs::create_symlink(d.parent_path() / "secret.txt", d / "secret.txt");
       },
       "`/secret.txt` is a link that leaves the front-end folder"},
      {"folder link leaving",
       [](const fs::path& d) {
         write_file(d, "index.html", "x");
         fs::create_directories(d.parent_path() / "outside");
         write_file(d.parent_path(), "outside/x.js", "x");
         fs::create_directories(d / "assets");
         // This path is relative to "front/assets", so it resolves to "<tmp>/outside".
         fs::create_directory_symlink("../../outside", d / "assets/out");
       },
       "`/assets/out` is a link that leaves"},
      {"relative link up and back out",
       [](const fs::path& d) {
         write_file(d, "index.html", "x");
         // The link text passes back through the folder's own name before going up to "<tmp>/x".
         // It is still refused, because its fully resolved target is checked, not its text.
         fs::create_symlink("../" + d.filename().string() + "/../x", d / "x");
         write_file(d.parent_path(), "x", "x");
       },
       "leaves the front-end folder"},
      {"link loop",
       [](const fs::path& d) {
         write_file(d, "index.html", "x");
         fs::create_directories(d / "a");
         // "a/up" resolves to the root itself, which is already on the open-folder stack.
         fs::create_directory_symlink("..", d / "a/up");
       },
       "`/a/up` is a link loop"},
      {"broken link",
       [](const fs::path& d) {
         write_file(d, "index.html", "x");
         // The link is relative and its target is never created, so resolving it fails.
         fs::create_symlink("missing.js", d / "gone.js");
       },
       "`/gone.js` is a broken link"},
      {"named pipe",
       [](const fs::path& d) {
         write_file(d, "index.html", "x");
         // A FIFO is neither a regular file nor a folder.
         ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
       },
       "`/pipe` in the front-end folder is neither a file nor a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path folder = tmp.path() / "front";
    c.make(folder);
    auto built = build_assets(folder);
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().find(c.message), std::string::npos) << built.error();
  }
}

// A file link is keyed by its own name. A folder link walks its target again under its own name,
// so "app.js" appears twice, and the result is sorted.
TEST(FrontEndFolder, LinksInsideTheFolderAreFollowed) {
  TempDir tmp;
  write_file(tmp.path(), "index.html", "<p>");
  write_file(tmp.path(), "real/app.js", "js");
  fs::create_symlink("real/app.js", tmp.path() / "alias.js");
  fs::create_directory_symlink("real", tmp.path() / "linked");
  auto files = collect_front_end(tmp.path());
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> keys;
  for (const SourceFile& f : *files) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/alias.js", "/index.html", "/linked/app.js", "/real/app.js"}));
}

// Tag names match in any case. A '>' inside a quoted attribute does not end the tag, and
// "data-src" is not "src". Repeated texts are listed once, "<scripts>" and "<styles>" are other
// tags, and an empty script is still hashed. An unclosed element runs to the end of the input, but
// an unclosed attribute quote yields nothing.
TEST(InlineSources, FindsInlineScriptsAndStyles) {
  struct Case {
    const char* html;
    std::vector<std::string_view> scripts, styles;
  };
  const Case cases[] = {
      {"<p>nothing</p>", {}, {}},
      {"<script src=\"/a.js\"></script>", {}, {}},
      {"<script type=module src=/a.js>ignored</script>", {}, {}},
      {"<SCRIPT>a()</SCRIPT>", {"a()"}, {}},
      {"<script data-x=\"a>b\">x()</script>", {"x()"}, {}},
      {"<script data-src=\"/a.js\">y()</script>", {"y()"}, {}},
      {"<!-- <script>hidden()</script> --><script>shown()</script>", {"shown()"}, {}},
      {"<script>same()</script><script>same()</script>", {"same()"}, {}},
      {"<script>if (a < b) x('</scr' + 'ipt>')</script>", {"if (a < b) x('</scr' + 'ipt>')"}, {}},
      {"<scripts>no</scripts><styles>no</styles>", {}, {}},
      {"<style media=\"print\">p{}</style><Style>\nq{}\n</sTyle>", {}, {"p{}", "\nq{}\n"}},
      {"<script></script>", {""}, {}},
      {"<script>unclosed()", {"unclosed()"}, {}},
      {"<script data-x=\"never closed", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    const InlineSources found = inline_sources(c.html);
    std::vector<std::string> scripts, styles;
    for (auto s : c.scripts) scripts.push_back(expected_source(s));
    for (auto s : c.styles) styles.push_back(expected_source(s));
    EXPECT_EQ(found.scripts, scripts);
    EXPECT_EQ(found.styles, styles);
  }
}

// Checks the output against known SHA-256 digests of "" and "abc".
TEST(Sha256Source, MatchesPublishedDigests) {
  EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

// The counts cover one key, an exact multiple of 5 and one past it. Pairs are ceil(count / 5) =
// (count + 4) / 5, for example 6 gives 2 and 333 gives 67. Building again with the same seed must
// repeat the hash key and the slot order.
TEST(PerfectHash, EveryKeyGetsASlotOfItsOwn) {
  for (const std::size_t count : {1u, 2u, 5u, 6u, 32u, 333u, 2000u}) {
    SCOPED_TRACE(count);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < count; ++i) keys.push_back("/assets/file-" + std::to_string(i) + ".js");
    auto layout = build_phf(keys, 7);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->displacements.size(), (count + 4) / 5);
    ASSERT_EQ(layout->slot_keys.size(), count);
    const shell::PhfShape shape{layout->hash_key, layout->displacements};
    for (std::size_t slot = 0; slot < count; ++slot) {
      EXPECT_EQ(shell::phf_slot(shape, count, keys[layout->slot_keys[slot]]), slot);
    }
    auto again = build_phf(keys, 7);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->hash_key, layout->hash_key);
    EXPECT_EQ(again->slot_keys, layout->slot_keys);
  }
}

// The error names the second occurrence of "/a", the first key seen twice; an empty key list is
// refused too.
TEST(PerfectHash, RefusesRepeatedAndMissingKeys) {
  const std::vector<std::string> repeated{"/a", "/b", "/a"};
  auto layout = build_phf(repeated, 1);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error(), "key `/a` occurs twice");
  EXPECT_FALSE(build_phf(std::vector<std::string>{}, 1));
}

// The lookup must keep placing these keys at these slots for the fixed hash keys and pairs: 32
// file keys over ceil(32 / 5) = 7 pairs, and 2 pages over one pair.
TEST(AssetTable, PublishedLayoutsPlaceTheirKeys) {
  // The front end of the published build: its two tables place every key where they say.
  const shell::Displacement file_pairs[] = {{0, 30}, {2, 0}, {0, 5}, {2, 7}, {0, 23}, {0, 15}, {1, 11}};
  const shell::PhfShape files{0xe207de9eb6020399ULL, file_pairs};
  const auto& keys = dorv::embed::testing::kPublishedFileKeys;

  for (std::size_t slot = 0; slot < std::size(keys); ++slot) {
    EXPECT_EQ(shell::phf_slot(files, 32, keys[slot]), slot) << keys[slot];
  }
  const shell::Displacement page_pairs[] = {{0, 0}};
  const shell::PhfShape pages{0x3a55cde48e4e284eULL, page_pairs};
  EXPECT_EQ(shell::phf_slot(pages, 2, "/recorder-bar.html"), 0u);
  EXPECT_EQ(shell::phf_slot(pages, 2, "/index.html"), 1u);
}

// A value-initialised record has no files, no pages and no script hashes, so every lookup comes
// back empty.
TEST(AssetTable, EmptyRecordFindsNothing) {
  const shell::EmbeddedAssets empty{};
  EXPECT_EQ(shell::find_file(empty, "/index.html"), nullptr);
  EXPECT_EQ(shell::find_page(empty, "/index.html"), nullptr);
  EXPECT_TRUE(shell::page_hash_sources(empty, "/index.html").empty());
}

// The page is 5,000 repeated bytes followed by 5,000 random ones. With one file, its blob is at
// index 0. A copy missing its last byte, a copy with a zero byte appended, four 0xFF bytes and
// empty input must all fail to decompress.
TEST(AssetTable, CorruptBrotliIsRefused) {
  TempDir tmp;
  write_file(tmp.path(), "index.html", std::string(5000, 'a') + binary_bytes(5000, 2));
  auto built = build_assets(tmp.path());
  ASSERT_TRUE(built) << built.error();
  const std::vector<std::uint8_t> good = built->files.at(0).compressed;
  ASSERT_TRUE(shell::brotli_decompress(good).has_value());

  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff};
  for (const auto* bytes : {&truncated, &trailing, &garbage}) {
    EXPECT_FALSE(shell::brotli_decompress(*bytes).has_value());
  }
  EXPECT_FALSE(shell::brotli_decompress({}).has_value());
}

}  // namespace
}  // namespace dorv::embed
