// The upload queue: its file's exact form and strict reading, the load at start-up, and the
// eight commands through the dispatcher on a fixture queue (file, journal and events).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "brand/picked_paths.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "lib/dispatcher.hpp"
#include "recorded_call.hpp"
#include "upload_journal/upload_journal.hpp"
#include "upload_queue/upload_queue.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;
using shell::testing::FakeApp;
using testing::RecordedCall;

// Reads the whole file in binary, so byte comparisons with expected text see no newline
// translation; a file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes the text verbatim and truncates any existing file; binary mode lets bytes such as "\xff"
// reach the disk unchanged.
void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// An entry in the file's own form; `fields` are the members after "id".
std::string entry_object(const std::string& id, const std::string& rest) {
  // All required keys are fixed (created_at_ms 5, bytes 10, status pending, attempts 0), and
  // `rest` is spliced in raw before the closing brace, so it must begin with a comma;
  // entry_object("a", R"(,"bytes":11)") therefore yields a second `bytes` key.
  return R"({"id":")" + id + R"(","wav_path":"/w/)" + id + R"(.wav","created_at_ms":5,"duration_secs":1.5,"bytes":10,"status":"pending","attempts":0)" +
         rest + "}";
}

// `top` is spliced in after the entries array inside the outer object, so it too must start with a
// comma; it adds extra top-level keys such as a repeated "version".
std::string manifest_of(const std::string& entries, const std::string& top = "") {
  return R"({"version":1,"entries":[)" + entries + "]" + top + "}";
}

// The exact text manifest_text must produce: two-space indentation, every optional key present
// (null when empty) and keys in this order. The first entry carries extreme values: created_at_ms
// 2^128−1, bytes 2^64−1, attempts 2^32−1 and last_attempt_at_ms 2^64. Its title has escaped quotes
// and a non-ASCII letter that must survive unchanged. The second entry has a null duration.
const char* const kGolden = R"({
  "version": 3,
  "entries": [
    {
      "id": "rec-1",
      "wav_path": "/data/rec-1.wav",
      "created_at_ms": 340282366920938463463374607431768211455,
      "duration_secs": 61.25,
      "bytes": 18446744073709551615,
      "detected_platform": null,
      "detected_title": null,
      "explicit_title": "Weekly \"sync\" ü",
      "status": "uploaded",
      "attempts": 4294967295,
      "last_error": null,
      "last_attempt_at_ms": 18446744073709551616,
      "uploaded_capture_id": "cap-9",
      "uploaded_at_ms": 1700000000000
    },
    {
      "id": "rec-2",
      "wav_path": "/data/rec-2.wav",
      "created_at_ms": 0,
      "duration_secs": null,
      "bytes": 0,
      "detected_platform": "meet",
      "detected_title": "Standup",
      "explicit_title": null,
      "status": "pending",
      "attempts": 0,
      "last_error": null,
      "last_attempt_at_ms": null,
      "uploaded_capture_id": null,
      "uploaded_at_ms": null
    }
  ]
})";

TEST(UploadManifest, GoldenFileRoundTripsByteForByte) {
  auto manifest = parse_manifest(kGolden);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, 3u);
  // All bits set in Millis must equal the 2^128−1 read from the text, so the value is kept whole,
  // not clamped.
  EXPECT_EQ(manifest->entries[0].created_at_ms, ~static_cast<Millis>(0));
  // 2^64 must load exactly, one past the largest 64-bit value.
  EXPECT_EQ(*manifest->entries[0].last_attempt_at_ms, static_cast<Millis>(1) << 64);
  // A null duration loads as NaN rather than as an empty optional, and the golden check below
  // shows NaN is written back as null.
  EXPECT_TRUE(std::isnan(manifest->entries[1].duration_secs));
  // Version 3 is written back as read, not reset to 1.
  EXPECT_EQ(manifest_text(*manifest), kGolden);

  // Optional keys left out load as none and are written as null.
  auto sparse = parse_manifest(
      R"({"version":3,"entries":[{"id":"rec-1","wav_path":"/data/rec-1.wav","created_at_ms":340282366920938463463374607431768211455,"duration_secs":61.25,"bytes":18446744073709551615,"explicit_title":"Weekly \"sync\" ü","status":"uploaded","attempts":4294967295,"last_attempt_at_ms":18446744073709551616,"uploaded_capture_id":"cap-9","uploaded_at_ms":1700000000000},)"
      R"(["rec-2","/data/rec-2.wav",0,null,0,"meet","Standup",null,"pending",0]]})");
  ASSERT_TRUE(sparse) << sparse.error();
  EXPECT_EQ(manifest_text(*sparse), kGolden);
  // A default Manifest has version 1, and an empty entries list is written inline as "[]".
  EXPECT_EQ(manifest_text(Manifest{}), "{\n  \"version\": 1,\n  \"entries\": []\n}");
}

