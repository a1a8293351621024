/*
 * Builds journal records for tests from a single number: entries and contexts whose ids, hashes
 * and names all derive from it. It also reads and writes whole files and finds fixtures under the
 * source tree. It builds a state whose encoded snapshot has an exact length, and takes inode and
 * mtime stamps so that writes can be detected.
 */
#include "journal_test_helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dorv/edge/journal/snapshot.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge::journal::testing {

std::string hex_of(std::uint64_t n, std::size_t digits) {
  std::string text = fmt::format("{:x}", n);
  // A longer text keeps its last `digits` digits, and a shorter one is zero-padded on the left.
  // hex_of(255, 4) is "00ff", and hex_of(0x12345, 4) is "2345".
  if (text.size() >= digits) return text.substr(text.size() - digits);
  return std::string(digits - text.size(), '0') + text;
}

Entry open_entry(std::uint64_t n, std::uint64_t created) {
  Entry e;
  e.agent = "agent";
  e.conversation = fmt::format("c{}", n);
  e.turn = fmt::format("t{}", n);
  // The result id is n+1, while the payload hash is n. finished_entry(n) shares its result id with
  // open_entry(n), which is how tests refer to an entry.
  e.result_id = hex_of(n + 1, 32);
  e.generation = 1;
  e.payload_hash = hex_of(n, 64);
  e.prompt = fmt::format("prompt {}", n);
  e.created = created;
  return e;
}

Entry finished_entry(std::uint64_t n, std::uint64_t created) {
  Entry e = open_entry(n, created);
  // Started and ended follow `created` by 1 and 2 ms. The terminal record is a minimal successful
  // one.
  e.started = created + 1;
  e.ended = created + 2;
  e.terminal = Json{{"text", "ok"}, {"text_truncated", false}, {"stop_reason", "end_turn"}};
  return e;
}

Context context_of(std::uint64_t n) {
  Context c;
  c.agent = "agent";
  c.conversation = fmt::format("c{}", n);
  c.binding = hex_of(n, 64);
  // ContinuationValue hashes the dossier "id" set here.
  c.dossier = Json{{"id", fmt::format("d{}", n)}};
  return c;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  std::size_t done = 0;
  // The loop is needed because write may take fewer bytes than asked. The ASSERTs leave the helper
  // at the first failing call.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::filesystem::path fixture_path(std::string_view name) {
  return std::filesystem::path(::dorv::build_tree::source_dir()) / "edge-core/tests/fixtures/journal" / name;
}

State state_of_encoded_size(std::size_t bytes) {
  // Dossiers of {"p":"aaa…"} up to the per-record limit, then one shortened to land exactly.
  constexpr std::size_t kPad = kMaxDossierBytes - 8;  // {"p":""} is 8 bytes
  State state;
  auto size_now = [&] { return encode_journal_snapshot(state).value_or(std::string()).size(); };
  auto pad_of = [](Context& c) -> std::string& { return c.dossier["p"].get_ref<std::string&>(); };
  std::size_t n = 0;
  std::size_t size = size_now();
  // Encoding may be refused above 40 MiB, so sizes are counted from the pieces.
  while (true) {
    Context c = context_of(n++);
    c.dossier = Json{{"p", std::string(kPad, 'a')}};
    state.contexts.push_back(c);
    State one;
    one.contexts.push_back(c);
    // This is one context's share of the snapshot: its encoding alone, minus the empty snapshot,
    // plus one separator byte for each context after the first.
    const std::size_t added = encode_journal_snapshot(one)->size() - encode_journal_snapshot(State{})->size() +
                              (state.contexts.size() > 1 ? 1 : 0);
    if (size + added >= bytes) {
      const std::size_t excess = size + added - bytes;
      if (excess <= kPad) {
        // Each 'a' is one byte, so an excess of 10 shortens the last pad by 10.
        pad_of(state.contexts.back()).resize(kPad - excess);
      } else {
        // Less room left than a context takes with no padding at all: this one goes in empty,
        // and the one before gives up what it overshoots.
        pad_of(state.contexts.back()).clear();
        // Clearing the last pad removes kPad bytes, so the one before gives up excess - kPad,
        // leaving it 2 * kPad - excess long.
        pad_of(state.contexts[state.contexts.size() - 2]).resize(2 * kPad - excess);
      }
      break;
    }
    size += added;
  }
  return state;
}

FileStamp stamp(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return {st.st_ino, st.st_mtim};
}

FileStamp stamp_before_operation(const std::filesystem::path& p) {
  // The access time is left as it is. The mtime is set to a fixed 1,000,000,000 seconds.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  return stamp(p);
}

}  // namespace dorv::edge::journal::testing
