// A prompt turn's fixed cost in the journal on this machine's disk: admission, the `started`
// write before the prompt leaves, and the terminal record, each a durable snapshot write.
// Measured on a new profile (acknowledged turns pile up as small released entries) and on a
// profile at its limits (1,024 entries, 254 finished and unacknowledged with their prompts and
// answers, so every admission compacts). Goal: under 5 ms per turn.
//
//   bench_admission [turns]   turns per profile shape (default 200)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_helpers.hpp"
#include "dorv/edge/fs/atomic_write.hpp"
#include "dorv/edge/journal/admission.hpp"
#include "dorv/edge/journal/open.hpp"
#include "dorv/edge/journal/projection.hpp"
#include "dorv/edge/journal/retention.hpp"
#include "dorv/edge/journal/snapshot.hpp"

namespace {

using namespace dorv;
using namespace dorv::edge::journal;
namespace stdfs = std::filesystem;
using bench::Clock;

double ms_since(Clock::time_point start) { return bench::seconds_of(start) * 1000.0; }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

std::string hex32(std::uint64_t n) { return fmt::format("{:032x}", n); }

// 1,024 entries: 770 acknowledged, 254 finished with a 2 KiB prompt and an 8 KiB answer.
State profile_at_limits(std::uint64_t now) {
  State s;
  for (std::uint64_t i = 0; i < kMaxEntries; ++i) {
    Entry e;
    e.agent = "claude";
    e.conversation = fmt::format("conversation-{}", i % 64);
    e.turn = fmt::format("seed-{}", i);
    e.result_id = hex32(i + 1);
    e.generation = 1;
    e.payload_hash = std::string(64, 'a');
    e.issued_at_ms = now - 100'000 + i;
    e.created = e.issued_at_ms.value();
    e.started = e.created + 1;
    e.ended = e.created + 2;
    e.tools.observed = true;
    if (i < 770) {
      e.released = std::string(kReleasedAcknowledged);
    } else {
      e.prompt = std::string(2048, 'p');
      e.terminal = Json{{"text", std::string(8192, 't')}, {"text_truncated", false}, {"stop_reason", "end_turn"}};
    }
    s.entries.push_back(std::move(e));
  }
  return s;
}

struct Phases {
  std::vector<double> admit, started, terminal, total;
  std::vector<double> bare_write;  // one durable write of an empty snapshot beside the profile
};

// `turns` turns on `journal`, each admitted, started, given a 2 KiB answer and recorded; each
// acknowledged afterwards (not timed), as the service does, so the profile keeps its shape.
Result<Phases> run_turns(const JournalHandle& journal, int turns, std::string_view label) {
  Phases p;
  const std::string prompt(2048, 'q');
  const std::string answer(2048, 'a');
  for (int i = 0; i < turns; ++i) {
    const std::string turn = fmt::format("{}-{}", label, i);
    TurnRequest request;
    request.issued_at_ms = journal->now_ms();
    request.agent = "claude";
    request.conversation = "conversation-bench";
    request.turn = turn;
    request.prompt = prompt;
    request.generation = 1;

    const auto t0 = Clock::now();
    AdmissionOutcome outcome = admit_turn(journal, request);
    const auto t1 = Clock::now();
    if (!outcome.admitted()) return Err(fmt::format("admission refused: {}", outcome.error()));
    TurnRecorder recorder = std::get<AdmissionOutcome::Admitted>(outcome.value).recorder;
    auto started = journal->update([&](StateEdit& edit) {
      for (const auto& e : edit.entries())
        if (e.result_id == recorder.result_id && !e.ended) edit.entry(e).started = journal->now_ms();
    });
    const auto t2 = Clock::now();
    if (!started) return Err(started.error());
    append_turn_text(*journal, recorder.result_id, answer);
    auto recorded = journal_record_terminal(recorder, TurnOutcome::success("session-1", "end_turn"));
    const auto t3 = Clock::now();
    if (!recorded || (*recorded)["state"] != "finished") return Err("terminal not recorded");

    p.admit.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    p.started.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    p.terminal.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    p.total.push_back(std::chrono::duration<double, std::milli>(t3 - t0).count());

    auto released = journal->update([&](StateEdit& edit) {
      for (const auto& e : edit.entries())
        if (e.result_id == recorder.result_id) release_entry(edit.entry(e), kReleasedAcknowledged);
    });
    if (!released) return Err(released.error());

    // The disk's own price at the same moment: the same atomic write of an empty journal.
    if (!journal->has_storage()) continue;
    const auto t4 = Clock::now();
    if (auto written = write_journal_snapshot(journal->state_path().parent_path() / "bare.json", State{}); !written)
      return Err(written.error());
    p.bare_write.push_back(ms_since(t4));
  }
  return p;
}

void report(std::string_view shape, const Phases& p, std::size_t snapshot_bytes) {
  fmt::print("{} (snapshot {:.1f} KiB, {} turns):\n", shape, static_cast<double>(snapshot_bytes) / 1024.0,
             p.total.size());
  fmt::print("  per turn: median {:.2f} ms, p90 {:.2f} ms, max {:.2f} ms  (goal < 5 ms)\n", bench::median(p.total),
             percentile(p.total, 0.9), percentile(p.total, 1.0));
  fmt::print("  admission {:.2f} ms, started {:.2f} ms, terminal {:.2f} ms (medians)\n", bench::median(p.admit),
             bench::median(p.started), bench::median(p.terminal));
  if (!p.bare_write.empty())
    fmt::print("  a bare durable write of an empty journal beside each turn: median {:.2f} ms\n", bench::median(p.bare_write));
}

// The same turns on a journal without a file: the work that is not the disk's.
void run_in_memory(std::string_view shape, State state, int turns) {
  auto journal = std::make_shared<Journal>(std::move(state));
  auto phases = run_turns(journal, turns, "memory");
  if (!phases) {
    fmt::print(stderr, "{} in memory: {}\n", shape, phases.error());
    return;
  }
  fmt::print("  {}: median {:.3f} ms per turn\n", shape, bench::median(phases->total));
}

std::size_t snapshot_size(const stdfs::path& path) {
  std::error_code ec;
  auto size = stdfs::file_size(path, ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::string pattern = (stdfs::temp_directory_path() / "bench-admission-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const stdfs::path root = pattern;
  fmt::print("turn admission and journal writes, profiles under {}\n", root.string());

  int status = 0;
  fmt::print("the same turns on a journal without a file (everything but the disk):\n");
  run_in_memory("new profile", State{}, turns);
  run_in_memory("at 1,024 entries", profile_at_limits(edge::journal::unix_time_ms()), turns);
  {
    auto journal = journal_open(root / "new-profile");
    if (!journal) {
      fmt::print(stderr, "open: {}\n", journal.error());
      return 1;
    }
    auto phases = run_turns(*journal, turns, "new");
    if (phases) {
      report("new profile", *phases, snapshot_size(root / "new-profile" / "state.json"));
    } else {
      fmt::print(stderr, "new profile: {}\n", phases.error());
      status = 1;
    }
  }
  {
    const stdfs::path profile = root / "full-profile";
    stdfs::create_directories(profile);
    stdfs::permissions(profile, stdfs::perms::owner_all, stdfs::perm_options::replace);
    // A profile written once before: the open finds the lock marker and the snapshot.
    if (auto written = write_journal_snapshot(profile / "state.json", profile_at_limits(edge::journal::unix_time_ms()));
        !written) {
      fmt::print(stderr, "seed: {}\n", written.error());
      return 1;
    }
    if (auto journal = journal_open(profile); !journal) {
      fmt::print(stderr, "open: {}\n", journal.error());
      status = 1;
    } else {
      auto phases = run_turns(*journal, turns, "full");
      if (phases) {
        report("profile at 1,024 entries, every admission compacting", *phases, snapshot_size(profile / "state.json"));
        // Where one write of that profile goes: the working copy, the encoding, the disk.
        const State state = (*journal)->read([](const State& s) { return s; }).value();
        std::vector<double> copy, encode, write;
        for (int i = 0; i < 20; ++i) {
          auto t = Clock::now();
          State clone = state;
          copy.push_back(ms_since(t));
          t = Clock::now();
          auto bytes = encode_journal_snapshot(clone);
          encode.push_back(ms_since(t));
          t = Clock::now();
          if (!bytes || !edge::write_file_atomically(profile / "copy.json", *bytes)) return 1;
          write.push_back(ms_since(t));
        }
        fmt::print("  one write of it: state copy {:.2f} ms, encoding {:.2f} ms, durable write {:.2f} ms (medians)\n",
                   bench::median(copy), bench::median(encode), bench::median(write));
      } else {
        fmt::print(stderr, "full profile: {}\n", phases.error());
        status = 1;
      }
    }
  }
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return status;
}
