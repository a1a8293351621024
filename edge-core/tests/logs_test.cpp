#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "dorv/common/runtime.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/edge/logs_command.hpp"
#include "dorv/common/testing/scoped.hpp"

namespace dorv::edge {
namespace {

using dorv::testing::TempDir;

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const stdfs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// A line of exactly `size` bytes (newline not counted) that looks like a logged record.
std::string filler_line(std::size_t size, int n) {
  std::string head = "{\"ts\":0,\"kind\":\"tool\",\"entry\":\"" + std::to_string(n) + ":";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'f') + tail;
}

TEST(EdgeLog, AppendWritesOneCompactLineInMemberOrder) {
  TempDir dir;
  const mode_t old_umask = ::umask(022);
  const auto before = std::chrono::system_clock::now();
  append_edge_log(dir.path(), "inference", Json::parse(R"({"z":1,"a":[true,null],"m":"é"})"));
  ::umask(old_umask);
  const std::string text = slurp((dir.path() / "logs.jsonl"));
  ASSERT_EQ(text.back(), '\n');
  const Json record = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "kind", "entry"}));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_GE(record["ts"].get<std::int64_t>(), ms);
  EXPECT_EQ(text, "{\"ts\":" + record["ts"].dump() + ",\"kind\":\"inference\",\"entry\":{\"z\":1,\"a\":[true,null],\"m\":\"é\"}}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "logs.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(EdgeLog, AppendIntoAMissingFolderFailsSilently) {
  TempDir dir;
  append_edge_log(dir.path() / "missing", "tool", 1);
  EXPECT_FALSE(stdfs::exists(dir.path() / "missing"));
}

// The file is trimmed only once an append makes it larger than 4 MiB, and then keeps the newest
// whole lines within 2 MiB.
TEST(EdgeLog, TrimStartsJustPastFourMebibytesAndKeepsTheNewestWholeLines) {
  // The appended record's exact length (13-digit timestamps).
  const Json entry = {{"tool", "screenshot"}, {"ok", true}};
  std::size_t appended;
  {
    TempDir probe;
    append_edge_log(probe.path(), "tool", entry);
    appended = slurp((probe.path() / "logs.jsonl")).size();
  }
  for (std::uint64_t final_size : {kEdgeLogTrimAbove, kEdgeLogTrimAbove + 1}) {
    SCOPED_TRACE(final_size);
    TempDir dir;
    // Lines of uneven lengths, one malformed and one with "\r\n" near the end, filled up so
    // that the append lands exactly on `final_size`.
    std::vector<std::string> lines;
    std::string content;
    std::size_t want = final_size - appended;
    for (int n = 0; content.size() < want; ++n) {
      std::size_t size = 200 + (n * 7919) % 1800;
      if (content.size() + size + 1 + 300 > want) size = want - content.size() - 1;  // last filler
      std::string line = n == 3000 ? std::string("{not json") + std::string(size - 9, '!') : filler_line(size, n);
      if (n == 3001 && size > 60) line = filler_line(size - 1, n) + "\r";
      lines.push_back(line);
      content += line + "\n";
    }
    ASSERT_EQ(content.size(), want);
    put((dir.path() / "logs.jsonl"), content);
    append_edge_log(dir.path(), "tool", entry);
    const std::string after = slurp((dir.path() / "logs.jsonl"));

    if (final_size == kEdgeLogTrimAbove) {
      EXPECT_EQ(after.size(), kEdgeLogTrimAbove) << "exactly 4 MiB is not trimmed";
      continue;
    }
    ASSERT_LE(after.size(), kEdgeLogKeep);
    ASSERT_EQ(after.back(), '\n');
    // The kept lines are the newest ones, whole and in order ("\r" dropped), and the next older
    // line would not have fitted.
    std::vector<std::string> all = lines;
    all.push_back(lines_of(after).back());  // the appended record
    for (auto& l : all) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
    }
    const auto kept = lines_of(after);
    ASSERT_GE(kept.size(), 2u);
    ASSERT_LE(kept.size(), all.size());
    const std::vector<std::string> newest(all.end() - static_cast<std::ptrdiff_t>(kept.size()), all.end());
    EXPECT_EQ(kept, newest);
    const std::string& next_older = all[all.size() - kept.size() - 1];
    EXPECT_GT(after.size() + next_older.size() + 1, kEdgeLogKeep);
    EXPECT_NE(after.find("{not json"), std::string::npos) << "a malformed line among the newest is kept";
    EXPECT_EQ(after.find('\r'), std::string::npos);
  }
}

