// The 1Password listings on large outputs: `secrets_list_items` on a 2 MiB item listing and
// `secrets_list_fields` on a 2 MiB item, each median of 50, beside a bare posix_spawn of the
// same `op` read to end of file plus nlohmann::json::parse of the same bytes. The `op` here
// only execs `cat` of a prepared file, so the child costs little.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/secrets/op_commands.hpp"

// Handed to posix_spawn so the child gets this process's environment.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The middle element after sorting; for an even count it takes the upper of the two middle ones,
// index 25 of 50.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The baseline: spawn, read to end of file, wait, parse.
double bare_run(const std::string& op, const std::vector<std::string>& args) {
  // The clock starts before the pipe is made, so pipe setup, spawn, reading, waiting and parsing
  // all count toward the baseline.
  auto start = Clock::now();
  int pipe_fds[2];
  // Both ends close on exec; the dup2 onto fd 1 makes a copy without that flag, so the child keeps
  // only its stdout and no stray pipe ends.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<char*> argv;
  // The child's argv[0] is "op" whatever path is spawned.
  std::vector<std::string> all = {"op"};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, op.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[65536];
  // Reads 64 KiB at a time until read returns 0 at end of file, or -1.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // parse throws on bad JSON, and an empty result exits with status 1, so a broken run cannot pass
  // as a fast time.
  auto parsed = nlohmann::json::parse(out);
  if (parsed.empty()) std::exit(1);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Wall time of one call to f, in milliseconds.
template <class F>
double timed(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  dorv::testing::TempDir dir("dorv-op-bench");
  const stdfs::path bin = dir.path() / "bin";
  stdfs::create_directories(bin);

  // A 2 MiB item listing, as `op item list --format json` prints it.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  // Adds items until the two-space dump reaches 2,040,000 bytes; it dumps the whole array every
  // pass, but this happens once, before any timing.
  for (int i = 0; items.dump(2).size() < 2'040'000; ++i) {
    items.push_back({{"id", "item" + std::to_string(i)}, {"title", "Title " + std::to_string(i)}, {"version", 3},
                     {"vault", {{"id", "vault1"}, {"name", "Private"}}}, {"category", "LOGIN"},
                     {"last_edited_by", "USER"}, {"created_at", "2023-01-02T03:04:05Z"},
                     {"updated_at", "2024-05-06T07:08:09Z"},
                     {"urls", {{{"label", "website"}, {"primary", true}, {"href", "https://site" + std::to_string(i) + ".example/login"}}}}});
  }
  // A 2 MiB item: 256 fields with long values.
  nlohmann::ordered_json item = {{"id", "item1"}, {"title", "Big"}, {"category", "LOGIN"}};
  // 256 values of 7900 bytes come to 2,022,400 bytes before keys and other fields.
  item["fields"] = nlohmann::ordered_json::array();
  for (int i = 0; i < 256; ++i) {
    item["fields"].push_back({{"id", "field" + std::to_string(i)}, {"type", "CONCEALED"}, {"label", "label"},
                              {"value", std::string(7900, 'v')}, {"reference", "op://Private/Big/field"},
                              {"section", {{"id", "section" + std::to_string(i % 4)}, {"label", "S"}}}});
  }
  std::ofstream(dir.path() / "items.json") << items.dump(2) << "\n";
  std::ofstream(dir.path() / "item.json") << item.dump(2) << "\n";
  // The fake op reads its second argument: `item list` prints the listing, anything else (such as
  // `item get`) prints the item.
  std::ofstream(bin / "op") << "#!/bin/sh\nif [ \"$2\" = list ]; then exec /bin/cat " << (dir.path() / "items.json").string()
                            << "; fi\nexec /bin/cat " << (dir.path() / "item.json").string() << "\n";
  // owner_all gives the owner read, write and execute, enough to run the script.
  stdfs::permissions(bin / "op", stdfs::perms::owner_all);
  std::printf("listing %zu bytes, item %zu bytes\n", static_cast<std::size_t>(stdfs::file_size(dir.path() / "items.json")),
              static_cast<std::size_t>(stdfs::file_size(dir.path() / "item.json")));

  dorv::edge::OpRunOptions options;
  // Sets the op commands' search path to bin, where the fake op is.
  options.search_path = [b = bin.string()] { return b; };
  std::vector<double> ours_items, ours_fields, bare_items, bare_fields;
  // Each run does ours and the bare baseline back to back for items, then for fields, so drift in
  // system load touches both sides alike.
  for (int run = 0; run < 50; ++run) {
    ours_items.push_back(timed([&] {
      // block_on runs the reply to completion; a failure exits with status 2 here and 3 for
      // fields, so a failed call is never timed as a result.
      auto reply = dorv::rt::block_on(dorv::edge::op_items_reply("vault1", std::nullopt, options));
      if (!reply) std::exit(2);
    }));
    bare_items.push_back(bare_run((bin / "op").string(), {"item", "list", "--vault", "vault1", "--format", "json"}));
    ours_fields.push_back(timed([&] {
      auto reply = dorv::rt::block_on(dorv::edge::op_fields_reply("vault1", "item1", std::nullopt, options));
      if (!reply) std::exit(3);
    }));
    bare_fields.push_back(bare_run((bin / "op").string(), {"item", "get", "item1", "--vault", "vault1", "--format", "json"}));
  }
  // A ratio above 1 means ours took longer than the bare spawn and parse.
  std::printf("secrets_list_items:  ours %.2f ms, bare spawn+parse %.2f ms, ratio %.2fx\n", median(ours_items),
              median(bare_items), median(ours_items) / median(bare_items));
  std::printf("secrets_list_fields: ours %.2f ms, bare spawn+parse %.2f ms, ratio %.2fx\n", median(ours_fields),
              median(bare_fields), median(ours_fields) / median(bare_fields));
  return 0;
}
