// The real embed-assets program, run as the build runs it: check mode against the published
// layouts, build mode outputs, and the failures a broken front-end folder must cause.
#include <gtest/gtest.h>

#include <sstream>

#include "embed_test_helpers.hpp"
#include "published_layout.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::embed {
namespace {

namespace fs = std::filesystem;
using testing::read_file_bytes;
using testing::run_child;
using testing::TempDir;
using testing::write_file;

// The tool's path is built from the build tree's binary folder and a name the build supplies as a
// string literal.
const std::string kTool = (::dorv::build_tree::binary_dir() + "/" DORV_EMBED_ASSETS_TOOL);

// "<slot> <key>" lines of check mode, as (key -> slot).
std::map<std::string, std::size_t> parse_slots(const std::string& out) {
  std::map<std::string, std::size_t> slots;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t space = line.find(' ');
    // The text before the first space is the slot and the rest of the line is the key.
    slots[line.substr(space + 1)] = std::stoul(line.substr(0, space));
  }
  return slots;
}

TEST(EmbedAssetsCheck, PublishedFileTableLandsEveryKeyOnItsSlot) {
  const std::vector<std::string> keys(std::begin(dorv::embed::testing::kPublishedFileKeys),
                                       std::end(dorv::embed::testing::kPublishedFileKeys));

  // Pairs are given as "a,b" separated by semicolons, one pair per displacement, in the order of
  // the header's list.
  std::vector<std::string> args = {"--check", "--hash-key", "0xe207de9eb6020399", "--pairs",
                                   "0,30;2,0;0,5;2,7;0,23;0,15;1,11", "--slots", "32"};
  args.insert(args.end(), keys.begin(), keys.end());
  const auto result = run_child(kTool, args);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto slots = parse_slots(result.out);
  // Equal sizes prove every key was reported exactly once.
  ASSERT_EQ(slots.size(), keys.size());
  // at() throws if the tool never reported a key, which fails the test.
  for (std::size_t slot = 0; slot < keys.size(); ++slot) EXPECT_EQ(slots.at(keys[slot]), slot) << keys[slot];
}

TEST(EmbedAssetsCheck, PublishedPageTable) {
  // With two slots and one pair, the tool must print the slot lines in slot order, so the second
  // key given lands on slot 0.
  const auto result = run_child(kTool, {"--check", "--hash-key", "0x3a55cde48e4e284e", "--pairs", "0,0",
                                        "--slots", "2", "/recorder-bar.html", "/index.html"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "0 /recorder-bar.html\n1 /index.html\n");
}

TEST(EmbedAssetsCheck, ReportsSharedSlotsAndBadArguments) {
  // Under the page table's layout, with one slot every key collides.
  auto shared = run_child(kTool, {"--check", "--hash-key", "0x3a55cde48e4e284e", "--pairs", "(0, 0)", "--slots",
                                  "1", "/recorder-bar.html", "/index.html"});
  EXPECT_EQ(shared.exit_code, 1);
  EXPECT_NE(shared.err.find("`/recorder-bar.html` and `/index.html` share slot 0"), std::string::npos) << shared.err;

  // Each case is a usage error: no hash key, a non-hex key, a pair without a comma, zero slots, a
  // displacement of 2^32 that does not fit 32 bits, --input with no value, and build-mode flags
  // missing.
  const std::vector<std::vector<std::string>> bad = {
      {"--check", "--pairs", "0,0", "--slots", "2", "/a"},
      {"--check", "--hash-key", "zz", "--pairs", "0,0", "--slots", "2", "/a"},
      {"--check", "--hash-key", "1", "--pairs", "0", "--slots", "2", "/a"},
      {"--check", "--hash-key", "1", "--pairs", "0,0", "--slots", "0", "/a"},
      {"--check", "--hash-key", "1", "--pairs", "0,4294967296", "--slots", "2", "/a"},
      {"--input"},
      {"--cpp", "x.cpp"},
  };
  for (const auto& args : bad) {
    const auto result = run_child(kTool, args);
    // Usage errors exit 2, apart from the 1 used for collisions and broken input. args[1] only
    // labels the failure; --input alone is safe here because gtest evaluates streamed operands
    // only when the check fails.
    EXPECT_EQ(result.exit_code, 2) << args[1];
    EXPECT_NE(result.err.find("embed-assets: "), std::string::npos);
  }
}

struct Outputs {
  fs::path cpp, assembly, blobs;
  // All outputs share the symbol prefix test_assets, so generated symbols never collide with the
  // program's own.
  std::vector<std::string> args(const fs::path& input) const {
    return {"--input", input.string(), "--cpp", cpp.string(), "--asm", assembly.string(),
            "--blob-dir", blobs.string(), "--symbol-prefix", "test_assets"};
  }
};

Outputs outputs_in(const fs::path& dir) { return {dir / "assets.cpp", dir / "assets.S", dir / "blobs"}; }

// Keys are paths relative to dir, so two snapshots compare equal only when the same files hold the
// same bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = read_file_bytes(entry.path());
  }
  return files;
}

