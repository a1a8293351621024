// The upload journal: lines appended as the queue writes them, and `upload_journal_list`
// through the dispatcher (newest first, limit, damaged lines skipped).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "lib/dispatcher.hpp"
#include "recorded_call.hpp"
#include "upload_journal/upload_journal.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;
using shell::testing::FakeApp;
using testing::RecordedCall;

// A whole valid line with id "rec-a"; the damaged-line cases place each case's line between two
// copies of it.
constexpr const char* kGood = R"({"ts_ms":1,"id":"rec-a","event":"enqueued"})";

// Reads the whole file in binary, so bytes such as "\n" compare exactly.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Overwrites the file in binary mode; the temporary stream flushes and closes at the end of the
// statement.
void put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Listed {
  bool ok = false;
  Json body;
  std::string error;
};

// On failure the error text comes from call.error(); the body is parsed only on success.
Listed list(const std::shared_ptr<FakeApp>& app, Json args) {
  RecordedCall call(app, "upload_journal_list", std::move(args));
  EXPECT_TRUE(invoke_handler(call.request()));
  auto answer = call.wait();
  // No answer at all: ok stays false with an empty error.
  if (!answer) return {};
  if (!answer->ok) return {false, {}, call.error()};
  return {true, Json::parse(answer->body), ""};
}

// get<std::string> throws when an event has no string id, which fails the test.
std::vector<std::string> ids(const Json& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["id"].get<std::string>());
  return out;
}

// Each test gets a fresh FakeApp whose data folder is "data" inside its own temporary folder,
// where the journal file lives.
class UploadJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = FakeApp::create();
    app_->set_data_dir(dir_.path() / "data");
  }
  fs::path file() const { return dir_.path() / "data" / "upload_journal.jsonl"; }

  ScopedUploadJournal journal_;  // each test opens its own file, as the program does once
  dorv::testing::TempDir dir_{"dorv-upload-journal"};
  std::shared_ptr<FakeApp> app_;
};

