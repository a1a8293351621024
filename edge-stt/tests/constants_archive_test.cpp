// constants.npz: the .npy parser over hand-made bytes, archives written by Python's zipfile and
// NumPy, and the validation of the Nemotron constants.
#include "dorv/stt/diarize/constants_archive.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>

#include "dorv/common/json.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::stt {
namespace {

namespace fs = std::filesystem;

// An .npy entry: magic, version, header length, header text, then data.
std::vector<std::uint8_t> npy(std::string_view header, std::vector<std::uint8_t> data = {}, int major = 1) {
  // Six bytes of magic, then the major version byte and a zero minor byte. The version byte is
  // written as given, so tests can pass versions the parser refuses.
  std::vector<std::uint8_t> out = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<std::uint8_t>(major), 0};
  // The length is written from the real header size, so a test corrupts it afterwards if it needs
  // a length that lies.
  const auto length = header.size();
  out.push_back(static_cast<std::uint8_t>(length & 0xff));
  out.push_back(static_cast<std::uint8_t>((length >> 8) & 0xff));
  // Version 1 stores the header length in two little-endian bytes; versions 2 and up use four.
  // That is why a version 2 entry of 11 bytes has no complete length.
  if (major >= 2) {
    out.push_back(static_cast<std::uint8_t>((length >> 16) & 0xff));
    out.push_back(static_cast<std::uint8_t>((length >> 24) & 0xff));
  }
  // No padding or trailing newline is added, so the parser is shown to accept a header of any
  // length that ends where its stated length says.
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The doubled braces in the format string are literal braces. The shape and order are pasted in
// raw, so tests can supply spaces, plus signs or malformed shapes.
std::string header(std::string_view descr, std::string_view shape, std::string_view order = "False") {
  return fmt::format("{{'descr': '{}', 'fortran_order': {}, 'shape': {}, }}", descr, order, shape);
}

// Copies the values in host byte order. This matches the little-endian "<" descriptors only on a
// little-endian host.
template <class T>
std::vector<std::uint8_t> bytes_of(std::vector<T> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// The scalar shapes (), (1,) and (1, 1) all yield one value. "( 2 , +3 )" shows that spaces and a
// plus sign are allowed and gives 2 × 3 = 6 values. Dimensions of 2^32 × 2^32 overflow the element
// count. 2^62 eight-byte elements overflow the byte count. A (2,) <i8 array needs 16 bytes, so 15
// is one short.
TEST(NpyArray, ParsesTheSubsetThePackNeeds) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::variant<std::string, NpyArray> expected;
  };
  // A single int64 of 7, reused as the payload for every scalar case.
  const auto seven = bytes_of<std::int64_t>({7});
  const std::vector<Case> cases = {
      {"scalar ()", npy(header("<i8", "()"), seven), NpyArray{NpyArray::I64{7}}},
      {"scalar (1,)", npy(header("<i8", "(1,)"), seven), NpyArray{NpyArray::I64{7}}},
      {"scalar (1, 1)", npy(header("<i8", "(1, 1)"), seven), NpyArray{NpyArray::I64{7}}},
      {"2, +3 gives 6", npy(header("<f4", "( 2 , +3 )"), bytes_of<float>({1, 2, 3, 4, 5, 6})),
       NpyArray{NpyArray::F32{1, 2, 3, 4, 5, 6}}},
      {"extra data ignored", npy(header("<f8", "(1,)"), bytes_of<double>({0.5, 9.0})), NpyArray{NpyArray::F64{0.5}}},
      {"version 2", npy(header("<i8", "(2,)"), bytes_of<std::int64_t>({-1, 2}), 2), NpyArray{NpyArray::I64{-1, 2}}},
      {"version 3", npy(header("<i8", "()"), seven, 3), NpyArray{NpyArray::I64{7}}},
      {"empty shape piece skipped", npy(header("<f4", "(0,)")), NpyArray{NpyArray::F32{}}},
      {"short", {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 0}, std::string("not an npy array")},
      {"wrong magic", [&] {
         auto b = npy(header("<i8", "()"), seven);
         // Breaking one magic byte gives the same text as an entry too short to hold the magic at
         // all.
         b[1] = 'X';
         return b;
       }(), std::string("not an npy array")},
      {"version 2 at 11 bytes", {0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, 0, 0, 0}, std::string("unsupported npy version 2")},
      {"version 4", npy(header("<i8", "()"), seven, 4), std::string("unsupported npy version 4")},
      {"header past the entry", [] {
         auto b = npy(header("<i8", "()"));
         // Byte 8 is the low byte of the header length. Setting it to 0xff claims more header than
         // this entry, which has no data, holds.
         b[8] = 0xff;
         return b;
       }(), std::string("truncated npy header")},
      {"header not UTF-8", npy("{'descr': '\xff', }"), std::string("truncated npy header")},
      {"fortran order before dtype", npy(header("|u1", "()", "True")), std::string("fortran-order arrays are not supported")},
      {"no descr", npy("{'shape': (), }"), std::string("npy header has no descr")},
      {"no shape", npy("{'descr': '<i8', }"), std::string("npy header has no shape")},
      {"shape without (", npy("{'descr': '<i8', 'shape': 3, }"), std::string("malformed npy shape")},
      {"shape without )", npy("{'descr': '<i8', 'shape': (3, }"), std::string("malformed npy shape")},
      {"dimension x", npy(header("<i8", "(2, x)")), std::string("bad npy dimension `x`")},
      {"dimension -1", npy(header("<i8", "(-1,)")), std::string("bad npy dimension `-1`")},
      {"dimension past 64 bits", npy(header("<i8", "(18446744073709551616,)")),
       std::string("bad npy dimension `18446744073709551616`")},
      {"count overflows", npy(header("<i8", "(4294967296, 4294967296)")), std::string("npy shape overflows")},
      {"bytes overflow", npy(header("<i8", "(4611686018427387904,)")), std::string("npy shape overflows")},
      {"dtype", npy(header(">i8", "()"), seven), std::string("unsupported dtype >i8")},
      {"one byte short", npy(header("<i8", "(2,)"), std::vector<std::uint8_t>(15)),
       std::string("npy data shorter than its shape")},
  };
  // A string in the expected variant is the exact error text. Otherwise the parsed values are
  // compared with the expected array's values.
  for (const auto& c : cases) {
    // The name "x" appears in none of the expected error texts. The archive cases further down
    // show entry names prefixed to parse errors instead.
    auto parsed = read_npy_array("x", c.bytes);
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error(), *error) << c.name;
    } else {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
      EXPECT_EQ(parsed->values, std::get<NpyArray>(c.expected).values) << c.name;
    }
  }
}

