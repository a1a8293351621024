// The queue under SIGKILL: a child process runs queue changes in a fixed cycle and reports
// each acknowledged one on a pipe; it is killed at random moments, over and over. After each
// kill the files must load, hold every acknowledged change (plus at most the one in flight),
// and the journal must list every acknowledged event in order.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "upload_journal/upload_journal.hpp"
#include "upload_queue/upload_queue.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;

constexpr int kCycle = 6;  // enqueue, annotate, attempt, mark uploaded, reset, remove

std::string id_of(int k) { return "rec-" + std::to_string(k / kCycle); }

// Op k of the cycle; answers whether it succeeded.
bool run_op(int k) {
  const std::string id = id_of(k);
  switch (k % kCycle) {
    case 0: {
      UploadEntry entry;
      entry.id = id;
      entry.wav_path = "/nonexistent/" + id + ".wav";
      entry.bytes = static_cast<std::uint64_t>(k);
      return enqueue_upload(entry).has_value();
    }
    case 1: return annotate_upload_title(id, "t").has_value();
    case 2: return record_upload_attempt(id, "e").has_value();
    case 3: return mark_upload_uploaded(id, "c").has_value();
    case 4: return reset_upload_attempts(id).has_value();
    default: return remove_upload(id).has_value();
  }
}

// What the manifest holds after ops 0..k: a short text of the one live entry, or "".
std::string expected_after(int k) {
  if (k < 0 || k % kCycle == kCycle - 1) return "";
  const int j = k % kCycle;
  const int start = k - j;
  return fmt::format("{} bytes={} title={} attempts={} error={} status={} capture={}", id_of(k), start,
                     j >= 1 ? "t" : "-", j == 2 || j == 3 ? 1 : 0, j == 2 ? "e" : "-", j >= 3 ? "uploaded" : "pending",
                     j >= 3 ? "c" : "-");
}

std::string state_of(const Manifest& manifest) {
  if (manifest.entries.empty()) return "";
  if (manifest.entries.size() > 1) return "more than one entry";
  const auto& e = manifest.entries[0];
  return fmt::format("{} bytes={} title={} attempts={} error={} status={} capture={}", e.id, e.bytes,
                     e.explicit_title.value_or("-"), e.attempts, e.last_error.value_or("-"),
                     upload_status_name(e.status), e.uploaded_capture_id.value_or("-"));
}

// The journal events of ops 0..k in order, as "id event attempt".
std::vector<std::string> expected_events(int k) {
  static const char* const kNames[] = {"enqueued", nullptr, "attempt_failed", "uploaded", "manual_retry", "removed"};
  std::vector<std::string> events;
  for (int i = 0; i <= k; ++i) {
    if (const char* name = kNames[i % kCycle]) events.push_back(fmt::format("{} {} {}", id_of(i), name, i % kCycle == 2 ? 1 : 0));
  }
  return events;
}

TEST(UploadQueueCrash, SigkillAtRandomMomentsLosesNoAcknowledgedChange) {
  dorv::testing::TempDir dir("dorv-upload-crash");
  const fs::path data = dir.path() / "data";
  std::mt19937 random(12345);
  int done = -1;  // the last op whose effect is in the files
  const int kills = 200;
  for (int round = 0; round <= kills; ++round) {
    const bool last = round == kills;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int first = done + 1;
    pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      auto app = shell::testing::FakeApp::create();
      app->set_data_dir(data);
      load_upload_queue(*app);
      open_upload_journal(*app);
      for (int k = first; last ? k < first + 1 : true; ++k) {
        if (!run_op(k)) ::_exit(3);
        if (::write(fds[1], &k, sizeof k) != sizeof k) ::_exit(4);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    int acked = first - 1, k = 0;
    if (!last) {
      // Every other round the kill waits for one acknowledged change, so that a loaded machine
      // (where start-up alone can outlast the random delay) still makes progress; the other
      // rounds keep kills that land during start-up.
      if (round % 2 == 1 && ::read(fds[0], &k, sizeof k) == sizeof k) acked = k;
      ::usleep(std::uniform_int_distribution<int>(0, 80000)(random));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (last) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    while (::read(fds[0], &k, sizeof k) == sizeof k) acked = k;
    ::close(fds[0]);

    // A kill during start-up can come before the data folder exists: then there is nothing
    // to look at, and the checks below see no manifest.
    std::error_code listing;
    for (fs::directory_iterator it(data, listing), end; !listing && it != end; it.increment(listing)) {
      ASSERT_EQ(it->path().filename().string().find("corrupt"), std::string::npos) << "round " << round;
    }
    const fs::path manifest_file = data / "upload_queue.json";
    std::string state;
    if (fs::exists(manifest_file)) {
      auto text = read_file_text(manifest_file);
      ASSERT_TRUE(text && *text);
      auto manifest = parse_manifest(**text);
      ASSERT_TRUE(manifest) << "round " << round << ": " << manifest.error();
      state = state_of(*manifest);
    }
    // Every acknowledged change, plus at most the one in flight.
    if (state == expected_after(acked)) {
      done = acked;
    } else {
      ASSERT_EQ(state, expected_after(acked + 1)) << "round " << round << ", acked " << acked;
      done = acked + 1;
    }

    // The journal: every event up to `done`, in order. An op in flight may have left its line
    // (it is appended before the manifest is written) and then ran again: the same line twice.
    auto events = read_journal(data / "upload_journal.jsonl", 1'000'000);
    ASSERT_TRUE(events) << events.error();
    std::vector<std::string> lines;
    for (auto it = events->rbegin(); it != events->rend(); ++it) {
      static const char* const kNames[] = {"enqueued", "attempt_failed", "uploaded", "manual_retry", "removed"};
      auto line = fmt::format("{} {} {}", it->id, kNames[static_cast<int>(it->event)], it->attempt.value_or(0));
      if (lines.empty() || lines.back() != line) lines.push_back(std::move(line));
    }
    auto expected = expected_events(done);
    if (lines.size() == expected.size() + 1) lines.pop_back();  // the in-flight op's line
    ASSERT_EQ(lines, expected) << "round " << round;
  }
  RecordProperty("ops_acknowledged", done + 1);
  EXPECT_GT(done, kills / 10) << "the child should get some work done between kills";
}

}  // namespace
}  // namespace dorv::app