TEST(EdgeLog, TrimWorksWhateverTheBytesAndKeepsOnlyANewlineWhenNothingFits) {
  TempDir dir;
  // Bytes that are not UTF-8 must not stop trimming for good.
  put((dir.path() / "logs.jsonl"), std::string("\xff\xfe garbage\n") + std::string(kEdgeLogTrimAbove, 'x') + "\n");
  append_edge_log(dir.path(), "tool", "small");
  std::string after = slurp((dir.path() / "logs.jsonl"));
  ASSERT_EQ(lines_of(after).size(), 1u);
  EXPECT_EQ(Json::parse(after)["entry"], "small");

  // A torn last line (no newline) keeps the next record on a line of its own.
  put((dir.path() / "logs.jsonl"), "{\"ts\":1,\"kind\":\"tool\",\"entry\":\"whole\"}\n{\"ts\":2,\"kind\":\"to");
  append_edge_log(dir.path(), "tool", "next");
  const auto records = read_edge_logs(dir.path(), std::nullopt, 10);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["entry"], "whole");
  EXPECT_EQ(records[1]["entry"], "next");

  // A newest line larger than 2 MiB leaves a single newline.
  put((dir.path() / "logs.jsonl"), std::string(kEdgeLogTrimAbove - 10, 'y') + "\n");
  append_edge_log(dir.path(), "tool", std::string(kEdgeLogKeep, 'z'));
  EXPECT_EQ(slurp((dir.path() / "logs.jsonl")), "\n");
  EXPECT_TRUE(read_edge_logs(dir.path(), std::nullopt, 10).empty());
}

TEST(EdgeLog, ReadFiltersByKindAndKeepsTheLastLimitInFileOrder) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 5; ++i) {
    content += "{\"ts\":" + std::to_string(2 * i) + ",\"kind\":\"tool\",\"entry\":" + std::to_string(i) + "}\n";
    content += "{\"ts\":" + std::to_string(2 * i + 1) + ",\"kind\":\"inference\",\"entry\":" + std::to_string(i) + "}\n";
    if (i == 2) content += "{\"ts\":99,\"kind\":\"tool\",\"entry\":\n\n  \n";  // torn and empty lines
  }
  content += "{\"ts\":20,\"kind\":[\"tool\"],\"entry\":5}\r\n";  // kind not a string
  content += "\"a bare string\"\n";                               // not an object
  content += "{\"ts\":21,\"kind\":\"acp\",\"entry\":{}}";         // no final newline
  put((dir.path() / "logs.jsonl"), content);

  auto ts_of = [](const std::vector<Json>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.is_object() ? r["ts"].dump() : r.dump());
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    std::optional<std::string> kind;
    std::uint64_t limit;
    V expected;
  };
  const std::vector<Case> cases = {
      {"tool", 3, V{"4", "6", "8"}},
      {"tool", 100, V{"0", "2", "4", "6", "8"}},
      {"inference", 1, V{"9"}},
      {"acp", 5, V{"21"}},
      {"secret", 5, V{}},
      {std::nullopt, 4, V{"9", "20", "\"a bare string\"", "21"}},
      {std::nullopt, 0, V{}},
      {"tool", 0, V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.value_or("(any)") + " limit " + std::to_string(c.limit));
    EXPECT_EQ(ts_of(read_edge_logs(dir.path(), c.kind, c.limit)), c.expected);
  }
  const Json array = edge_logs(dir.path(), 2, std::string("tool"));
  EXPECT_EQ(to_compact(array),
            R"([{"ts":6,"kind":"tool","entry":3},{"ts":8,"kind":"tool","entry":4}])");
}

TEST(EdgeLog, TheCommandAnswersAnArrayEvenBeforeAnythingWasLogged) {
  TempDir dir;
  auto empty = rt::block_on(edge_logs_task(dir.path(), 10, std::nullopt));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, Json::array());

  append_edge_log(dir.path(), "secret", {{"alias", "gh"}});
  append_edge_log(dir.path(), "tool", {{"name", "fetch"}});
  auto answer = rt::block_on(edge_logs_task(dir.path(), 10, std::string("secret")));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0]["entry"], (Json{{"alias", "gh"}}));
}

