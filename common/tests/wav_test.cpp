/*
 * Exercises the WAV writer, reader and size fitter against a hand-built 48-byte mono file. The
 * writer's output is compared with it byte for byte. Cut or altered copies of it are fed to the
 * reader. Headers with wrong size fields are fitted back to the data on disk. A forked child
 * killed mid-recording shows how far the header may lag behind the data, and small helpers read
 * whole files and decode little-endian fields at the RIFF offsets (4 for the RIFF size, 40 for the
 * data size in a plain header).
 */
#include "dorv/common/wav.hpp"
#include "dorv/common/testing/eventually.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "dorv/common/testing/scoped.hpp"

namespace wav = dorv::wav;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads the whole file as raw bytes; a path that cannot be opened yields an empty vector, since
// the stream iterators then meet the end at once.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Decodes four bytes at `at` as a little-endian unsigned value, e.g. 40, 0, 0, 0 gives 40; the top
// byte is widened to 32 bits first so shifting it by 24 cannot overflow int.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// A mono 16 kHz file with the samples 1 and -2, written out by hand.
const std::vector<std::uint8_t> kMonoFixture = {
    'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E',                 // RIFF, 36 + 4
    'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,                        // fmt, PCM, 1 channel
    0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0,                    // 16000 Hz, 32000 B/s, align 2, 16 bits
    'd', 'a', 't', 'a', 4, 0, 0, 0, 0x01, 0x00, 0xFE, 0xFF};           // 4 bytes: 1, -2

}  // namespace

TEST(Wav, WriterProducesTheHandWrittenBytes) {
  dorv::testing::TempDir dir;
  auto path = dir.path() / "a.wav";
  // The writer's bytes must equal the fixture exactly, so this format triple has to describe the
  // fixture's one channel, 16 kHz and 16 bits.
  auto writer = wav::Writer::create(path, {1, 16000, 16});
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->write_header());
  ASSERT_TRUE(writer->write_sample(1));
  ASSERT_TRUE(writer->write_sample(-2));
  ASSERT_TRUE(writer->finalize());
  EXPECT_EQ(file_bytes(path), kMonoFixture);

  // Stereo header fields: 2 channels, byte rate and block align follow.
  auto stereo = wav::header_bytes({2, 48000, 16}, 8);
  // 36 bytes of header after the size field plus 8 data bytes gives 44.
  EXPECT_EQ(le32(stereo, 4), 44u);
  EXPECT_EQ(stereo[22], 2);
  EXPECT_EQ(le32(stereo, 24), 48000u);
  // Byte rate is rate × channels × bytes per sample, 48000 × 2 × 2 = 192000; block align at offset
  // 32 is 2 × 2 = 4.
  EXPECT_EQ(le32(stereo, 28), 192000u);
  EXPECT_EQ(stereo[32], 4);
}

TEST(Wav, ADroppedWriterCompletesItsHeader) {
  dorv::testing::TempDir dir;
  auto path = dir.path() / "dropped.wav";
  {
    // The default format is used; the sizes checked below show it stores two bytes per sample.
    auto writer = wav::Writer::create(path, {});
    ASSERT_TRUE(writer && writer->write_header());
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(writer->write_sample(static_cast<std::int16_t>(i)));
  }
  // The writer left scope without finalize, so its destructor must have written both sizes: 10000
  // samples × 2 = 20000 data bytes, and 20000 + 36 RIFF bytes.
  auto bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), 44u + 20000u);
  EXPECT_EQ(le32(bytes, 40), 20000u);
  EXPECT_EQ(le32(bytes, 4), 20036u);
  auto reader = wav::Reader::open(path);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->sample_count(), 10000u);
  EXPECT_FALSE(reader->truncated());
  // next() yields a result holding an optional sample; the double dereference needs both to be
  // present for each of the 10000 samples, and after the last one the optional must be empty.
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(**reader->next(), static_cast<std::int16_t>(i));
  EXPECT_FALSE(*reader->next());
}

