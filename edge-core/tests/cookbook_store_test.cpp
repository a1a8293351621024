// The cookbook store in a temporary data folder with a clock the tests move: fingerprints
// (against Python's json module), admission, repeats and conflicts, staleness, cancels, and
// every way receipt.json or the store itself can be damaged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <tuple>
#include <functional>
#include <vector>

#include "cookbook_test_helpers.hpp"
#include "dorv/edge/ws/cookbook/receipt.hpp"
#include "dorv/edge/ws/cookbook/store.hpp"
#include "lock_holder_helpers.hpp"

namespace dorv::edge::ws::cookbook {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

// Answers as if the supervisor had started: the created receipt. Records what it was given.
class StartedPreparation final : public CookbookPreparation {
 public:
  // Records each request under the mutex and returns the receipt it was handed unchanged, so the
  // store sees a preparation that started with the receipt the store itself created; requests()
  // later shows exactly what the store passed in.
  Result<Json> prepare(const CookbookPreparationRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    return request.receipt;
  }
  // Returns a copy taken under the lock, so a test can inspect it while prepare might still be
  // called from another thread.
  std::vector<CookbookPreparationRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Mutable so that the const requests() can still lock it.
  mutable std::mutex mutex_;
  std::vector<CookbookPreparationRequest> requests_;
};

// While it lives no file can grow (writes fail with EFBIG): a store that cannot be written.
class NoFileGrowth {
 public:
  // Lowers only the soft file-size limit to zero, so any write that would make a file longer than
  // zero bytes fails. The hard limit is kept, which lets the destructor raise the soft limit back.
  NoFileGrowth() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Ignoring SIGXFSZ is what turns an over-limit write into an EFBIG error, instead of the
    // default action ending the whole test process; it is set before the limit drops.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Starts from the current limits so that rlim_max is untouched; only rlim_cur changes.
    rlimit none = old_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  // Undoes the constructor in reverse order: the limit is restored while SIGXFSZ is still ignored,
  // so no write in between can raise the signal under its default action.
  ~NoFileGrowth() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

// A preparation that cannot record its failure either.
class UnrecordablePreparation final : public CookbookPreparation {
 public:
  // File growth is blocked only for the length of this call, so the receipt the store wrote before
  // calling prepare stands, while writes made inside UnavailablePreparation's prepare fail.
  Result<Json> prepare(const CookbookPreparationRequest& request) override {
    NoFileGrowth blocked;
    return UnavailablePreparation().prepare(request);
  }
};

// Reads the whole file as raw bytes; a missing or unreadable path gives an empty string rather
// than an error.
std::string read_file(const stdfs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Truncates and writes in binary, so the file holds exactly text; the temporary stream flushes and
// closes at the end of the statement.
void write_file(const stdfs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A reply without error_code maps to the sentinel "(no error)", so success can be compared in the
// same table as the error codes.
std::string error_of(const Json& reply) { return reply.value("error_code", std::string("(no error)")); }

// lstat reports a link's own mode rather than its target's. The mask keeps the permission and
// special bits, so 0700 and 0600 compare directly. If lstat fails, st stays zeroed and the result
// is 0.
mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Wraps the fields in a start frame and parses them back through read_request, so fingerprints are
// taken from the Start the store would see. A refused frame fails the test and yields a default
// Start.
Start start_from(const Json& fields) {
  Json frame = request("start");
  frame["start"] = fields;
  auto read = read_request(frame);
  EXPECT_TRUE(read) << fields;
  return read ? *read->start : Start{};
}

// Each start's fingerprint must equal SHA-256 over Python's json.dumps with sorted keys, compact
// separators and non-ASCII kept as is. The inputs cover escapes, control characters, astral and
// line-separator characters, integers up to 2^64-1, exponent floats, deep nesting, an empty key,
// and digest null, absent or present.
TEST(CookbookStore, FingerprintsMatchPythonsCanonicalJson) {
  const std::string digest = kDigest;
  const std::vector<Json> starts = {
      Json::parse(R"({"name":"kit","version":"1.0","archive_sha256":")" + digest +
                  R"(","action":"preview","answers":{}})"),
      Json::parse(R"({"answers":{"z":{"b":[1,{"y":2,"x":"é"}],"a":null},"A":true,"é":"中","\u0001":"a\tb\u001f\"\\/"},
                     "digest":")" + digest + R"(","action":"install","archive_sha256":")" + digest +
                  R"(","version":"2.0-rc.1","name":"Kit_2"})"),
      Json::parse(R"({"name":"n","version":"1","archive_sha256":")" + digest +
                  R"(","action":"preview","digest":null,"answers":{"ints":[0,-7,12345678901234,18446744073709551615],
                     "floats":[1.5,0.1,2.5e-05,1e+20,-0.25],"deep":[[[{"b":1,"a":[{"d":0,"c":1}]}]]],
                     "text":"😀 \u2028 \u007f ü","":"empty key","B":1,"a":2,"_":3}})"),
      Json::parse(R"({"name":"n","version":"1","archive_sha256":")" + digest +
                  R"(","action":"preview","digest":"any text","answers":{"k":"v"}})"),
  };
  dorv::testing::TempDir dir;
  auto input = dir.path() / "starts.json";
  Json fields = Json::array();
  // Rebuilds each start from what read_request kept, writing digest as null when absent, so Python
  // hashes the same six members the store fingerprints rather than the raw input with its extra or
  // missing keys.
  for (const auto& start : starts) {
    Start read = start_from(start);
    Json object = Json::object();
    object["name"] = read.name;
    object["version"] = read.version;
    object["archive_sha256"] = read.archive_sha256;
    object["action"] = read.action;
    object["answers"] = read.answers;
    object["digest"] = read.digest ? Json(*read.digest) : Json(nullptr);
    fields.push_back(object);
  }
  write_file(input, fields.dump());
  // The script prints one hex digest per line, in input order. The path is wrapped in single
  // quotes so it reaches Python as one argument.
  auto python = dorv::testing::run_command(
      "/usr/bin/python3 -c 'import hashlib, json, sys\n"
      "for v in json.load(open(sys.argv[1], encoding=\"utf-8\")):\n"
      "    text = json.dumps(v, sort_keys=True, separators=(\",\", \":\"), ensure_ascii=False)\n"
      "    print(hashlib.sha256(text.encode(\"utf-8\")).hexdigest())' '" +
      input.string() + "'");
  ASSERT_EQ(python.status, 0);
  std::vector<std::string> expected;
  std::istringstream lines(python.output);
  for (std::string line; std::getline(lines, line);) expected.push_back(line);
  // One line per start is required, or the index pairing below would compare the wrong digests.
  ASSERT_EQ(expected.size(), starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(start_fingerprint(start_from(starts[i])), expected[i]) << starts[i];
  }

  // Member order, at any depth, does not change the fingerprint; any value does.
  Json reordered = Json::object();
  // Json keeps insertion order, as the staleness test checks, so copying in reverse gives the same
  // members in the opposite order, both at the top level and again inside answers.
  for (auto it = starts[1].rbegin(); it != starts[1].rend(); ++it) reordered[it.key()] = it.value();
  Json answers = Json::object();
  for (auto it = starts[1]["answers"].rbegin(); it != starts[1]["answers"].rend(); ++it) answers[it.key()] = it.value();
  reordered["answers"] = answers;
  EXPECT_EQ(start_fingerprint(start_from(reordered)), expected[1]);
  // A single nested value changed must change the digest.
  reordered["answers"]["A"] = false;
  EXPECT_NE(start_fingerprint(start_from(reordered)), expected[1]);
}