// Archives are written by Python (zipfile, NumPy's own .npy writer).
class ConstantsArchive : public ::testing::Test {
 protected:
  // A fresh temporary directory is made for each test, so archives written in one test never reach
  // another.
  testing::TempDir dir_{"dorv-npz"};

  // Each entry is passed to the Python script as JSON: name, dtype, shape and values. `--deflate`
  // is passed only on request. The status is checked with EXPECT rather than ASSERT, so a failed
  // write shows up in the loader's result as well.
  fs::path write(const Json& entries, bool deflate = false, const std::string& file = "constants.npz") {
    const fs::path path = dir_.path() / file;
    auto made = testing::run_command(fmt::format("/usr/bin/python3 {}/edge-stt/tests/fixtures/make_npz.py '{}' '{}' {} 2>&1",
                                                 ::dorv::build_tree::source_dir(), path.string(), entries.dump(),
                                                 deflate ? "--deflate" : ""));
    EXPECT_EQ(made.status, 0) << made.output;
    return path;
  }

  // A valid set of constants, entry by entry, in the order NumPy's savez would write them.
  static Json constants(std::size_t hidden = 4) {
    Json out = Json::array();
    // An empty JSON array as the shape makes a scalar of shape ().
    auto integer = [&](const char* name, std::int64_t value) { out.push_back({std::string(name) + ".npy", "<i8", Json::array(), {value}}); };
    auto real = [&](const char* name, double value) { out.push_back({std::string(name) + ".npy", "<f8", Json::array(), {value}}); };
    integer("hidden_size", static_cast<std::int64_t>(hidden));
    integer("num_speakers", 8);
    integer("subsampling_factor", 8);
    integer("chunk_length", 6);
    integer("chunk_right_context", 7);
    integer("fifo_length", 188);
    integer("speaker_cache_update_period", 144);
    integer("speaker_cache_length", 188);
    integer("speaker_cache_silence_frames_per_speaker", 3);
    real("prediction_score_threshold", 0.25);
    real("latest_frames_score_boost", 0.05);
    real("strong_boost_rate", 0.75);
    real("weak_boost_rate", 1.5);
    real("min_positive_scores_rate", 0.5);
    out.push_back({"silence_embeds.npy", "<f4", {4}, {0.5, -0.25, 0.125, 1}});
    return out;
  }