// Before open_upload_journal an append writes nothing and listing is refused with a fixed message.
TEST_F(UploadJournal, ListBeforeOpenIsRefusedAndAppendsAreDropped) {
  append_journal_event(JournalEvent{});
  auto listed = list(app_, Json::object());
  EXPECT_FALSE(listed.ok);
  EXPECT_EQ(listed.error, "upload journal not initialised");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(UploadJournal, AppendsLinesAndListsThemNewestFirstWithinTheLimit) {
  open_upload_journal(*app_);
  // Opening creates no file; listing a missing file answers an empty array.
  EXPECT_EQ(list(app_, Json::object()).body, Json::array()) << "no file yet";

  UploadEntry entry;
  entry.id = "rec-1";
  entry.bytes = 44;
  entry.duration_secs = 2.5;
  entry.detected_title = "Standup";
  entry.explicit_title = "Mine";
  auto event = JournalEvent::from_entry(JournalEventKind::AttemptFailed, entry);
  // 2^64 + 7 = 18446744073709551623, written in full in the line below.
  event.ts_ms = (static_cast<Millis>(1) << 64) + 7;  // wider than 64 bits, kept in the line
  event.attempt = 1;
  event.error = "HTTP 500";
  append_journal_event(event);
  // Keys come in a fixed order and unset ones are written as null; title is the explicit "Mine"
  // rather than the detected "Standup", and each line ends in "\n".
  EXPECT_EQ(slurp(file()),
            "{\"ts_ms\":18446744073709551623,\"id\":\"rec-1\",\"event\":\"attempt_failed\",\"attempt\":1,"
            "\"error\":\"HTTP 500\",\"capture_id\":null,\"title\":\"Mine\",\"bytes\":44,\"duration_secs\":2.5}\n");

  for (const char* id : {"rec-2", "rec-3"}) {
    entry.id = id;
    // Infinity has no JSON form and is written as null.
    entry.duration_secs = std::numeric_limits<double>::infinity();
    append_journal_event(JournalEvent::from_entry(JournalEventKind::Enqueued, entry));
  }
  EXPECT_NE(slurp(file()).find("\"duration_secs\":null}\n"), std::string::npos);

  // No limit or a null limit lists all three, 2 lists the newest two, 0 lists none.
  struct Case {
    Json args;
    std::vector<std::string> expected;
  } cases[] = {
      {Json::object(), {"rec-3", "rec-2", "rec-1"}},
      {Json{{"limit", nullptr}}, {"rec-3", "rec-2", "rec-1"}},
      {Json{{"limit", 2}}, {"rec-3", "rec-2"}},
      {Json{{"limit", 0}}, {}},
  };
  for (const auto& c : cases) {
    auto listed = list(app_, c.args);
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(ids(listed.body), c.expected) << c.args;
  }
  // A negative limit is refused rather than read as no limit.
  auto refused = list(app_, Json{{"limit", -1}});
  EXPECT_FALSE(refused.ok);
}

TEST_F(UploadJournal, DamagedLinesAreSkipped) {
  open_upload_journal(*app_);
  fs::create_directories(file().parent_path());
  // A skipped line leaves two ids; a listed one gives three, "x" in the middle, with all nine keys
  // present.
  struct Case {
    const char* name;
    std::string line;
    bool listed;
  } cases[] = {
      {"empty", "", false},
      {"blank", "   ", false},
      {"open brace", "{", false},
      {"truncated", R"({"ts_ms":1,"id":"x","ev)", false},
      {"duplicate key", R"({"ts_ms":1,"id":"x","id":"y","event":"removed"})", false},
      {"unknown event", R"({"ts_ms":1,"id":"x","event":"exploded"})", false},
      {"missing event", R"({"ts_ms":1,"id":"x"})", false},
      {"negative time", R"({"ts_ms":-1,"id":"x","event":"removed"})", false},
      {"trailing text", R"({"ts_ms":1,"id":"x","event":"removed"} x)", false},
      {"CRLF", "{\"ts_ms\":1,\"id\":\"x\",\"event\":\"removed\"}\r", true},
      {"array form", R"([1,"x","uploaded",null,null,"cap-1"])", true},
      {"three keys", R"({"id":"x","event":"manual_retry","ts_ms":340282366920938463463374607431768211455})", true},
      {"unknown key", R"({"ts_ms":1,"id":"x","event":"removed","extra":[1]})", true},
  };
  for (const auto& c : cases) {
    // The last good line has no trailing newline and must still be read.
    put(file(), std::string(kGood) + "\n" + c.line + "\n" + kGood);
    auto listed = list(app_, Json::object());
    ASSERT_TRUE(listed.ok) << c.name << ": " << listed.error;
    const auto got = ids(listed.body);
    ASSERT_EQ(got.size(), c.listed ? 3u : 2u) << c.name;
    if (c.listed) {
      EXPECT_EQ(got[1], "x") << c.name;
      EXPECT_EQ(listed.body[1].size(), 9u) << c.name << ": every key answered";
    }
  }

  // A three-key line answers the other six as null.
  put(file(), R"({"ts_ms":5,"id":"x","event":"removed"})");
  auto three = list(app_, Json::object());
  ASSERT_TRUE(three.ok) << three.error;
  ASSERT_EQ(three.body.size(), 1u);
  EXPECT_EQ(three.body[0].dump(),
            R"({"ts_ms":5,"id":"x","event":"removed","attempt":null,"error":null,"capture_id":null,"title":null,"bytes":null,"duration_secs":null})");
}

// The append must begin on a fresh line: the torn fragment then stays a separate damaged line and
// is skipped, and the new event is listed whole.
TEST_F(UploadJournal, ATornLastLineDoesNotSwallowTheNextEvent) {
  open_upload_journal(*app_);
  fs::create_directories(file().parent_path());
  put(file(), std::string(kGood) + "\n{\"ts_ms\":2,\"id\":\"to");
  UploadEntry entry;
  entry.id = "rec-next";
  append_journal_event(JournalEvent::from_entry(JournalEventKind::Removed, entry));
  EXPECT_EQ(ids(list(app_, Json::object()).body), (std::vector<std::string>{"rec-next", "rec-a"}));
}

TEST_F(UploadJournal, UnreadableJournalIsAnError) {
  open_upload_journal(*app_);
  fs::create_directories(file().parent_path());
  // Invalid UTF-8 fails the whole listing instead of being skipped, with an error that starts
  // "read journal: ".
  put(file(), std::string(kGood) + "\n\xff\xfe\n");
  auto listed = list(app_, Json::object());
  EXPECT_FALSE(listed.ok);
  EXPECT_EQ(listed.error.rfind("read journal: ", 0), 0u) << listed.error;
  fs::remove(file());
  // A folder where the file should be fails with the same prefix.
  fs::create_directories(file());
  listed = list(app_, Json::object());
  EXPECT_EQ(listed.error.rfind("read journal: ", 0), 0u) << listed.error;
}

// An empty data folder, or one that cannot be created because a plain file sits in its path,
// leaves upload_journal_path unset.
TEST_F(UploadJournal, InitFailureLeavesTheJournalUnset) {
  app_->set_data_dir("");
  open_upload_journal(*app_);
  EXPECT_FALSE(upload_journal_path());
  put(dir_.path() / "blocker", "file");
  auto other = FakeApp::create();
  other->set_data_dir(dir_.path() / "blocker" / "data");
  open_upload_journal(*other);
  EXPECT_FALSE(upload_journal_path());
}

}  // namespace
}  // namespace dorv::app