TEST(UploadManifest, StrictReadingRefusesAndAcceptsTheListedForms) {
  // Each case pairs a manifest text with a fragment of the expected error. Duplicate keys, unknown
  // status values, integers out of their type's range, fractional times, missing required keys and
  // trailing text are refused. Array form, unknown keys at either level, a null duration and
  // surrounding whitespace all load.
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"duplicate key in an entry", manifest_of(entry_object("a", R"(,"bytes":11)")), "duplicate key `bytes`"},
      {"duplicate key at top level", manifest_of("", R"(,"version":2)"), "duplicate key `version`"},
      {"unknown status", manifest_of(R"({"id":"a","wav_path":"/w","created_at_ms":5,"duration_secs":1,"bytes":1,"status":"failed","attempts":0})"),
       "unknown variant `failed`, expected `pending` or `uploaded`"},
      {"attempts 2^32", manifest_of(R"({"id":"a","wav_path":"/w","created_at_ms":5,"duration_secs":1,"bytes":1,"status":"pending","attempts":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative bytes", manifest_of(R"({"id":"a","wav_path":"/w","created_at_ms":5,"duration_secs":1,"bytes":-1,"status":"pending","attempts":0})"),
       "invalid value: integer `-1`, expected u64"},
      {"fractional time", manifest_of(R"({"id":"a","wav_path":"/w","created_at_ms":5.5,"duration_secs":1,"bytes":1,"status":"pending","attempts":0})"),
       "invalid type: floating point `5.5`, expected u128"},
      {"time above 2^128", manifest_of(R"({"id":"a","wav_path":"/w","created_at_ms":340282366920938463463374607431768211456,"duration_secs":1,"bytes":1,"status":"pending","attempts":0})"),
       "invalid value: integer `340282366920938463463374607431768211456`, expected u128"},
      {"missing required key", manifest_of(R"({"id":"a","wav_path":"/w","created_at_ms":5,"duration_secs":1,"status":"pending","attempts":0})"),
       "missing field `bytes`"},
      {"trailing text", manifest_of("") + " x", "parse error"},
      {"array form", R"([1,[["a","/w",5,1.0,1,null,null,null,"pending",0]]])", nullptr},
      {"unknown keys", manifest_of(entry_object("a", R"(,"colour":"red")"), R"(,"extra":{"k":[1]})"), nullptr},
      {"null duration", manifest_of(R"({"id":"a","wav_path":"/w","created_at_ms":5,"duration_secs":null,"bytes":1,"status":"pending","attempts":0})"), nullptr},
      {"whitespace", " \n\t" + manifest_of(entry_object("a", "")) + "\n \r\n", nullptr},
  };
  for (const auto& c : cases) {
    auto manifest = parse_manifest(c.text);
    if (!c.error) {
      EXPECT_TRUE(manifest) << c.name << ": " << manifest.error();
      continue;
    }
    ASSERT_FALSE(manifest) << c.name;
    // The error only has to contain the fragment, so text around it, such as a position, may vary.
    EXPECT_NE(manifest.error().find(c.error), std::string::npos) << c.name << ": " << manifest.error();
  }
}