  // Replaces the first entry named `name`.npy with `entry`, keeping its place in the order. When
  // no entry has that name, `entry` is appended.
  static Json with(Json entries, const std::string& name, Json entry) {
    for (auto& e : entries) {
      if (e[0] == name + ".npy") {
        e = std::move(entry);
        return entries;
      }
    }
    entries.push_back(std::move(entry));
    return entries;
  }
  // Drops every entry named `name`.npy.
  static Json without(Json entries, const std::string& name) {
    Json out = Json::array();
    for (auto& e : entries) {
      if (e[0] != name + ".npy") out.push_back(std::move(e));
    }
    return out;
  }
};

TEST_F(ConstantsArchive, ReadsNamesDuplicatesAndTheConstants) {
  Json entries = constants();
  // Only the final ".npy" is stripped, so this entry is read back as "extra".
  entries.push_back({"extra.npy.npy", "<f4", {2, 2}, {1, 2, 3, 4}});
  // A name without ".npy" is kept as it stands.
  entries.push_back({"plain", "<i8", Json::array(), {3}});
  entries.push_back({"plain", "<i8", Json::array(), {4}});  // a later duplicate wins
  write(entries);
  auto archive = read_constants_archive(dir_.path() / "constants.npz");
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(std::get<NpyArray::F32>(archive->at("extra").values), (NpyArray::F32{1, 2, 3, 4}));
  EXPECT_EQ(std::get<NpyArray::I64>(archive->at("plain").values), (NpyArray::I64{4}));

  // Takes the directory and reads constants.npz inside it, as the error paths in
  // FileAndArchiveFaults show.
  auto c = load_nemotron_constants(dir_.path());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->silence_embeds, (std::vector<float>{0.5f, -0.25f, 0.125f, 1.0f}));
  EXPECT_EQ(c->hidden_size, 4u);
  EXPECT_EQ(c->num_speakers, 8u);
  EXPECT_EQ(c->chunk_right_context, 7u);
  EXPECT_EQ(c->speaker_cache_length, 188u);
  EXPECT_EQ(c->speaker_cache_silence_frames_per_speaker, 3u);
  EXPECT_EQ(c->prediction_score_threshold, 0.25);
  EXPECT_EQ(c->min_positive_scores_rate, 0.5);
}

