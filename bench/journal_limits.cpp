/*
 * Builds deterministic synthetic agent-journal data for benchmarks: fixed-width hex identifiers,
 * pseudo-random text with escapes and multibyte UTF-8, structured dossiers and a full State.
 * journal_at_its_limits calls bench_dossier for each context, which calls prose for each message.
 * prose and hex_digits supply every entry's text and identifiers, so the same created_ms gives the
 * same State.
 */
#include "journal_limits.hpp"

#include <fmt/format.h>

namespace dorv::bench {

using namespace dorv::edge::journal;

std::string hex_digits(std::uint64_t n, std::size_t digits) {
  // fmt treats the width as a minimum, so a longer number keeps all its digits and substr keeps
  // only the last ones: n = 0x1234 with digits 2 gives "1234", then "34".
  std::string text = fmt::format("{:0{}x}", n, digits);
  return text.substr(text.size() - digits);
}

std::string prose(std::size_t bytes, std::uint64_t seed) {
  static const char* words[] = {"the", "build", "fails", "in", "module", "über", "naïve", "\"quoted\"", "path/to/file.cpp",
                                "line\n", "tab\t", "✓", "retry", "config", "{json}", "→"};
  std::string out;
  while (out.size() < bytes) {
    // This is a 64-bit linear congruential step, and the word is picked from its high bits, so the
    // same seed always gives the same text.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out += words[(seed >> 33) % 16];
    out += ' ';
  }
  // Cutting to `bytes` can split a multibyte character, so trailing continuation bytes and then a
  // lead byte are dropped; the result stays valid UTF-8 but can be up to three bytes short.
  out.resize(bytes);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

Json bench_dossier(std::uint64_t n, std::size_t messages) {
  Json roots = Json::array();
  for (int i = 0; i < 4; ++i)
    roots.push_back({{"path", fmt::format("/home/user/projects/p{}/{}", n, i)}, {"device", 2049}, {"inode", 1000 + i}});
  Json history = Json::array();
  // Roles alternate, starting with user. The seed n*1000+i gives each message distinct text while
  // there are fewer than 1000 messages.
  for (std::size_t i = 0; i < messages; ++i)
    history.push_back({{"role", i % 2 ? "assistant" : "user"}, {"text", prose(120, n * 1000 + i)}, {"at_ms", 1700000000000 + i}});
  return Json{{"id", fmt::format("dossier-{}", n)}, {"roots", roots}, {"settings", {{"mode", "code"}, {"model", "opus"}}},
              {"briefing", prose(400, n)}, {"history", history}};
}

State journal_at_its_limits(std::uint64_t created_ms) {
  State s;
  s.admission_floor_ms = created_ms;
  for (std::uint64_t i = 0; i < 1024; ++i) {
    Entry e;
    e.agent = "claude";
    // Here i % 1024 equals i, so every entry has its own conversation, one per context built
    // below.
    e.conversation = fmt::format("conversation-{}", i % 1024);
    e.turn = fmt::format("turn-{}", i);
    e.result_id = hex_digits(i + 1, 32);
    e.generation = 1;
    e.last_sequence = 40;
    e.payload_hash = hex_digits(i * 7919, 64);
    e.issued_at_ms = created_ms + i;
    e.created = created_ms + i;
    e.started = e.created + 10;
    e.tools.observed = true;
    if (i < 768) {  // acknowledged: identity only
      e.ended = e.created + 100;
      e.released = "acknowledged";
    } else {
      // For example, entry 768 is finished with a terminal answer, and entry 769 has no ended time
      // and stays running.
      e.prompt = prose(40'000, i);
      if (i % 2 == 0) {  // 128 finished, 128 left running
        e.ended = e.created + 100;
        e.terminal = Json{{"text", prose(40'000, i + 7)}, {"text_truncated", false}, {"stop_reason", "end_turn"}};
      }
      for (int c = 0; c < 8; ++c)
        e.tools.calls[fmt::format("call-{:02}", c)] = {{"title", "Edit"}, {"status", "completed"}, {"path", "src/a.cpp"}};
    }
    s.entries.push_back(std::move(e));
  }
  for (std::uint64_t i = 0; i < 1024; ++i) {
    Context c;
    c.agent = "claude";
    c.conversation = fmt::format("conversation-{}", i);
    c.binding = hex_digits(i * 31, 64);
    c.dossier = bench_dossier(i, 130);
    c.touched_ms = created_ms + i;
    s.contexts.push_back(std::move(c));
  }
  return s;
}

}  // namespace dorv::bench