TEST(CookbookStore, AStartIsAdmittedOnceAndHandedToPreparation) {
  Store store;
  auto preparation = std::make_shared<StartedPreparation>();
  store.services.preparation = preparation;

  Json first = store.answer_json(request("start"));
  ASSERT_TRUE(first.contains("receipt")) << first;
  const Json created = first["receipt"];
  EXPECT_EQ(created["state"], "preparing");
  EXPECT_EQ(created["updated_at"], kEpoch);
  // The stored fingerprint equals one computed from the parsed start; this is what a later start
  // for the same execution is compared against.
  EXPECT_EQ(created["fingerprint"], start_fingerprint(*read_request(request("start"))->start));
  // The file holds exactly the compact serialization of the returned receipt, byte for byte.
  EXPECT_EQ(to_compact(created), read_file(store.execution() / "receipt.json"));

  auto handed = preparation->requests();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].execution_dir, store.execution());
  // The preparation receives the store root in resolved, canonical form, not the path as
  // configured.
  EXPECT_EQ(handed[0].store_root, stdfs::canonical(store.root()));
  EXPECT_EQ(handed[0].archive_url, "https://svc.example/base/docs/cookbooks/kit-1.0.2.zip");
  EXPECT_EQ(handed[0].expected.to_json(), request()["expected"]);
  EXPECT_EQ(handed[0].start.action, "preview");
  EXPECT_EQ(handed[0].receipt, created);
  EXPECT_EQ(handed[0].now(), kEpoch);

  // Private folders all the way down, a private receipt, the lock file beside them.
  EXPECT_EQ(mode_of(store.root()), 0700u);
  EXPECT_EQ(mode_of(store.execution().parent_path()), 0700u);
  EXPECT_EQ(mode_of(store.execution()), 0700u);
  EXPECT_EQ(mode_of(store.execution() / "receipt.json"), 0600u);
  EXPECT_TRUE(stdfs::exists(store.root() / "admission.lock"));
  // The identity folder is named by the SHA-256 of this exact compact JSON of api_url, user_id,
  // tenant_id and device_id, so both member order and formatting are pinned.
  EXPECT_EQ(store.execution().parent_path().filename(),
            sha256_hex(R"({"api_url":"https://svc.example/base/api","user_id":"user-1","tenant_id":"tenant_1","device_id":"dev-1"})"));

  // The same start again, its members in another order: the receipt as it stands, no new work.
  store.clock->store(kEpoch + 5);
  Json again = request("start");
  Json start = Json::object();
  for (auto it = again["start"].rbegin(); it != again["start"].rend(); ++it) start[it.key()] = it.value();
  again["start"] = start;
  again["request_id"] = "req-2";
  EXPECT_EQ(store.answer_json(again)["receipt"], created);
  // Still one request, so the repeat never reached prepare.
  EXPECT_EQ(preparation->requests().size(), 1u);

  // Other answers for the same execution: a conflict, and still no new work.
  Json other = request("start");
  // Different answers give a different fingerprint under the same execution id; the same holds for
  // a different action and digest.
  other["start"]["answers"] = Json{{"a", 2}};
  EXPECT_EQ(error_of(store.answer_json(other)), "execution_conflict");
  Json install = request("start");
  install["start"]["action"] = "install";
  install["start"]["digest"] = kDigest;
  EXPECT_EQ(error_of(store.answer_json(install)), "execution_conflict");
  EXPECT_EQ(preparation->requests().size(), 1u);

  // Another execution of the same identity is admitted beside it.
  EXPECT_EQ(store.answer_json(request("start", "exec-2"))["receipt"]["execution_id"], "exec-2");
  EXPECT_EQ(preparation->requests().size(), 2u);
}

TEST(CookbookStore, PreparingAndRunningReceiptsTurnUncertainAfter90Seconds) {
  Store store;
  store.services.preparation = std::make_shared<StartedPreparation>();
  ASSERT_EQ(store.answer_json(request("start"))["receipt"]["state"], "preparing");

  // At an age of exactly 90 seconds the receipt is still preparing, and at 91 it is uncertain, so
  // staleness means strictly more than 90 seconds.
  store.clock->store(kEpoch + 90);
  EXPECT_EQ(store.answer_json(request("status"))["receipt"]["state"], "preparing");
  store.clock->store(kEpoch + 91);
  Json stale = store.answer_json(request("status"))["receipt"];
  EXPECT_EQ(stale["state"], "uncertain");
  EXPECT_EQ(stale["error"], "process_interrupted");
  // The first member stays first, and error, absent before, is appended last, so the answer keeps
  // the stored member order.
  EXPECT_EQ(stale.begin().key(), "protocol");
  EXPECT_EQ((--stale.end()).key(), "error") << "added at the end";
  // The file is not changed by reading.
  EXPECT_NE(read_file(store.execution() / "receipt.json").find("\"preparing\""), std::string::npos);

  const std::uint64_t now = kEpoch + 1000;
  store.clock->store(now);
  const std::string at = std::to_string(now);
  // Each case pairs a raw receipt with the state it must be answered with. A negative, fractional
  // or string updated_at counts like a missing one, so the receipt is stale. A future time gives
  // age 0. Completed and failed never change, whatever their age, and a non-object is marked by an
  // empty state.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"state":"running","updated_at":)" + std::to_string(now - 90) + "}", "running"},
      {R"({"state":"running","updated_at":)" + std::to_string(now - 91) + "}", "uncertain"},
      {R"({"state":"running","updated_at":)" + std::to_string(now + 500) + "}", "running"},  // future: age 0
      {R"({"state":"running"})", "uncertain"},                                              // no time: age is now
      {R"({"state":"running","updated_at":-5})", "uncertain"},
      {R"({"state":"running","updated_at":)" + at + ".5}", "uncertain"},
      {R"({"state":"running","updated_at":")" + at + R"("})", "uncertain"},
      {R"({"state":"completed","updated_at":0})", "completed"},
      {R"({"state":"failed","error":"x"})", "failed"},
      {R"(["not","an","object"])", ""},
  };
  for (const auto& [receipt, state] : cases) {
    write_file(store.execution() / "receipt.json", receipt);
    Json answer = store.answer_json(request("status"));
    ASSERT_TRUE(answer.contains("receipt")) << receipt << " " << answer;
    // An empty state marks the non-object case, which must be answered unchanged.
    if (state.empty()) {
      EXPECT_EQ(answer["receipt"], Json::parse(receipt));
      continue;
    }
    EXPECT_EQ(answer["receipt"]["state"], state) << receipt;
    if (state == "uncertain") {
      EXPECT_EQ(answer["receipt"]["error"], "process_interrupted") << receipt;
    }
  }
  // An error already there is replaced in place.
  write_file(store.execution() / "receipt.json", R"({"state":"preparing","error":"old","updated_at":1})");
  EXPECT_EQ(to_compact(store.answer_json(request("status"))["receipt"]),
            R"({"state":"uncertain","error":"process_interrupted","updated_at":1})");
}