// Each test gets its own temporary directory with a "data" folder set as the app's data directory.
// The PickedPaths registry is managed by the app, so list_pending can register files in it.
class UploadQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = FakeApp::create();
    // The data folder is created after it is set; loading is left to each test, so a manifest can
    // be written first.
    app_->set_data_dir(data());
    app_->manage(picked_);
    fs::create_directories(data());
  }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path manifest_path() const { return data() / "upload_queue.json"; }
  fs::path journal_path() const { return data() / "upload_journal.jsonl"; }
  // Mirrors start-up. The queue loads and runs its start-up purge, which writes the manifest,
  // before the journal is opened.
  void load() {
    load_upload_queue(*app_);
    open_upload_journal(*app_);
  }
  // Collects the files a damaged manifest was moved to, recognised by the "upload_queue.corrupt-"
  // prefix.
  std::vector<fs::path> corrupt_files() const {
    std::vector<fs::path> found;
    for (const auto& item : fs::directory_iterator(data())) {
      if (item.path().filename().string().rfind("upload_queue.corrupt-", 0) == 0) found.push_back(item.path());
    }
    return found;
  }
  // The fixture: rec-a pending with a WAV file, rec-b uploaded long ago, rec-c uploaded now.
  void write_fixture() {
    // Each WAV holds four placeholder bytes, enough for the existence checks.
    for (const char* id : {"a", "b", "c"}) put(data() / (std::string("rec-") + id + ".wav"), "RIFF");
    Manifest manifest;
    manifest.entries.push_back(entry("rec-a", UploadStatus::Pending, std::nullopt));
    // An upload time of 1000 ms lies far before now minus any retention, so the start-up purge
    // takes rec-b. rec-c's now − 1000 is recent enough to stay.
    manifest.entries.push_back(entry("rec-b", UploadStatus::Uploaded, Millis{1000}));
    manifest.entries.push_back(entry("rec-c", UploadStatus::Uploaded, now_millis() - 1000));
    put(manifest_path(), manifest_text(manifest));
  }
  // wav_path points at the fixture's file of the same name in the data folder. "Detected" is the
  // title the journal uses when no explicit title is set.
  UploadEntry entry(const std::string& id, UploadStatus status, std::optional<Millis> uploaded_at) {
    UploadEntry e;
    e.id = id;
    e.wav_path = (data() / (id + ".wav")).string();
    e.created_at_ms = 1000;
    e.duration_secs = 3;
    e.bytes = 4;
    e.detected_title = "Detected";
    e.status = status;
    e.uploaded_at_ms = uploaded_at;
    return e;
  }
  // Sends the command through the dispatcher and waits for its reply. It returns the parsed body
  // on success, the string "error" on failure (copying the message into *error), or "no answer". A
  // command that answers null compares equal to nullptr.
  Json call(const std::string& command, Json args, std::string* error = nullptr) {
    RecordedCall call(app_, command, std::move(args));
    EXPECT_TRUE(invoke_handler(call.request()));
    auto answer = call.wait();
    if (!answer) return "no answer";
    if (!answer->ok) {
      if (error) *error = call.error();
      return "error";
    }
    return Json::parse(answer->body);
  }
  // The journal is JSON Lines, one object per line; a missing file gives an empty array.
  Json journal() {
    Json lines = Json::array();
    std::ifstream in(journal_path());
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }
  // Returns only the event names, in emission order; app_->clear() empties them between cases.
  std::vector<std::string> emitted() const {
    std::vector<std::string> events;
    for (const auto& e : app_->emitted()) events.push_back(e.event);
    return events;
  }

  // Each test loads a queue and opens a journal of its own, as the program does once.
  ScopedUploadQueue queue_;
  ScopedUploadJournal journal_;
  dorv::testing::TempDir dir_{"dorv-upload-queue"};
  std::shared_ptr<FakeApp> app_;
  // Shared with the app through manage() in SetUp, so tests can inspect what was registered.
  std::shared_ptr<PickedPaths> picked_ = std::make_shared<PickedPaths>();
};

TEST_F(UploadQueue, UninitialisedQueueRefusesChangesAndListsNothing) {
  std::string error;
  // Before any load, both lists answer an empty array rather than an error.
  EXPECT_EQ(call("upload_queue_list", Json::object()), Json::array());
  EXPECT_EQ(call("upload_queue_list_pending", Json::object()), Json::array());
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"upload_queue_annotate_title", {{"id", "x"}, {"title", "t"}}},
           {"upload_queue_mark_uploaded", {{"id", "x"}, {"captureId", "c"}}},
           {"upload_queue_record_attempt", {{"id", "x"}, {"error", "e"}}},
           {"upload_queue_remove", {{"id", "x"}}},
           {"upload_queue_reset_attempts", {{"id", "x"}}},
           {"upload_queue_purge", Json::object()}}) {
    error.clear();
    EXPECT_EQ(call(command, args, &error), "error") << command;
    EXPECT_EQ(error, "upload_queue not initialised") << command;
  }
  // enqueue_upload reports failure too, and no "changed" event or other event is emitted.
  EXPECT_FALSE(enqueue_upload(UploadEntry{}));
  EXPECT_TRUE(emitted().empty());
}