// Every error text starts with the archive path. Deflated entries fail on entry index 0 before any
// name is known, while later faults name the constant.
TEST_F(ConstantsArchive, EveryFaultIsOneTextUnderThePath) {
  const fs::path path = dir_.path() / "constants.npz";
  const std::string at = path.string() + ": ";
  struct Case {
    std::string name;
    Json entries;
    std::string error;
    bool deflate = false;
  };
  const Json base = constants();
  std::vector<Case> cases = {
      {"deflated entries", base, at + "npz entry 0: Compression method not supported", true},
      {"an entry that fails to parse", with(base, "fifo_length", {"fifo_length.npy", "raw", "00"}),
       at + "fifo_length: not an npy array"},
      {"(3,) for an integer", with(base, "chunk_length", {"chunk_length.npy", "<i8", {3}, {1, 2, 3}}),
       at + "`chunk_length` is not a non-negative integer scalar"},
      {"negative <i8", with(base, "fifo_length", {"fifo_length.npy", "<i8", Json::array(), {-1}}),
       at + "`fifo_length` is not a non-negative integer scalar"},
      {"<f4 for a float constant",
       with(base, "prediction_score_threshold", {"prediction_score_threshold.npy", "<f4", Json::array(), {0.25}}),
       at + "`prediction_score_threshold` is not a float scalar"},
      {"silence_embeds as <f8", with(base, "silence_embeds", {"silence_embeds.npy", "<f8", {4}, {0, 0, 0, 0}}),
       at + "`silence_embeds` is not float32"},
      {"hidden + 1 silence values", with(base, "silence_embeds", {"silence_embeds.npy", "<f4", {5}, {0, 0, 0, 0, 0}}),
       at + "silence_embeds has 5 values for hidden_size 4"},
      {"a zero size", with(base, "chunk_length", {"chunk_length.npy", "<i8", Json::array(), {0}}),
       at + "a size constant is zero"},
      {"188 / 8 < 24",
       with(base, "speaker_cache_silence_frames_per_speaker",
            {"speaker_cache_silence_frames_per_speaker.npy", "<i8", Json::array(), {24}}),
       at + "speaker cache smaller than its silence frames"},
  };
  // For each integer constant, two cases are added: the constant removed, and the constant written
  // as a float64 of 1.0, which is refused as not an integer.
  const char* integers[] = {"hidden_size", "num_speakers", "subsampling_factor", "chunk_length", "chunk_right_context",
                            "fifo_length", "speaker_cache_update_period", "speaker_cache_length",
                            "speaker_cache_silence_frames_per_speaker"};
  const char* reals[] = {"prediction_score_threshold", "latest_frames_score_boost", "strong_boost_rate",
                         "weak_boost_rate", "min_positive_scores_rate"};
  for (const char* key : integers) {
    cases.push_back({std::string(key) + " missing", without(base, key), at + fmt::format("`{}` missing", key)});
    cases.push_back({std::string(key) + " as <f8", with(base, key, {std::string(key) + ".npy", "<f8", Json::array(), {1.0}}),
                     at + fmt::format("`{}` is not a non-negative integer scalar", key)});
  }
  // For each float constant, two cases are added: the constant removed, and the constant written
  // as an int64 of 1, which is refused as not a float scalar.
  for (const char* key : reals) {
    cases.push_back({std::string(key) + " missing", without(base, key), at + fmt::format("`{}` missing", key)});
    cases.push_back({std::string(key) + " as <i8", with(base, key, {std::string(key) + ".npy", "<i8", Json::array(), {1}}),
                     at + fmt::format("`{}` is not a float scalar", key)});
  }
  cases.push_back({"silence_embeds missing", without(base, "silence_embeds"), at + "`silence_embeds` missing"});
  // Every case overwrites the same constants.npz before loading, so each load sees only that
  // case's entries.
  for (const auto& c : cases) {
    write(c.entries, c.deflate);
    auto loaded = load_nemotron_constants(dir_.path());
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), c.error) << c.name;
  }

  // With 23 silence frames the cache of 188 for 8 speakers passes.
  write(with(base, "speaker_cache_silence_frames_per_speaker",
             {"speaker_cache_silence_frames_per_speaker.npy", "<i8", Json::array(), {23}}));
  EXPECT_TRUE(load_nemotron_constants(dir_.path()));
}

TEST_F(ConstantsArchive, FileAndArchiveFaults) {
  const fs::path missing = dir_.path() / "nowhere";
  auto absent = load_nemotron_constants(missing);
  ASSERT_FALSE(absent);
  // The path in the message is the archive inside the directory, followed by the system's error
  // text.
  EXPECT_EQ(absent.error(), "read " + (missing / "constants.npz").string() + ": No such file or directory");

  std::ofstream(dir_.path() / "constants.npz") << "not a zip archive at all";
  auto garbage = load_nemotron_constants(dir_.path());
  ASSERT_FALSE(garbage);
  // Only the prefix is checked; the rest of the text comes from the zip reader.
  EXPECT_TRUE(garbage.error().starts_with((dir_.path() / "constants.npz").string() + ": not an npz archive: "))
      << garbage.error();

  // A stored entry whose CRC-32 does not match its bytes: found at its end.
  write(constants());
  std::fstream file(dir_.path() / "constants.npz", std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), {});
  // The first .npy magic belongs to hidden_size, the first entry that constants() writes, which is
  // why the error names that entry.
  const auto data = bytes.find("\x93NUMPY");
  ASSERT_NE(data, std::string::npos);
  // The byte right after the header's line feed is the first data byte of hidden_size.
  const auto first_value = bytes.find('\n', data) + 1;  // the header ends with a line feed
  // Opened for both reading and writing in binary, so putting one byte overwrites it in place
  // without truncating the archive.
  file.seekp(static_cast<std::streamoff>(first_value));
  file.put('\x55');
  file.close();
  auto corrupt = load_nemotron_constants(dir_.path());
  ASSERT_FALSE(corrupt);
  // The bytes still parse as a valid .npy, so only the CRC-32 check can report the change.
  EXPECT_EQ(corrupt.error(), (dir_.path() / "constants.npz").string() + ": npz entry hidden_size: CRC error");
}

}  // namespace
}  // namespace dorv::stt
