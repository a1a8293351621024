/*
 * Tests the secret audit record. It checks the JSON entry's member order and text, duration
 * rounding, and that a PendingSecretAudit writes exactly one entry whether finished or dropped. It
 * also checks that a log that cannot be opened does not reach the caller. Written entries are read
 * back through read_edge_logs from a temporary folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/edge/secrets/audit.hpp"

namespace dorv::edge {
namespace {

using dorv::testing::TempDir;
using namespace std::chrono_literals;

// Reads up to 100 secret-kind log lines and keeps each line's "entry" member; at() throws if a
// line lacks it.
std::vector<Json> secret_entries(const TempDir& dir) {
  std::vector<Json> entries;
  for (const auto& line : read_edge_logs(dir.path(), std::string(kEdgeLogKindSecret), 100)) {
    entries.push_back(line.at("entry"));
  }
  return entries;
}

TEST(SecretAudit, EntryMembersInOrderAndUnavailableReferences) {
  // Fixed time points make the elapsed time exactly 1500 ms, which the expected texts spell out.
  const auto t0 = SecretAuditClock::time_point(100s);
  struct Row {
    const char* name;
    bool available;
    std::optional<std::string> origin;
    std::string_view result;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"available, admitted origin", true, "https://api.test", kSecretAuditSuccess,
       R"({"reference":"secret://gh/token","usage":"http","origin":"https://api.test","result":"success","duration_ms":1500})"},
      // A text that does not name a catalog field never reaches the log.
      {"unavailable, refused by policy", false, std::nullopt, kSecretAuditDeniedOrFailed,
       R"({"reference":"unavailable","usage":"http","origin":null,"result":"denied_or_failed","duration_ms":1500})"},
      {"status outside 2xx", true, "https://api.test:8443", kSecretAuditUnsuccessfulStatus,
       R"({"reference":"secret://gh/token","usage":"http","origin":"https://api.test:8443","result":"unsuccessful_status","duration_ms":1500})"},
  };
  // The entry is compared as dumped text, so a change in member order or spelling fails the row.
  for (const auto& row : rows) {
    auto record = open_secret_audit("/unused", "secret://gh/token", row.available, kSecretUsageHttp, row.origin, t0);
    // A freshly opened record reads cancelled until a result is assigned.
    EXPECT_EQ(record.result, kSecretAuditCancelled) << row.name;
    record.result = std::string(row.result);
    EXPECT_EQ(secret_audit_entry(record, t0 + 1500ms).dump(), row.expected) << row.name;
  }
}

// Durations are truncated to whole milliseconds: 999'999 ns gives 0, 1'999'900'000 ns gives 1999
// rather than 2000, and 90 s plus 1 ns gives 90000.
TEST(SecretAudit, DurationRoundsDown) {
  const auto t0 = SecretAuditClock::time_point(5s);
  struct Row {
    SecretAuditClock::duration elapsed;
    std::uint64_t ms;
  };
  const std::vector<Row> rows = {
      {0ns, 0},
      {999'999ns, 0},
      {1ms, 1},
      {1999'900'000ns, 1999},  // 1.9999 s
      {2s, 2000},
      {90s + 1ns, 90000},
      {-1ms, 0},  // a clock that went backwards never gives a negative duration
  };
  for (const auto& row : rows) {
    // Prints the elapsed count in clock ticks to identify a failing row.
    EXPECT_EQ(secret_audit_duration_ms(t0, t0 + row.elapsed), row.ms) << row.elapsed.count();
  }
}

// Two records share one folder: one is finished twice, and one is moved and then dropped
// unfinished. Exactly two entries must result, in the order they were written.
TEST(SecretAudit, PendingRecordIsWrittenExactlyOnce) {
  TempDir dir;
  {
    PendingSecretAudit finished(open_secret_audit(dir.path(), "secret://a/x", true, kSecretUsageHttp, "https://a.test", SecretAuditClock::now()));
    finished.finish(kSecretAuditSuccess);
    // Once finished, the record is no longer pending, so the second finish is ignored.
    EXPECT_FALSE(finished.pending());
    finished.finish(kSecretAuditDeniedOrFailed);  // already written: no second entry
  }
  {
    // Dropped before a result: "cancelled", with the time spent so far.
    PendingSecretAudit dropped(open_secret_audit(dir.path(), "secret://a/x", true, kSecretUsageHttp, std::nullopt,
                                                 SecretAuditClock::now() - 250ms));
    PendingSecretAudit moved(std::move(dropped));  // the moved-from owner writes nothing
    // After the move only `moved` is pending, and its destructor writes the cancelled entry at
    // scope end.
    EXPECT_FALSE(dropped.pending());
    EXPECT_TRUE(moved.pending());
  }
  // Read only after both scopes closed, so the destructor's entry is already on disk.
  const auto entries = secret_entries(dir);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("result"), "success");
  EXPECT_EQ(entries[0].at("origin"), "https://a.test");
  EXPECT_EQ(entries[1].at("result"), "cancelled");
  EXPECT_EQ(entries[1].at("origin"), nullptr);
  // The record was opened 250 ms in the past, so the duration is at least 250. No upper bound is
  // checked because the real clock keeps running.
  EXPECT_GE(entries[1].at("duration_ms").get<std::uint64_t>(), 250u);
}

TEST(SecretAudit, UnwritableLogIsNotTheCallersProblem) {
  TempDir dir;
  // A regular file where the folder should be: the append cannot open the log.
  std::ofstream(dir.path() / "file") << "x";
  // A path below a regular file can never be created as a folder.
  const auto missing = dir.path() / "file" / "folder";
  PendingSecretAudit audit(open_secret_audit(missing, "secret://a/x", true, kSecretUsageHttp, std::nullopt));
  audit.finish(kSecretAuditDeniedOrFailed);  // must neither throw nor crash
  // No longer pending even though nothing was written.
  EXPECT_FALSE(audit.pending());
}

}  // namespace
}  // namespace dorv::edge