TEST_F(UploadQueue, StartWithoutFileWritesVersionOneOnTheFirstChange) {
  load();
  // The start-up purge writes the fresh queue.
  EXPECT_EQ(slurp(manifest_path()), "{\n  \"version\": 1,\n  \"entries\": []\n}");
  ASSERT_TRUE(enqueue_upload(entry("rec-new", UploadStatus::Pending, std::nullopt)));
  auto manifest = parse_manifest(slurp(manifest_path()));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, 1u);
  // The enqueue writes an "enqueued" journal line; with no explicit title, its title falls back to
  // the detected one.
  EXPECT_EQ(journal()[0]["event"], "enqueued");
  EXPECT_EQ(journal()[0]["title"], "Detected");
  // The manifest is readable and writable by its owner only, with no group or other bits.
  EXPECT_EQ(fs::status(manifest_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The temporary upload_queue.tmp does not remain after the write.
  EXPECT_FALSE(fs::exists(data() / "upload_queue.tmp"));
}

TEST_F(UploadQueue, DamagedOrUnreadableManifestIsMovedAsideAndTheQueueStartsFresh) {
  struct Case {
    const char* name;
    // Each `make` turns the manifest path into one damaged form; "a folder" makes the path a
    // directory, so it cannot be read as a file.
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"not JSON", [](const fs::path& p) { put(p, "not json"); }},
      {"status failed", [](const fs::path& p) { put(p, manifest_of(R"({"id":"a","wav_path":"/w","created_at_ms":5,"duration_secs":1,"bytes":1,"status":"failed","attempts":0})")); }},
      {"invalid UTF-8", [](const fs::path& p) { put(p, "{\"version\":1,\"entries\":[],\"x\":\"\xff\"}"); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
  };
  // The queue is process-wide and set once, so each case is checked in a fresh child.
  for (const auto& c : cases) {
    // The child runs one case and reports through its exit code; the parent waits for it and
    // checks for exit status 0.
    pid_t child = ::fork();
    if (child == 0) {
      bool ok = false;
      {  // the folder is removed before `_exit`, which runs no destructor
        dorv::testing::TempDir dir("dorv-upload-queue-case");
        auto app = FakeApp::create();
        app->set_data_dir(dir.path());
        const fs::path manifest = dir.path() / "upload_queue.json";
        c.make(manifest);
        load_upload_queue(*app);
        // The load must leave an empty queue, exactly one "corrupt-" file beside it, and a queue
        // that still accepts an enqueue.
        ok = upload_queue_entries().empty();
        int aside = 0;
        for (const auto& item : fs::directory_iterator(dir.path())) {
          aside += item.path().filename().string().rfind("upload_queue.corrupt-", 0) == 0;
        }
        ok = ok && aside == 1 && enqueue_upload(entry("rec-z", UploadStatus::Pending, std::nullopt)).has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
  }
}

TEST_F(UploadQueue, IdCommandsChangeTheFoundEntryJournalAndRewriteTheFile) {
  write_fixture();
  load();
  // The start-up purge took rec-b (uploaded a week ago and more) and its file.
  EXPECT_FALSE(fs::exists(data() / "rec-b.wav"));
  // Only rec-a and rec-c remain.
  ASSERT_EQ(call("upload_queue_list", Json::object()).size(), 2u);
  ASSERT_TRUE(fs::exists(data() / "rec-c.wav"));

  // The cases run in order on the same entry, rec-a, and each builds on the one before. Attempts
  // go to 1, then 2, then back to 0, and the last case marks the entry uploaded.
  struct Case {
    std::string command;
    Json args;
    std::function<void(const Json& entry)> check;  // the entry of rec-a afterwards
    const char* event;                             // journal event on rec-a, nullptr for none
  } cases[] = {
      {"upload_queue_annotate_title", {{"id", "rec-a"}, {"title", "Mine"}},
       [](const Json& e) { EXPECT_EQ(e["explicit_title"], "Mine"); }, nullptr},
      {"upload_queue_record_attempt", {{"id", "rec-a"}, {"error", "HTTP 500"}},
       [](const Json& e) {
         EXPECT_EQ(e["attempts"], 1);
         EXPECT_EQ(e["last_error"], "HTTP 500");
         EXPECT_TRUE(e["last_attempt_at_ms"].is_number());
         EXPECT_EQ(e["status"], "pending");
       },
       "attempt_failed"},
      {"upload_queue_record_attempt", {{"id", "rec-a"}, {"error", "timeout"}},
       [](const Json& e) { EXPECT_EQ(e["attempts"], 2); }, "attempt_failed"},
      {"upload_queue_reset_attempts", {{"id", "rec-a"}},
       [](const Json& e) {
         EXPECT_EQ(e["attempts"], 0);
         EXPECT_TRUE(e["last_error"].is_null());
         EXPECT_TRUE(e["last_attempt_at_ms"].is_null());
       },
       "manual_retry"},
      {"upload_queue_mark_uploaded", {{"id", "rec-a"}, {"captureId", "cap-1"}},
       [](const Json& e) {
         EXPECT_EQ(e["status"], "uploaded");
         EXPECT_EQ(e["uploaded_capture_id"], "cap-1");
         EXPECT_TRUE(e["uploaded_at_ms"].is_number());
       },
       "uploaded"},
  };
  for (const auto& c : cases) {
    app_->clear();
    const auto lines_before = journal().size();
    // Every command here answers null.
    ASSERT_EQ(call(c.command, c.args), nullptr) << c.command;
    const Json listed = call("upload_queue_list", Json::object());
    ASSERT_TRUE(listed.is_array() && !listed.empty()) << c.command << ": " << listed;
    // The list keeps file order and rec-a was written first, so index 0 is rec-a.
    c.check(listed[0]);
    // The file holds what the list answers.
    auto manifest = parse_manifest(slurp(manifest_path()));
    ASSERT_TRUE(manifest);
    ASSERT_FALSE(manifest->entries.empty()) << c.command;
    // The entry as parsed back from disk, converted with entry_json, must equal what the list
    // command answered.
    EXPECT_EQ(entry_json(manifest->entries[0]), listed[0]) << c.command;
    const Json lines = journal();
    EXPECT_EQ(lines.size(), lines_before + (c.event ? 1 : 0)) << c.command;
    if (c.event) {
      EXPECT_EQ(lines.back()["event"], c.event);
      EXPECT_EQ(lines.back()["id"], "rec-a");
    }
    // Of these commands only reset_attempts emits "upload-queue:changed"; the others emit nothing.
    EXPECT_EQ(emitted(), c.command == "upload_queue_reset_attempts" ? std::vector<std::string>{"upload-queue:changed"}
                                                                    : std::vector<std::string>{})
        << c.command;
  }
  // The fixture was written directly, and annotation writes no line, so the journal begins with
  // the two failed attempts. The first one already carries the annotated title.
  const Json lines = journal();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0]["attempt"], 1);
  EXPECT_EQ(lines[1]["attempt"], 2);
  EXPECT_EQ(lines[1]["error"], "timeout");
  EXPECT_EQ(lines[0]["title"], "Mine") << "the explicit title wins over the detected one";
  EXPECT_EQ(lines.back()["capture_id"], "cap-1");

  // Unknown ids: nothing changes, no line, the file is rewritten (same bytes); only the
  // reset sends the event.
  const std::string before = slurp(manifest_path());
  const auto lines_before = journal().size();
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"upload_queue_annotate_title", {{"id", "rec-x"}, {"title", "t"}}},
           {"upload_queue_mark_uploaded", {{"id", "rec-x"}, {"captureId", "c"}}},
           {"upload_queue_record_attempt", {{"id", "rec-x"}, {"error", "e"}}},
           {"upload_queue_remove", {{"id", "rec-x"}}},
           {"upload_queue_reset_attempts", {{"id", "rec-x"}}}}) {
    app_->clear();
    // The file is deleted before each call, so its reappearance with identical bytes shows a
    // rewrite even when the id is unknown.
    fs::remove(manifest_path());
    EXPECT_EQ(call(command, args), nullptr) << command;
    EXPECT_EQ(slurp(manifest_path()), before) << command;
    EXPECT_EQ(journal().size(), lines_before) << command;
    EXPECT_EQ(emitted().size(), command == "upload_queue_reset_attempts" ? 1u : 0u) << command;
  }

  // Remove takes the entry and its file, journals "removed".
  EXPECT_EQ(call("upload_queue_remove", {{"id", "rec-a"}}), nullptr);
  EXPECT_FALSE(fs::exists(data() / "rec-a.wav"));
  EXPECT_EQ(call("upload_queue_list", Json::object())[0]["id"], "rec-c");
  EXPECT_EQ(journal().back()["event"], "removed");
}