TEST(CookbookStore, CancelMarksOnlyExecutionsThatMayStillRun) {
  Store store;
  store.services.preparation = std::make_shared<StartedPreparation>();
  ASSERT_EQ(store.answer_json(request("start"))["receipt"]["state"], "preparing");
  const auto marker = store.execution() / "cancel";

  const std::uint64_t now = kEpoch + 10;
  store.clock->store(now);
  // One second old, far inside the 90-second window, so these receipts are fresh.
  const std::string fresh = std::to_string(now - 1);
  // Only preparing, running and uncertain receipts get a marker, including an old running one that
  // is answered uncertain. Terminal states and a receipt with no state get none.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"state":"preparing","updated_at":)" + fresh + "}", true},
      {R"({"state":"running","updated_at":)" + fresh + "}", true},
      {R"({"state":"uncertain","updated_at":)" + fresh + "}", true},
      {R"({"state":"running","updated_at":1})", true},  // answered uncertain
      {R"({"state":"completed","updated_at":1})", false},
      {R"({"state":"failed","updated_at":1,"error":"unsafe_archive"})", false},
      {R"({"state":"cancelled","updated_at":1})", false},
      {R"({"updated_at":1})", false},
  };
  for (const auto& [receipt, marks] : cases) {
    // Cleared before each case, so a marker left by the previous case cannot count.
    stdfs::remove(marker);
    write_file(store.execution() / "receipt.json", receipt);
    Json answer = store.answer_json(request("cancel"));
    // The answer is the receipt as read, before the cancel takes effect.
    EXPECT_EQ(answer["receipt"], store.answer_json(request("status"))["receipt"]) << receipt;
    EXPECT_EQ(stdfs::exists(marker), marks) << receipt;
    if (marks) {
      // The marker holds the text "cancel" and is private, like the receipt.
      EXPECT_EQ(read_file(marker), "cancel");
      EXPECT_EQ(mode_of(marker), 0600u);
    }
  }
}