TEST(Wav, TheSizeLimitRefusesTheSampleThatWouldPassIt) {
  dorv::testing::TempDir dir;
  auto path = dir.path() / "limit.wav";
  // A data cap of 6 bytes holds exactly three 16-bit samples.
  auto writer = wav::Writer::create(path, {}, wav::Create::Truncate, {.max_data_bytes = 6});
  ASSERT_TRUE(writer && writer->write_header());
  EXPECT_TRUE(writer->write_samples(std::vector<std::int16_t>{1, 2, 3}));
  // A fourth sample would make 8 bytes, over the cap of 6, so it is refused whole rather than
  // half-written; the refusal carries the RIFF-limit message even for this smaller cap.
  auto refused = writer->write_sample(4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "WAV data would exceed the 4 GiB RIFF limit");
  // finalize still succeeds after a refusal, and the header counts only the three accepted
  // samples.
  ASSERT_TRUE(writer->finalize());
  auto reader = wav::Reader::open(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->sample_count(), 3u);
  // kMaxDataBytes is the largest data size whose RIFF size, data plus 36, still fits in a 32-bit
  // field.
  EXPECT_EQ(wav::kMaxDataBytes + 36, 0xFFFFFFFFull);
}

TEST(Wav, ExclusiveCreationRefusesAnExistingFile) {
  dorv::testing::TempDir dir;
  auto path = dir.path() / "taken.wav";
  write_bytes(path, kMonoFixture);
  // Exclusive mode must fail on an existing file without truncating it, which the next check
  // confirms byte for byte.
  EXPECT_FALSE(wav::Writer::create(path, {}, wav::Create::Exclusive));
  EXPECT_EQ(file_bytes(path), kMonoFixture);  // untouched
  // A missing parent folder makes creation fail in the default mode too.
  EXPECT_FALSE(wav::Writer::create(dir.path() / "missing" / "x.wav", {}));
}