// Appends from many threads: no line is torn, mixed or lost, with or without trims running
// in between.
TEST(EdgeLog, ConcurrentAppendsLoseNothing) {
  constexpr int kThreads = 8, kPerThread = 10000;
  struct Case {
    const char* name;
    bool object_entries;  // larger lines: 80,000 of them pass 4 MiB, so trims interleave
  };
  for (const Case c : {Case{"no trim", false}, Case{"with trims", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          if (c.object_entries) {
            append_edge_log(dir.path(), "tool", {{"t", t}, {"i", i}});
          } else {
            append_edge_log(dir.path(), "t", t * 100000 + i);
          }
        }
      });
    }
    for (auto& th : threads) th.join();

    const std::string text = slurp((dir.path() / "logs.jsonl"));
    ASSERT_EQ(text.back(), '\n');
    std::map<int, std::vector<int>> seen;  // thread -> indices in file order
    std::size_t lines = 0;
    for (const auto& line : lines_of(text)) {
      ++lines;
      Json record = Json::parse(line, nullptr, false);
      ASSERT_FALSE(record.is_discarded()) << "torn line: " << line.substr(0, 80);
      const Json& e = record["entry"];
      if (c.object_entries) {
        seen[e["t"].get<int>()].push_back(e["i"].get<int>());
      } else {
        seen[e.get<int>() / 100000].push_back(e.get<int>() % 100000);
      }
    }
    if (!c.object_entries) {
      ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
    } else {
      // A thread that ran ahead of the others (a loaded machine) may have had all its lines
      // trimmed away by theirs; the last writer's lines are always there.
      ASSERT_GE(seen.size(), 1u);
    }
    if (!c.object_entries) {
      EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kPerThread));
      EXPECT_LE(text.size(), kEdgeLogTrimAbove);
    } else {
      EXPECT_LT(lines, static_cast<std::size_t>(kThreads * kPerThread)) << "the case must trim";
    }
    // Each thread's records that survive are an unbroken run ending with its last one: a trim
    // only ever drops the oldest lines.
    for (const auto& [thread, indices] : seen) {
      SCOPED_TRACE(thread);
      ASSERT_EQ(indices.back(), kPerThread - 1);
      for (std::size_t k = 1; k < indices.size(); ++k) {
        ASSERT_EQ(indices[k], indices[k - 1] + 1);
      }
      if (!c.object_entries) {
        EXPECT_EQ(indices.front(), 0);
      }
    }
  }
}


// Queued records keep the order of the calls, against each other and against synchronous
// appends, per thread and per folder; a read sees every record queued before it, and so does
// the file after `flush_edge_log`.
TEST(EdgeLog, QueuedRecordsKeepTheCallOrderAndReadsSeeThem) {
  TempDir first, second;
  constexpr int kThreads = 6, kPerThread = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const stdfs::path& dir = t % 2 ? second.path() : first.path();
      for (int i = 0; i < kPerThread; ++i) {
        Json entry = {{"t", t}, {"i", i}};
        // Every tenth record of a thread is written at once: it must still land after the
        // thread's queued ones.
        if (i % 10 == 9) {
          append_edge_log(dir, "inference", entry);
        } else {
          queue_edge_log_append(dir, "tool", entry);
        }
      }
      // The thread's own last record is visible to its next read.
      auto records = read_edge_logs(dir, std::nullopt, 1'000'000);
      bool found = false;
      for (const auto& record : records) {
        if (record["entry"] == Json{{"t", t}, {"i", kPerThread - 1}}) found = true;
      }
      EXPECT_TRUE(found) << "thread " << t;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) queue_edge_log_append(t % 2 ? second.path() : first.path(), "tool", {{"t", t}, {"i", kPerThread}});
  flush_edge_log();

  for (const auto* dir : {&first, &second}) {
    std::map<int, std::vector<int>> seen;
    for (const auto& line : lines_of(slurp(dir->path() / "logs.jsonl"))) {
      Json record = Json::parse(line, nullptr, false);
      ASSERT_FALSE(record.is_discarded()) << line;
      EXPECT_EQ(record["kind"], record["entry"]["i"].get<int>() % 10 == 9 && record["entry"]["i"] != kPerThread
                                    ? "inference"
                                    : "tool");
      seen[record["entry"]["t"].get<int>()].push_back(record["entry"]["i"].get<int>());
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads / 2));
    for (const auto& [thread, indices] : seen) {
      SCOPED_TRACE(thread);
      ASSERT_EQ(indices.size(), static_cast<std::size_t>(kPerThread + 1));
      for (int k = 0; k <= kPerThread; ++k) ASSERT_EQ(indices[k], k);
    }
  }
}

}  // namespace
}  // namespace dorv::edge