TEST(EmbedAssetsBuild, WritesReproducibleOutputsAndDropsStaleBlobs) {
  TempDir tmp;
  const fs::path front = tmp.path() / "front", out = tmp.path() / "out";
  write_file(front, "index.html", "<!doctype html><script>boot()</script>");
  write_file(front, "assets/app.js", "console.log(1)");
  write_file(front, "assets/old.css", "p{}");
  const Outputs paths = outputs_in(out);

  auto first = run_child(kTool, paths.args(front));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The summary line reports the number of embedded files, here three.
  EXPECT_NE(first.out.find("3 files"), std::string::npos) << first.out;
  const auto before = snapshot(out);
  EXPECT_EQ(before.size(), 5u);  // .cpp, .S, three blobs
  // Two literals, so that ccache still caches this file (it refuses a source holding the
  // directive whole).
  EXPECT_NE(before.at("assets.S").find(".inc" "bin \"" + (out / "blobs/0002.br").string() + "\""), std::string::npos);

  auto second = run_child(kTool, paths.args(front));
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // A second run over unchanged input must reproduce every output byte for byte.
  EXPECT_EQ(snapshot(out), before);

  // The test relies on blobs/0002.br belonging to assets/old.css, which the third run then has to
  // remove.
  fs::remove(front / "assets/old.css");
  auto third = run_child(kTool, paths.args(front));
  ASSERT_EQ(third.exit_code, 0) << third.err;
  const auto after = snapshot(out);
  // The .cpp, the .S and two blobs remain, so the stale blob was deleted rather than left behind.
  EXPECT_EQ(after.size(), 4u);
  EXPECT_FALSE(after.contains("blobs/0002.br"));
  EXPECT_EQ(after.at("assets.cpp").find("old.css"), std::string::npos);
}

TEST(EmbedAssetsBuild, BrokenFrontEndFailsWithAClearMessage) {
  TempDir tmp;
  const fs::path out = tmp.path() / "out";
  const fs::path missing = tmp.path() / "no-such-front-end";
  auto result = run_child(kTool, outputs_in(out).args(missing));
  // A missing front-end folder is an input error (exit 1), and the message must match exactly.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "embed-assets: front-end folder `" + missing.string() + "` does not exist\n");
  // Failing inputs must leave no generated source behind.
  EXPECT_FALSE(fs::exists(out / "assets.cpp"));

  const fs::path front = tmp.path() / "front";
  write_file(front, "index.html", "<p>");
  write_file(tmp.path(), "private.key", "secret");
  // A relative symlink inside the front-end folder that points outside it must be refused, even
  // though its target exists.
  fs::create_symlink("../private.key", front / "key.txt");
  result = run_child(kTool, outputs_in(out).args(front));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("embed-assets: `/key.txt` is a link that leaves the front-end folder"), std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(out / "assets.cpp"));

  fs::remove(front / "key.txt");
  // This run uses fresh output names so that earlier runs cannot affect what the check finds. Only
  // the invalid symbol prefix causes the failure.
  result = run_child(kTool, {"--input", front.string(), "--cpp", (out / "a.cpp").string(), "--asm",
                             (out / "a.S").string(), "--blob-dir", (out / "b").string(), "--symbol-prefix", "not-an-id"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("symbol prefix `not-an-id` is not a C identifier"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace dorv::embed
