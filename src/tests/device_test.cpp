// The device identifier file, the device description and the system facts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "commands/device.hpp"
#include "dorv/shell/testing/fake_app.hpp"

namespace dorv::app {
namespace {
namespace fs = std::filesystem;

// Fixture that gives each test its own empty folder under the system temp directory. The folder
// name joins the process id and the test name, so parallel runs and separate tests never share a
// device-id file.
class DeviceIdFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("dorv-device-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing first clears anything left by an earlier run that crashed with the same pid and
    // test name, so each test starts from an empty folder.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The file name that device_id_in is expected to read and write inside the folder it is given.
  fs::path file() const { return dir_ / "device-id"; }
  // Binary mode writes the bytes exactly, so blanks, CRLF and non-text bytes reach the file
  // unchanged; the temporary stream flushes and closes at the end of the statement.
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  // Reads the file back byte for byte to see what device_id_in stored; a missing file reads as an
  // empty string.
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

// Lower-case version 4 UUID of 36 characters: the third group starts with 4 and the fourth group
// with 8, 9, a or b.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// With no file and no fallback, a new UUID is made and written; the second call returns the stored
// one even though a fallback is given, so a fallback only fills a missing or blank file.
TEST_F(DeviceIdFolder, ANewIdentifierIsARandomUuidV4ThatIsKept) {
  auto first = device_id_in(dir_, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 36u);
  EXPECT_TRUE(std::regex_match(*first, kUuidV4)) << *first;
  EXPECT_EQ(read(), *first);  // no line end
  auto second = device_id_in(dir_, "ignored-fallback");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST_F(DeviceIdFolder, AStoredIdentifierWinsAndIsNotRewritten) {
  // Reading trims the stored text, but the file keeps its leading blanks and CRLF: the answer is
  // the trimmed identifier and the file is left exactly as written.
  const std::string stored = "  \thand-edited id with spaces inside\r\n";
  write(stored);
  // The write time is taken before both calls, so the last check shows that neither call rewrote
  // the file.
  auto before = fs::last_write_time(file());
  for (std::optional<std::string> fallback : {std::optional<std::string>(),
                                              std::optional<std::string>("fallback-id")}) {
    auto id = device_id_in(dir_, fallback);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, "hand-edited id with spaces inside");
  }
  EXPECT_EQ(read(), stored);
  EXPECT_EQ(fs::last_write_time(file()), before);
}

// Covers a missing file, files that trim to nothing and the fourth case's bytes: each gives way to
// the trimmed fallback. A fallback that trims to empty counts as absent and yields a new UUID, and
// every answer is then what the file holds.
TEST_F(DeviceIdFolder, FallbackFillsAMissingOrBlankFile) {
  struct Case {
    std::optional<std::string> file;  // none: no file
    std::optional<std::string> fallback;
    std::string expected;  // "uuid": a new random identifier
  };
  const std::vector<Case> cases = {
      {std::nullopt, "  from-local-storage \n", "from-local-storage"},
      {" \n\t ", "from-local-storage", "from-local-storage"},
      {"\xC2\xA0\xE3\x80\x80", "from-local-storage", "from-local-storage"},  // Unicode blanks
      {std::string("\xFF\xFE not text", 11), "from-local-storage", "from-local-storage"},
      {std::nullopt, "   ", "uuid"},
      {std::nullopt, "", "uuid"},
      {"", std::nullopt, "uuid"},
  };
  for (const auto& c : cases) {
    // Each case starts from a missing file; std::filesystem::remove returns false rather than
    // failing when the path does not exist.
    fs::remove(file());
    if (c.file) write(*c.file);
    auto id = device_id_in(dir_, c.fallback);
    ASSERT_TRUE(id) << id.error();
    if (c.expected == "uuid") {
      EXPECT_TRUE(std::regex_match(*id, kUuidV4)) << *id;
    } else {
      EXPECT_EQ(*id, c.expected);
    }
    // Whatever is answered is written back trimmed and with no line end, so file and answer always
    // match.
    EXPECT_EQ(read(), *id);
  }
}

// A folder named device-id makes the write fail, and the identifier is then not answered at all;
// the error is "persist device id: " followed by the system's message.
TEST_F(DeviceIdFolder, AnIdentifierThatCannotBeStoredIsNotAnswered) {
  fs::create_directory(file());  // "device-id" is a folder: the write fails
  auto id = device_id_in(dir_, "fallback");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "persist device id: Is a directory");
}

// device_id takes the folder from the app: it creates missing parent folders, answers a Json
// string, and prefixes each failure with the step that failed.
TEST_F(DeviceIdFolder, TheCommandCreatesTheDataFolderAndReportsItsErrors) {
  auto app = shell::testing::FakeApp::create();
  app->set_data_dir(dir_ / "nested" / "data");
  auto id = device_id(*app, "abc");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, Json("abc"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "nested" / "data" / "device-id"));

