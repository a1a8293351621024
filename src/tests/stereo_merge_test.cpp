// The stereo merge against `sox -M` (its data is the oracle), and the texts of its failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/wav.hpp"
#include "recording/finalize.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;

// Writes a 16-bit PCM file through wav::Writer in the order the writer needs: create, header,
// samples, then finalize. The fatal assertions return only from this helper, not from the calling
// test.
void write_wav(const fs::path& path, const std::vector<std::int16_t>& samples, std::uint32_t rate = 16000,
               std::uint16_t channels = 1) {
  auto writer = wav::Writer::create(path, wav::Format{channels, rate, 16});
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write_header());
  ASSERT_TRUE(writer->write_samples(samples));
  ASSERT_TRUE(writer->finalize());
}

// Sample i is i * step, narrowed to int16_t. For example, ramp(4, -3) gives 0, -3, -6, -9, so each
// position in the file can be traced back to its index.
std::vector<std::int16_t> ramp(std::size_t count, std::int16_t step) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>(static_cast<int>(i) * step);
  return samples;
}

// Returns every interleaved sample in the file. If the open fails, it records a non-fatal failure
// and returns an empty vector. If the read comes back short or fails, the vector shrinks to the
// count actually read, so a comparison against it then fails too.
std::vector<std::int16_t> samples_of(const fs::path& path) {
  auto reader = wav::Reader::open(path);
  EXPECT_TRUE(reader) << path;
  if (!reader) return {};
  std::vector<std::int16_t> out(reader->sample_count());
  auto n = reader->read(out);
  EXPECT_TRUE(n);
  out.resize(n ? *n : 0);
  return out;
}

// Each test gets its own temporary folder, and at() builds paths inside it.
class StereoMerge : public ::testing::Test {
 protected:
  fs::path at(const char* name) const { return dir_.path() / name; }
  dorv::testing::TempDir dir_{"dorv-stereo-merge"};
};

TEST_F(StereoMerge, DataEqualsSoxForEqualAndUnequalLengths) {
  struct Case {
    const char* name;
    std::size_t left, right;
  } cases[] = {{"equal", 20000, 20000}, {"right shorter", 20000, 7001}, {"left shorter", 333, 40000}, {"empty", 0, 0}};
  for (const auto& c : cases) {
    write_wav(at("mic.wav"), ramp(c.left, 7));
    write_wav(at("sys.wav"), ramp(c.right, -3));
    auto bytes = merge_stereo_wav(at("mic.wav"), at("sys.wav"), at("out.wav"));
    ASSERT_TRUE(bytes) << c.name << ": " << bytes.error();
    EXPECT_EQ(*bytes, fs::file_size(at("out.wav"))) << c.name;
    // The size is a 44-byte header plus 4 bytes per frame (two 16-bit channels), and the frame
    // count is the longer input. For "right shorter" that is 44 + 4 * 20000 = 80044 bytes.
    EXPECT_EQ(*bytes, 44 + 4 * std::max(c.left, c.right)) << c.name;
    auto reader = wav::Reader::open(at("out.wav"));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->format().channels, 2);
    EXPECT_EQ(reader->format().sample_rate, 16000u);
    // The format checks above still run for the empty case; only the sox comparison is skipped.
    if (c.left + c.right == 0) continue;  // sox refuses empty inputs
    auto sox = dorv::testing::run_command("sox -M " + at("mic.wav").string() + " " + at("sys.wav").string() + " " +
                                          at("sox.wav").string() + " 2>&1");
    ASSERT_EQ(sox.status, 0) << sox.output;
    // Only the sample data is compared, not the headers, so any difference between the two
    // writers' headers does not matter.
    EXPECT_EQ(samples_of(at("out.wav")), samples_of(at("sox.wav"))) << c.name;
    EXPECT_TRUE(fs::exists(at("mic.wav")) && fs::exists(at("sys.wav"))) << "inputs are never touched";
  }
}

TEST_F(StereoMerge, RefusedInputsNameTheFileAndCreateNothing) {
  write_wav(at("mic.wav"), ramp(100, 1));
  // The samples are the same as in mic.wav but at 48000 Hz, so only the rate differs from the left
  // input.
  write_wav(at("fast.wav"), ramp(100, 1), 48000);
  std::ofstream(at("text.wav")) << "not a wav file at all, just text that is long enough to hold a header";
  {
    // 8-bit PCM: a valid WAV the merge cannot read.
    auto header = wav::header_bytes(wav::Format{1, 16000, 16}, 4);
    // Byte 34 of the 44-byte header is the bits-per-sample field. Setting it to 8 keeps the file a
    // valid PCM WAV that the merge refuses.
    header[34] = 8;
    std::ofstream out(at("eight.wav"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    // These four data bytes match the data size of 4 passed to header_bytes.
    out << "abcd";
  }
  const std::string mic = at("mic.wav").string();
  struct Case {
    fs::path left, right;
    std::string error;
  } cases[] = {
      {at("mic.wav"), at("fast.wav"),
       "sample-rate mismatch: " + mic + " = 16000 Hz, " + at("fast.wav").string() + " = 48000 Hz"},
      {at("missing.wav"), at("mic.wav"), "open " + at("missing.wav").string() + ": No such file or directory"},
      {at("mic.wav"), at("text.wav"), "open " + at("text.wav").string() + ": not a RIFF/WAVE file"},
      {at("eight.wav"), at("mic.wav"), "open " + at("eight.wav").string() + ": unsupported WAV format 1 (8 bits)"},
  };
  // Each refusal must give exactly the expected text and must leave no output file behind, not
  // even a partial one.
  for (const auto& c : cases) {
    auto merged = merge_stereo_wav(c.left, c.right, at("out.wav"));
    ASSERT_FALSE(merged) << c.error;
    EXPECT_EQ(merged.error(), c.error);
    EXPECT_FALSE(fs::exists(at("out.wav"))) << c.error;
  }
}

TEST_F(StereoMerge, ATruncatedInputFailsAndKeepsTheEarlierFrames) {
  write_wav(at("mic.wav"), ramp(10000, 5));
  write_wav(at("sys.wav"), ramp(20000, 2));
  // The file is cut to 44 + 8000 bytes, which is 4000 whole 2-byte samples after the header.
  fs::resize_file(at("mic.wav"), 44 + 2 * 4000);  // the header still promises 10,000 samples
  auto merged = merge_stereo_wav(at("mic.wav"), at("sys.wav"), at("out.wav"));
  ASSERT_FALSE(merged);
  // rfind with position 0 is a starts-with check: the error must begin with "read left: ".
  EXPECT_EQ(merged.error().rfind("read left: ", 0), 0u) << merged.error();
  auto frames = samples_of(at("out.wav"));
  // The 4000 frames read before the failure stay in the output, two samples each, so there are
  // 8000 samples in all.
  ASSERT_EQ(frames.size(), 2u * 4000);
  // Frame 3999 is the last one kept. Its left sample sits at index 7998 (3999 * 5 = 19995) and its
  // right sample at index 7999 (3999 * 2 = 7998).
  EXPECT_EQ(frames[2 * 3999], static_cast<std::int16_t>(3999 * 5));
  EXPECT_EQ(frames[2 * 3999 + 1], static_cast<std::int16_t>(3999 * 2));
  EXPECT_TRUE(fs::exists(at("mic.wav")));
}

}  // namespace
}  // namespace dorv::app