TEST(CookbookStore, DamagedReceiptsAreRefusedWithTheirCode) {
  Store store;
  store.services.preparation = std::make_shared<StartedPreparation>();
  ASSERT_EQ(store.answer_json(request("start"))["receipt"]["state"], "preparing");
  const auto receipt = store.execution() / "receipt.json";
  const auto elsewhere = store.data() / "elsewhere.json";
  write_file(elsewhere, read_file(receipt));

  // Exactly kReceiptMaxBytes bytes: a valid object padded with trailing spaces, which JSON allows,
  // so the size limit is tested apart from parsing.
  std::string exactly(kReceiptMaxBytes, ' ');
  const std::string body = R"({"state":"completed"})";
  exactly.replace(0, body.size(), body);

  using Setup = std::function<void()>;
  // Each case has a label, a setup that damages the receipt path, and the code expected from
  // status and cancel. A link is refused even when it points at a valid copy, and a file one byte
  // over the limit is refused, while one exactly at the limit is read.
  const std::vector<std::tuple<const char*, Setup, std::string>> cases = {
      {"a link to a valid receipt", [&] { stdfs::create_symlink(elsewhere, receipt); }, "receipt_unavailable"},
      {"a dangling link", [&] { stdfs::create_symlink(store.data() / "nowhere", receipt); }, "receipt_unavailable"},
      {"a folder", [&] { stdfs::create_directory(receipt); }, "receipt_unavailable"},
      {"a FIFO", [&] { ::mkfifo(receipt.c_str(), 0600); }, "receipt_unavailable"},
      {"not JSON", [&] { write_file(receipt, "{\"state\":"); }, "receipt_unavailable"},
      {"empty", [&] { write_file(receipt, ""); }, "receipt_unavailable"},
      {"one byte over 4 MiB", [&] { write_file(receipt, exactly + " "); }, "receipt_unavailable"},
      {"exactly 4 MiB", [&] { write_file(receipt, exactly); }, "(no error)"},
      {"missing", [] {}, "unknown_execution"},
  };
  for (const auto& [what, setup, code] : cases) {
    std::error_code ec;
    // The error_code overload keeps the removal from throwing when nothing is there, as after the
    // missing case.
    stdfs::remove(receipt, ec);
    setup();
    // Start is asked too, so it must read an existing receipt before admitting anything, and it is
    // refused with the same code.
    for (const char* operation : {"status", "cancel", "start"}) {
      // A readable receipt without this start's fingerprint is another start's execution.
      const std::string wanted =
          code == "(no error)" && std::string(operation) == "start" ? "execution_conflict" : code;
      EXPECT_EQ(error_of(store.answer_json(request(operation))), wanted) << what << ", " << operation;
    }
    // No damaged or terminal receipt ever leads cancel to write a marker.
    EXPECT_FALSE(stdfs::exists(store.execution() / "cancel")) << what;
  }
  // An execution folder that is a file: nothing to read there.
  stdfs::remove_all(store.execution());
  // The execution path is now a regular file, not a folder.
  write_file(store.execution(), "x");
  EXPECT_EQ(error_of(store.answer_json(request("status"))), "unknown_execution");
}

