// Inbound frame parsing: time per MB of the shapes that cost the parser most, beside a flat
// frame of the same size (a handful of members, the bulk in one string, as a large tool result
// arrives). Every shape goes through the router's parser (`parse_untrusted_json`, depth limit
// of the router). The library's own parse of a wide object is timed at a small size only: its
// member insert is quadratic.
// Usage: bench_frame_parse [MB per frame, default 8]; prints one line per shape.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "dorv/common/json_untrusted.hpp"
#include "dorv/edge/ws/router.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Repeats `piece(i)` separated by commas until the text reaches `bytes`.
template <class Piece>
std::string repeat_to(std::size_t bytes, const std::string& open, const std::string& close, Piece piece) {
  std::string out = open;
  for (std::size_t i = 0; out.size() + close.size() < bytes; ++i) {
    if (i) out += ',';
    out += piece(i);
  }
  return out + close;
}

// Best of five runs, in milliseconds (the machine is shared).
double parse_ms(const std::string& text) {
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    auto start = Clock::now();
    auto value = dorv::parse_untrusted_json(text, dorv::edge::ws::kMaxFrameDepth);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!value) {
      fmt::print("bench_frame_parse: a shape did not parse\n");
      std::exit(1);
    }
    best = std::min(best, ms);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
  const std::size_t bytes = mb * 1000 * 1000;
  const std::string flat_head = R"({"type":"mcp","payload":{"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")";
  const std::string flat_tail = R"("}]}}})";
  const std::string flat = flat_head + std::string(bytes - flat_head.size() - flat_tail.size(), 'x') + flat_tail;

  struct Shape {
    const char* name;
    std::string text;
  };
  std::vector<Shape> shapes = {
      {"wide object, short keys", repeat_to(bytes, R"({"type":"wide",)", "}",
                                            [](std::size_t i) { return fmt::format(R"("k{}":{})", i, i % 10); })},
      {"wide object, one key repeated", repeat_to(bytes, "{", "}", [](std::size_t i) { return fmt::format(R"("k":{})", i % 10); })},
      {"wide object, nested one level", repeat_to(bytes, R"({"type":"x","o":{)", "}}",
                                                  [](std::size_t i) { return fmt::format(R"("k{}":[])", i); })},
      {"long array of digits", repeat_to(bytes, "[", "]", [](std::size_t i) { return std::to_string(i % 10); })},
      {"array of small objects", repeat_to(bytes, "[", "]", [](std::size_t i) { return fmt::format(R"({{"a":{}}})", i % 10); })},
      {"array of empty arrays", repeat_to(bytes, "[", "]", [](std::size_t) { return std::string("[]"); })},
      {"nesting at the limit, repeated", repeat_to(bytes, "[", "]", [](std::size_t) {
         return std::string(dorv::edge::ws::kMaxFrameDepth - 1, '[') + std::string(dorv::edge::ws::kMaxFrameDepth - 1, ']');
       })},
  };

  const double flat_ms = parse_ms(flat);
  const double flat_per_mb = flat_ms / (static_cast<double>(flat.size()) / 1e6);
  fmt::print("frame parse, {} MB frames (best of 5)\n", mb);
  fmt::print("  {:<34} {:>9.2f} ms/MB\n", "flat frame (one long string)", flat_per_mb);
  for (const auto& shape : shapes) {
    double per_mb = parse_ms(shape.text) / (static_cast<double>(shape.text.size()) / 1e6);
    fmt::print("  {:<34} {:>9.2f} ms/MB  {:>5.2f}x flat\n", shape.name, per_mb, per_mb / flat_per_mb);
  }

  // The library's parse, for scale: 40,000 members.
  std::string small = repeat_to(40'000 * 9, "{", "}", [](std::size_t i) { return fmt::format(R"("k{}":{})", i, i % 10); });
  auto start = Clock::now();
  auto library = dorv::Json::parse(small);
  double library_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  double ours_ms = parse_ms(small);
  fmt::print("  {} members: library parse {:.1f} ms, ours {:.1f} ms\n", library.size(), library_ms, ours_ms);
  return 0;
}