TEST_F(UploadQueue, PurgeRemovesUploadedEntriesStrictlyBeforeTheCutoff) {
  write_fixture();
  load();
  // rec-d is uploaded but has no uploaded_at_ms; rec-e has an upload time a minute ahead of now.
  ASSERT_TRUE(enqueue_upload(entry("rec-d", UploadStatus::Uploaded, std::nullopt)));
  ASSERT_TRUE(enqueue_upload(entry("rec-e", UploadStatus::Uploaded, now_millis() + 60'000)));
  // Huge and absent retention purge nothing here; a negative one is refused by the dispatcher.
  EXPECT_EQ(call("upload_queue_purge", {{"retentionDays", 18446744073709551615ull}}), Json::array());
  EXPECT_EQ(call("upload_queue_purge", Json::object()), Json::array());
  // A null retention behaves like an absent one.
  EXPECT_EQ(call("upload_queue_purge", {{"retentionDays", nullptr}}), Json::array());
  std::string error;
  EXPECT_EQ(call("upload_queue_purge", {{"retentionDays", -1}}, &error), "error");
  // Retention 0: rec-c (uploaded a second ago) goes with its file; pending rec-a, rec-d
  // without uploaded_at_ms and rec-e (not yet before now) stay.
  EXPECT_EQ(call("upload_queue_purge", {{"retentionDays", 0}}), Json::array({"rec-c"}));
  EXPECT_FALSE(fs::exists(data() / "rec-c.wav"));
  std::vector<std::string> left;
  for (const auto& e : call("upload_queue_list", Json::object())) left.push_back(e["id"]);
  EXPECT_EQ(left, (std::vector<std::string>{"rec-a", "rec-d", "rec-e"}));
  // Purges, and the refused call, write no journal lines; the two lines come from enqueuing rec-d
  // and rec-e.
  EXPECT_EQ(journal().size(), 2u) << "only the two enqueues";
}

TEST_F(UploadQueue, ListPendingRegistersTheFilesAndKeepsAVanishedOne) {
  write_fixture();
  load();
  ASSERT_TRUE(enqueue_upload(entry("rec-gone", UploadStatus::Pending, std::nullopt)));
  // Only pending entries are answered, in queue order. rec-gone is kept although its WAV never
  // existed.
  const Json pending = call("upload_queue_list_pending", Json::object());
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]["id"], "rec-a");
  EXPECT_EQ(pending[1]["id"], "rec-gone");
  // rec-a's existing file is registered under its canonical path.
  EXPECT_TRUE(picked_->contains(fs::canonical(data() / "rec-a.wav")));
}

TEST_F(UploadQueue, EnqueueOfAQueuedIdReplacesItInPlace) {
  write_fixture();
  load();
  // rec-a now has one failed attempt.
  ASSERT_TRUE(record_upload_attempt("rec-a", "boom"));
  auto again = entry("rec-a", UploadStatus::Pending, std::nullopt);
  again.bytes = 99;
  // Enqueuing an id already in the queue replaces the whole entry in its position. The count stays
  // 2, rec-a stays first, bytes becomes 99 and attempts is back to 0.
  ASSERT_TRUE(enqueue_upload(again));
  const Json listed = call("upload_queue_list", Json::object());
  ASSERT_TRUE(listed.is_array()) << listed;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "rec-a");
  EXPECT_EQ(listed[0]["bytes"], 99);
  EXPECT_EQ(listed[0]["attempts"], 0);
}

}  // namespace
}  // namespace dorv::app