TEST(CookbookStore, AdmissionHeldElsewhereOrUnopenableIsRefused) {
  {
    Store store;
    stdfs::create_directories(store.root());
    // While the holder keeps the admission lock, start is refused as busy.
    lock_testing::ProcessHolder holder(store.root() / "admission.lock");
    EXPECT_EQ(error_of(store.answer_json(request("start"))), "admission_busy");
    holder.release();
    // After release the same start is admitted; with no preparation set here, the receipt comes
    // back failed.
    EXPECT_EQ(store.answer_json(request("start"))["receipt"]["state"], "failed");
  }
  {
    Store store;
    // A folder where the lock file belongs cannot be opened as a lock.
    stdfs::create_directories(store.root() / "admission.lock");
    EXPECT_EQ(error_of(store.answer_json(request("start"))), "storage_unavailable");
  }
  {
    Store store;
    stdfs::create_directories(store.root());
    // A link as the lock path is refused and not followed: its target is never created.
    stdfs::create_symlink(store.data() / "elsewhere.lock", store.root() / "admission.lock");
    EXPECT_EQ(error_of(store.answer_json(request("start"))), "storage_unavailable");
    EXPECT_FALSE(stdfs::exists(store.data() / "elsewhere.lock"));
  }
  // Status and cancel take no lock.
  {
    Store store;
    store.services.preparation = std::make_shared<StartedPreparation>();
    ASSERT_EQ(store.answer_json(request("start"))["receipt"]["state"], "preparing");
    // With the lock held through a descriptor in this process, status and cancel are still
    // answered.
    lock_testing::FdHolder holder(store.root() / "admission.lock");
    EXPECT_EQ(store.answer_json(request("status"))["receipt"]["state"], "preparing");
    EXPECT_EQ(store.answer_json(request("cancel"))["receipt"]["state"], "preparing");
  }
}