TEST(Wav, ReaderOnTruncatedAndForeignFiles) {
  dorv::testing::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> error;
    std::vector<std::int16_t> samples;
    bool truncated;
  };
  // Keeps the first n bytes of the fixture: 44 is the header alone, and 47 adds one whole sample
  // and one byte of the next.
  auto cut = [](std::size_t n) { return std::vector<std::uint8_t>(kMonoFixture.begin(), kMonoFixture.begin() + n); };
  // Inserts a 12-byte LIST chunk (8-byte chunk header, 3 bytes of body and one pad byte to reach
  // even length) between the fmt and data chunks; the RIFF size is left as it was.
  auto with_extra_chunk = [] {
    auto b = kMonoFixture;
    std::vector<std::uint8_t> list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
    b.insert(b.begin() + 36, list.begin(), list.end());
    return b;
  }();
  auto float_format = kMonoFixture;
  // Offset 20 is the fmt chunk's format tag; 3 takes the place of PCM's 1.
  float_format[20] = 3;
  // A data chunk shorter than its header claims still yields its whole samples and reports
  // truncated. A cut inside the chunk headers fails with that chunk's name: cut(40) keeps the data
  // id but not its size, which counts as no data chunk.
  const Case cases[] = {
      {"whole", kMonoFixture, {}, {1, -2}, false},
      {"half a sample missing", cut(47), {}, {1}, true},
      {"all samples missing", cut(44), {}, {}, true},
      {"data header cut", cut(40), "no data chunk", {}, false},
      {"fmt cut", cut(20), "no fmt chunk", {}, false},
      {"empty", {}, "not a RIFF/WAVE file", {}, false},
      {"other chunk before data", with_extra_chunk, {}, {1, -2}, false},
      {"float samples", float_format, "unsupported WAV format 3 (16 bits)", {}, false},
  };
  for (const auto& c : cases) {
    auto path = dir.path() / "case.wav";
    write_bytes(path, c.bytes);
    auto reader = wav::Reader::open(path);
    if (c.error) {
      ASSERT_FALSE(reader) << c.name;
      EXPECT_EQ(reader.error(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(reader) << c.name << ": " << reader.error();
    EXPECT_EQ(reader->truncated(), c.truncated) << c.name;
    std::vector<std::int16_t> got(8);
    // read fills at most the 8 slots and returns how many it wrote, so the vector is shrunk to
    // that count before comparing.
    auto n = reader->read(got);
    ASSERT_TRUE(n) << c.name;
    got.resize(*n);
    EXPECT_EQ(got, c.samples) << c.name;
  }
  // A missing file fails to open.
  EXPECT_FALSE(wav::Reader::open(dir.path() / "absent.wav"));
}

// A writer killed mid-recording leaves a header that covers all but the last second and the
// last buffer: the child writes at 16,000 samples per second and counts in shared memory.
TEST(Wav, AKilledWritersHeaderCoversAllButTheLastSecond) {
  dorv::testing::TempDir dir;
  auto path = dir.path() / "killed.wav";
  // The counter lives in an anonymous shared mapping so the parent sees the child's increments
  // after fork; placement new then constructs the atomic in that raw memory.
  auto* written = static_cast<std::atomic<std::uint64_t>*>(
      ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(written, MAP_FAILED);
  new (written) std::atomic<std::uint64_t>(0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child never returns: it records until it is killed. On failure it leaves through _exit so
  // that the forked copy of the test runner's exit handlers does not run.
  if (pid == 0) {
    auto writer = wav::Writer::create(path, {});
    if (!writer || !writer->write_header()) ::_exit(1);
    // 320 samples (20 ms) at a time, in real time.
    for (std::int16_t i = 0;; ++i) {
      for (int k = 0; k < 320; ++k) {
        if (!writer->write_sample(i)) ::_exit(2);
      }
      // Bytes are counted only after each 320-sample block, so the count can trail the file by up
      // to 640 bytes, which the bound below allows for.
      written->fetch_add(640);
      ::usleep(20000);
    }
  }
  // Killed once it has written three seconds' worth, however long that took here: the header
  // has been refreshed by then.
  const bool ran = dorv::testing::eventually([&] { return written->load() >= 3 * 32000u; }, 10min);
  ::kill(pid, SIGKILL);
  // The child is reaped before any assertion can return early, so no zombie is left when the wait
  // timed out.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // SIGKILL runs no destructor, so the header holds only what the writer refreshed while
  // recording; a child that exited with 1 or 2 fails here.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(ran) << "the writer never wrote three seconds";
  const std::uint64_t total = written->load();
  ::munmap(written, sizeof(std::atomic<std::uint64_t>));
  auto bytes = file_bytes(path);
  ASSERT_GE(bytes.size(), 44u);
  const std::uint64_t covered = le32(bytes, 40);
  EXPECT_EQ(le32(bytes, 4), covered + 36);
  // The header must never claim more data than the file holds.
  EXPECT_LE(covered + 44, bytes.size());
  EXPECT_GT(total, 32000u * 2);  // the child ran long enough for the test to mean something
  // The header may trail the count by at most one second of data (32000 bytes), one buffer not yet
  // on disk and the last 640-byte block. For example, a count of 96000 needs covered ≥ 96000 −
  // 32000 − kBufferBytes − 640.
  EXPECT_GE(covered + 32000 + wav::kBufferBytes + 640, total) << "written " << total << ", covered " << covered;
  auto reader = wav::Reader::open(path);
  ASSERT_TRUE(reader);
  // The reader goes by the header's size: two bytes per sample.
  EXPECT_EQ(reader->sample_count() * 2, covered);
}

// A file a killed writer left is finished from the data on disk: the header's two sizes are
// set to the whole frames after the data chunk's start, whether they gave fewer or more.
TEST(Wav, FittingTheSizesToTheDataOnDisk) {
  dorv::testing::TempDir dir;
  // Sets the data size field at data_field, and sets the RIFF size to the bytes from offset 8 to
  // the end of the claimed data, data_field + 4 − 8 + data. That is 36 + data for a plain header,
  // and 48 + data when a LIST chunk moves the field to 52.
  auto with_sizes = [](std::vector<std::uint8_t> b, std::uint32_t data, std::size_t data_field = 40) {
    for (int i = 0; i < 4; ++i) b[data_field + i] = static_cast<std::uint8_t>(data >> (8 * i));
    const std::uint32_t riff = static_cast<std::uint32_t>(data_field + 4 - 8 + data);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
    return b;
  };
  auto plus = [](std::vector<std::uint8_t> b, std::vector<std::uint8_t> tail) {
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  auto stereo = [&] {
    auto h = wav::header_bytes({2, 16000, 16}, 0);
    // A stereo frame is 4 bytes, so 11 data bytes hold 2 whole frames (8 bytes) and 3 spare bytes
    // that fitting must leave uncounted.
    return plus(h, {0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06});  // 2 frames and 3 bytes
  }();
  auto with_extra_chunk = [] {
    auto b = kMonoFixture;
    std::vector<std::uint8_t> list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
    b.insert(b.begin() + 36, list.begin(), list.end());
    return b;
  }();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint64_t before, after;
    std::vector<std::int16_t> samples;
    std::size_t data_field = 40;
  };
  // Each case gives the size the header claimed and the one fitting must set. For example, 5 mono
  // data bytes give 4, since the odd byte is not a whole frame; a claim of 4000 over 4 bytes
  // shrinks to 4; and 640 over an empty data chunk becomes 0.
  const Case cases[] = {
      {"header gives none", with_sizes(kMonoFixture, 0), 0, 4, {1, -2}},
      {"header lags by a sample", with_sizes(plus(kMonoFixture, {0x03, 0x00}), 4), 4, 6, {1, -2, 3}},
      {"half a sample at the end", with_sizes(plus(kMonoFixture, {0x07}), 2), 2, 4, {1, -2}},
      {"header gives more than the file holds", with_sizes(kMonoFixture, 4000), 4000, 4, {1, -2}},
      {"no samples yet", with_sizes(wav::header_bytes({1, 16000, 16}, 0), 640), 640, 0, {}},
      {"stereo: whole frames only", stereo, 0, 8, {1, 2, 3, 4}},
      {"other chunk before data", with_sizes(with_extra_chunk, 0, 52), 0, 4, {1, -2}, 52},
      {"header already right", kMonoFixture, 4, 4, {1, -2}},
  };
  for (const auto& c : cases) {
    auto path = dir.path() / "case.wav";
    write_bytes(path, c.bytes);
    auto fitted = wav::fit_sizes_to_data(path);
    ASSERT_TRUE(fitted) << c.name << ": " << fitted.error();
    EXPECT_EQ(fitted->before, c.before) << c.name;
    EXPECT_EQ(fitted->after, c.after) << c.name;
    auto bytes = file_bytes(path);
    // Fitting rewrites only the header fields; trailing partial frames stay in the file.
    ASSERT_EQ(bytes.size(), c.bytes.size()) << c.name;  // nothing cut off or added
    EXPECT_EQ(le32(bytes, c.data_field), c.after) << c.name;
    EXPECT_EQ(le32(bytes, 4), c.data_field + 4 - 8 + c.after) << c.name;
    auto reader = wav::Reader::open(path);
    ASSERT_TRUE(reader) << c.name;
    // After fitting, the claimed size never passes the data on disk, so the reader reports no
    // truncation.
    EXPECT_FALSE(reader->truncated()) << c.name;
    std::vector<std::int16_t> got(8);
    auto n = reader->read(got);
    ASSERT_TRUE(n) << c.name;
    got.resize(*n);
    EXPECT_EQ(got, c.samples) << c.name;
    // Once fitted, fitting again changes nothing.
    auto again = wav::fit_sizes_to_data(path);
    ASSERT_TRUE(again) << c.name;
    // A second pass finds the sizes already matching, so before and after agree.
    EXPECT_EQ(again->before, again->after) << c.name;
  }

  // What is not a WAV file is left as it is, with the reader's error.
  const std::vector<std::uint8_t> foreign = {'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v', 'e'};
  write_bytes(dir.path() / "foreign.wav", foreign);
  // A file the reader rejects is refused with the reader's message and left byte for byte as it
  // was.
  auto refused = wav::fit_sizes_to_data(dir.path() / "foreign.wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not a RIFF/WAVE file");
  EXPECT_EQ(file_bytes(dir.path() / "foreign.wav"), foreign);
  EXPECT_FALSE(wav::fit_sizes_to_data(dir.path() / "absent.wav"));
}
