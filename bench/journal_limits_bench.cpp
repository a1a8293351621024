// The agent journal at its limits (1,024 entries, 1,024 contexts, about 40 MiB) under the link's
// agent actions, in this process on a real journal in a temporary folder:
// - acp_turn_ack of an unknown turn and acp_turn_state (the latest turn of the newest
//   conversation, a named turn of the oldest): the time of each answer. Goal: under 10 ms each.
// - 100 acknowledgements that each write the snapshot, queued on the journal's queue, and a
//   short task sent to the blocking pool right after them: how long that task waited. Goal: it
//   never waits behind the journal (the journal holds one pool thread at most).
// - A full turn's journal work (admission, `started`, the terminal record: three durable
//   writes) beside the disk's bare durable write of the same snapshot and of an empty journal.
//   Goal: the work above the bare writes under 5 ms.
//
//   bench_journal_limits [turns]   full turns to time (default 20, at most 100)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

#include <fmt/format.h>

#include "bench_helpers.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/fs/atomic_write.hpp"
#include "dorv/edge/journal/admission.hpp"
#include "dorv/edge/journal/open.hpp"
#include "dorv/edge/journal/projection.hpp"
#include "dorv/edge/journal/snapshot.hpp"
#include "dorv/edge/journal/wall_clock.hpp"
#include "dorv/edge/ws/agents/journal_queue.hpp"
#include "dorv/edge/ws/agents/turn_records.hpp"
#include "journal_limits.hpp"

namespace {

using namespace dorv;
using namespace dorv::edge::journal;
namespace agents = dorv::edge::ws::agents;
namespace stdfs = std::filesystem;
using bench::Clock;

constexpr std::uint64_t kHourMs = 3'600'000;

double ms_since(Clock::time_point start) { return bench::seconds_of(start) * 1000.0; }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void print_times(const char* what, const std::vector<double>& ms, const char* goal) {
  fmt::print("  {:<44} median {:7.3f} ms, p99 {:7.3f} ms   ({})\n", what, bench::median(ms), percentile(ms, 0.99), goal);
}

// Runs `fn` `count` times and gives each call's milliseconds; stops the program on an error.
template <class F>
std::vector<double> time_each(int count, F fn) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto t = Clock::now();
    fn(i);
    ms.push_back(ms_since(t));
  }
  return ms;
}

template <class T>
T or_exit(Result<T> result, const char* what) {
  if (!result) {
    fmt::print(stderr, "{}: {}\n", what, result.error());
    std::exit(1);
  }
  return std::move(*result);
}

// The answers of the two link actions that change nothing.
void answers(Journal& journal) {
  agents::TurnAckQuery unknown{"claude", "conversation-5", "no-such-turn", bench::hex_digits(1, 32), 1};
  auto ack = time_each(200, [&](int) {
    auto body = agents::turn_ack_body(journal, unknown);
    if (body || body.error() != agents::kAckNotRetained) std::exit(1);
  });
  agents::TurnStateQuery newest;
  newest.agent = "claude";
  newest.conversation = "conversation-1022";
  auto latest = time_each(200, [&](int) { (void)or_exit(agents::turn_state_body(journal, newest), "turn state"); });
  agents::TurnStateQuery oldest;
  oldest.agent = "claude";
  oldest.conversation = "conversation-0";
  oldest.turn = "turn-0";
  auto named = time_each(200, [&](int) { (void)or_exit(agents::turn_state_body(journal, oldest), "turn state"); });
  print_times("acp_turn_ack of an unknown turn", ack, "goal < 10 ms");
  print_times("acp_turn_state, latest of the newest", latest, "goal < 10 ms");
  print_times("acp_turn_state, named turn of the oldest", named, "goal < 10 ms");
}

// Admission, `started` and the terminal record of one turn in conversation-{n}.
void full_turn(const JournalHandle& journal, int n) {
  TurnRequest request;
  const std::string conversation = fmt::format("conversation-{}", 900 + n % 100);
  const std::string turn = fmt::format("bench-turn-{}", n);
  request.agent = "claude";
  request.conversation = conversation;
  request.turn = turn;
  request.prompt = "please fix the failing test";
  request.generation = 1;
  request.issued_at_ms = journal->now_ms();
  AdmissionOutcome outcome = admit_turn(journal, request);
  if (!outcome.admitted()) {
    fmt::print(stderr, "admission: {}\n", outcome.error());
    std::exit(1);
  }
  TurnRecorder recorder = std::get<AdmissionOutcome::Admitted>(outcome.value).recorder;
  (void)or_exit(journal->update([&](StateEdit& edit) {
    for (const auto& e : edit.entries())
      if (e.result_id == recorder.result_id && !e.ended) edit.entry(e).started = journal->now_ms();
    return true;
  }), "started");
  append_turn_text(*journal, recorder.result_id, "done");
  auto recorded = journal_record_terminal(recorder, TurnOutcome::success("session-1", "end_turn"));
  if (!recorded || (*recorded)["state"] != "finished") std::exit(1);
}