TEST(CookbookStore, AnUnwritableStoreAnswersStorageUnavailable) {
  {  // the store root is a file
    Store store;
    write_file(store.root(), "x");
    // Start cannot create anything under a file, while status finds no execution and answers
    // unknown_execution rather than a storage error.
    EXPECT_EQ(error_of(store.answer_json(request("start"))), "storage_unavailable");
    EXPECT_EQ(error_of(store.answer_json(request("status"))), "unknown_execution");
  }
  {  // the store root is a link to a folder
    Store store;
    stdfs::create_directory(store.data() / "real");
    // A link as the root is refused even though its target is a usable folder.
    stdfs::create_directory_symlink(store.data() / "real", store.root());
    EXPECT_EQ(error_of(store.answer_json(request("start"))), "storage_unavailable");
  }
  {  // the identity folder is a file
    Store store;
    stdfs::create_directories(store.root());
    // A file where the identity folder belongs is refused the same way.
    write_file(store.execution().parent_path(), "x");
    EXPECT_EQ(error_of(store.answer_json(request("start"))), "storage_unavailable");
  }
  {  // the first receipt cannot be written: the folder stays without one, for good
    Store store;
    stdfs::create_directories(store.root());
    {
      // The limit holds only inside this block: the folders are still created, since making a
      // directory grows no file, but the first receipt write fails.
      NoFileGrowth blocked;
      EXPECT_EQ(error_of(store.answer_json(request("start"))), "storage_unavailable");
    }
    // The folder without a receipt is left as it is. Every later operation, start included,
    // answers unknown_execution instead of admitting again.
    EXPECT_TRUE(stdfs::is_directory(store.execution()));
    EXPECT_FALSE(stdfs::exists(store.execution() / "receipt.json"));
    for (const char* operation : {"start", "status", "cancel"}) {
      EXPECT_EQ(error_of(store.answer_json(request(operation))), "unknown_execution") << operation;
    }
  }
  {  // the failure cannot be recorded: answered storage_unavailable, the receipt stays preparing
    Store store;
    store.services.preparation = std::make_shared<UnrecordablePreparation>();
    EXPECT_EQ(error_of(store.answer_json(request("start"))), "storage_unavailable");
    // The failure was never written, so status still reports preparing until the 90-second rule
    // turns it uncertain.
    EXPECT_EQ(store.answer_json(request("status"))["receipt"]["state"], "preparing");
    store.clock->store(kEpoch + 91);
    EXPECT_EQ(store.answer_json(request("status"))["receipt"]["state"], "uncertain");
  }
  {  // the cancel marker cannot be written
    Store store;
    store.services.preparation = std::make_shared<StartedPreparation>();
    ASSERT_EQ(store.answer_json(request("start"))["receipt"]["state"], "preparing");
    // File growth stays blocked for the rest of this scope, so reading the receipt still works but
    // creating the cancel marker fails.
    NoFileGrowth blocked;
    EXPECT_EQ(error_of(store.answer_json(request("cancel"))), "storage_unavailable");
  }
}

}  // namespace
}  // namespace dorv::edge::ws::cookbook
