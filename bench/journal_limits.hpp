// For the journal benchmarks: an agent journal at its limits (1,024 entries, 1,024 contexts,
// about 40 MiB as a snapshot) made of text that looks like agent conversations.
#pragma once

#include <cstdint>
#include <string>

#include "dorv/common/json.hpp"
#include "dorv/edge/journal/records.hpp"

namespace dorv::bench {

// The last `digits` hexadecimal digits of `n`, zero-padded.
std::string hex_digits(std::uint64_t n, std::size_t digits);

// `bytes` of words, some punctuation that needs escaping, some non-ASCII (valid UTF-8).
std::string prose(std::size_t bytes, std::uint64_t seed);

// A dossier with structure: roots, settings and a message history of many small members.
Json bench_dossier(std::uint64_t n, std::size_t messages);

// Agent "claude", conversations "conversation-{i}" and turns "turn-{i}" (i = 0..1023, created
// `created_ms` + i): the oldest 768 entries acknowledged, the newest 256 carrying 40 KB prompts,
// half of them finished with 40 KB answers and half still running; one context per
// conversation with a dossier of 130 messages.
edge::journal::State journal_at_its_limits(std::uint64_t created_ms = 1700000000000);

}  // namespace dorv::bench