  // A regular file in the path makes creating the data folder below it fail.
  std::ofstream(dir_ / "blocker") << "x";
  app->set_data_dir(dir_ / "blocker" / "data");
  auto blocked = device_id(*app, std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("create data dir: ")) << blocked.error();

  // An empty data folder makes the fake app report that it has none, and that message is passed on
  // after "app local data dir: ".
  app->set_data_dir("");
  auto unresolved = device_id(*app, std::nullopt);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "app local data dir: no data folder in this test");
}

// All 2000 identifiers must match the version 4 form and all must differ.
TEST(DeviceId, UuidsCarryTheVersionAndVariantBitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = random_uuid_v4();
    ASSERT_TRUE(id);
    ASSERT_TRUE(std::regex_match(*id, kUuidV4)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// Only characters counted as white space are trimmed: the zero-width space stays, inner spaces
// stay, and accented letters at either end are kept whole.
TEST(DeviceId, TrimRemovesUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {"\t\n\v\f\r id \r\n", "id"},
      {"\xC2\xA0id\xE2\x80\x83", "id"},       // no-break space, em space
      {"\xE2\x80\x8Bid", "\xE2\x80\x8Bid"},   // zero-width space is not white space
      {"a b", "a b"},
      {"\xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_whitespace(in), out) << in;
}

// The object's first key must be device_name, so key order is kept; the os value expects Linux on
// x86_64, so this test assumes that machine.
TEST(DeviceInfo, NamesTheHostAndTheSystem) {
  Json info = device_info();
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info.begin().key(), "device_name");
  char host[256] = {};
  // Passing one byte less than the buffer keeps a terminating zero, since a truncated name from
  // gethostname need not end with one.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(info["device_name"], std::string(host));
  EXPECT_EQ(info["os"], "Linux (x86_64)");
}

// logical_cpus counts processor lines; first_brand is the first model name with blanks trimmed
// from both ends. A blank model name gives an empty brand, and empty input gives zero CPUs.
TEST(SystemInfo, ReadsTheKernelReports) {
  const char* cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:   Intel(R) Xeon(R) CPU @ 2.20GHz  \n"
      "flags\t\t: fpu vme\n\nprocessor\t: 1\nmodel name\t: Other brand\n\n";
  CpuFacts cpu = parse_cpuinfo(cpuinfo);
  EXPECT_EQ(cpu.first_brand, "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(cpu.logical_cpus, 2u);

  CpuFacts no_brand = parse_cpuinfo("processor\t: 0\nmodel name\t:   \n\nprocessor\t: 1\n");
  EXPECT_EQ(no_brand.first_brand, "");
  EXPECT_EQ(no_brand.logical_cpus, 2u);
  EXPECT_EQ(parse_cpuinfo("").logical_cpus, 0u);

  // Values in kB are multiplied by 1024, e.g. 16318536 kB gives 16318536 × 1024 bytes.
  MemoryFacts memory = parse_meminfo(
      "MemTotal:       16318536 kB\nMemFree:         1000000 kB\nMemAvailable:   12000000 kB\n");
  EXPECT_EQ(memory.total_bytes, 16318536ull * 1024);
  EXPECT_EQ(memory.available_bytes, 12000000ull * 1024);
  // Without a MemAvailable line, available memory is MemFree + Buffers + Cached: 10 + 5 + 20 = 35
  // kB.
  MemoryFacts old_kernel =
      parse_meminfo("MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 5 kB\nCached: 20 kB\n");
  EXPECT_EQ(old_kernel.available_bytes, 35ull * 1024);
}

// system_info is a task, and block_on waits for its result. The six keys come in a fixed order,
// and the two GPU fields are either both null or both set.
TEST(SystemInfo, AnswersEveryFieldInOrderWithGpuFieldsTogether) {
  Json info = rt::block_on(system_info());
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_brand", "cpu_cores", "ram_total_bytes",
                                            "ram_available_bytes", "gpu_name",
                                            "gpu_budget_bytes"}));
  EXPECT_FALSE(info["cpu_brand"].get<std::string>().empty());
  EXPECT_GE(info["cpu_cores"].get<std::uint64_t>(), 1u);
  EXPECT_GT(info["ram_total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_LE(info["ram_available_bytes"].get<std::uint64_t>(),
            info["ram_total_bytes"].get<std::uint64_t>());
  EXPECT_EQ(info["gpu_name"].is_null(), info["gpu_budget_bytes"].is_null());

  // The fallback answer has the same keys in the same order, with empty, zero or null values.
  Json fallback = default_system_info();
  EXPECT_EQ(fallback.dump(), R"({"cpu_brand":"","cpu_cores":0,"ram_total_bytes":0,)"
                             R"("ram_available_bytes":0,"gpu_name":null,"gpu_budget_bytes":null})");
}

}  // namespace
}  // namespace dorv::app