void turns(const JournalHandle& journal, const stdfs::path& dir, int count) {
  const std::string snapshot =
      or_exit(journal->read([](const State& s) { return encode_journal_snapshot(s); }), "encode");
  // Interleaved, so that the turns and the bare writes meet the same load on a shared disk: each
  // turn is followed by the three bare writes it is measured against and one of an empty journal.
  std::vector<double> work, bare_same, bare_empty;
  for (int n = 0; n < count; ++n) {
    work.push_back(time_each(1, [&](int) { full_turn(journal, n); }).front());
    for (double ms : time_each(3, [&](int) {
           if (!edge::write_file_atomically(dir / "bare-same.json", snapshot)) std::exit(1);
         }))
      bare_same.push_back(ms);
    bare_empty.push_back(time_each(1, [&](int) {
                           if (!write_journal_snapshot(dir / "bare-empty.json", State{})) std::exit(1);
                         }).front());
  }
  const double above = bench::median(work) - 3 * bench::median(bare_same);
  fmt::print("  a full turn (admission, started, terminal: 3 writes of {:.1f} MiB), {} turns:\n",
             static_cast<double>(snapshot.size()) / (1024.0 * 1024.0), count);
  print_times("  the journal's work", work, "with its 3 writes");
  print_times("  bare durable write of the same snapshot", bare_same, "the disk's share, x3 per turn");
  print_times("  bare durable write of an empty journal", bare_empty, "about 12 ms on this machine");
  fmt::print("    work above 3 bare writes of the snapshot: {:.2f} ms (goal < 5 ms)\n", above);
}

// One acknowledgement on the journal's queue, as the link's handler runs it.
rt::Task<Result<Json>> acknowledge(JournalHandle journal, agents::TurnAckQuery ack) {
  auto work = [journal, ack] { return agents::turn_ack_body(*journal, ack); };
  co_return co_await agents::run_on_journal_queue(std::move(work));
}

// Milliseconds from `sent` until a short task has run on the blocking pool.
rt::Task<double> pool_wait(Clock::time_point sent) {
  auto noop = [] { return 0; };
  (void)co_await rt::run_blocking(std::move(noop));
  co_return ms_since(sent);
}

// 100 acknowledgements of finished turns, each writing the snapshot, queued on the journal's
// queue; then a short task on the blocking pool.
void queued(const JournalHandle& journal) {
  std::vector<agents::TurnAckQuery> acks;
  journal->change_memory_only([&](State& s) {
    for (const auto& e : s.entries)
      if (e.ended && !e.released && acks.size() < 100)
        acks.push_back({e.agent, e.conversation, e.turn, e.result_id, e.generation});
    return 0;
  });
  std::vector<std::future<Result<Json>>> done;
  const auto start = Clock::now();
  for (auto& ack : acks) {
    done.push_back(boost::asio::co_spawn(rt::io(), acknowledge(journal, ack), boost::asio::use_future));
  }
  const auto sent = Clock::now();
  const double probe_ms = boost::asio::co_spawn(rt::io(), pool_wait(sent), boost::asio::use_future).get();
  for (auto& d : done) (void)or_exit(d.get(), "queued ack");
  fmt::print("  {} acknowledgements queued on the journal (each a write): all done after {:.0f} ms;\n"
             "    a blocking-pool task sent right after them ran after {:.2f} ms (goal: no wait behind the journal)\n",
             acks.size(), ms_since(start), probe_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20;
  dorv::testing::TempDir dir("dorv-bench-journal-limits");
  const stdfs::path root = dir.path() / "acp-turns";
  stdfs::create_directories(root);
  {
    const State state = bench::journal_at_its_limits(unix_time_ms() - kHourMs);
    if (auto written = write_journal_snapshot(root / "state.json", state); !written) {
      fmt::print(stderr, "seed: {}\n", written.error());
      return 1;
    }
  }
  fmt::print("journal at its limits: {:.1f} MiB, 1024 entries, 1024 contexts\n",
             static_cast<double>(stdfs::file_size(root / "state.json")) / (1024.0 * 1024.0));
  const auto open_start = Clock::now();
  JournalHandle journal = or_exit(journal_open(root), "open");
  fmt::print("  first open (load and snapshot): {:.0f} ms\n", ms_since(open_start));
  answers(*journal);
  queued(journal);  // also makes room for the turns below: the journal holds 256 unreleased results
  turns(journal, dir.path(), std::min(count, 100));
  return 0;
}
