// Streaming chat from a warm llama-server: this program's `llama_stream_chat` beside
// `curl -N` posting the same body with the same key to the same server, interleaved.
// Time to first token (from the start of the request to the first content piece) and
// tokens/s (content pieces after the first, over the time from the first to the last).
// Usage: bench_llama_stream <llama-server> <model.gguf> [runs=20] [max_tokens=512]
// Prints the medians and the ratios (goal: first token <= 1.05x curl, tokens/s >= 0.98x); curl's
// first token also from the start of its request (its own time_total), without the process
// start that an in-process client does not pay.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/edge/llama/chat.hpp"
#include "dorv/edge/llama/locate.hpp"
#include "dorv/edge/llama/runtime.hpp"

namespace edge = dorv::edge;
using Clock = std::chrono::steady_clock;

namespace {

struct Sample {
  double first_ms = 0;
  double first_from_request_ms = 0;  // curl: from the start of its request, not of its process
  double tokens_per_s = 0;
  int pieces = 0;
};

Sample sample_from(Clock::time_point start, Clock::time_point first, Clock::time_point last, int pieces) {
  Sample sample;
  sample.pieces = pieces;
  sample.first_ms = std::chrono::duration<double, std::milli>(first - start).count();
  double span = std::chrono::duration<double>(last - first).count();
  sample.tokens_per_s = pieces > 1 && span > 0 ? (pieces - 1) / span : 0;
  return sample;
}

Sample run_ours(const edge::ChatRequest& request) {
  auto start = Clock::now();
  Clock::time_point first{}, last{};
  int pieces = 0;
  auto result = edge::llama_stream_chat(request, [&](const edge::StreamEvent& event) {
    if (!std::holds_alternative<edge::stream_event::Token>(event)) return;
    last = Clock::now();
    if (pieces++ == 0) first = last;
  });
  if (!result) fmt::print(stderr, "stream failed: {}\n", result.error().message);
  return sample_from(start, first, last, pieces);
}

// curl -N with the key in a header file (not on its command line), reading its output as it
// arrives and counting the lines that carry content.
Sample run_curl(const std::string& url, const std::string& header_file, const std::string& body_file) {
  dorv::ChildCommand command;
  command.program = "curl";
  command.args = {"-sS", "-N", "--no-buffer", "-w", "\n%{time_total}\n", "-H", "@" + header_file, "-H", "Content-Type: application/json",
                  "--data-binary", "@" + body_file, url};
  command.stdout_mode = dorv::Stdio::Pipe;
  command.stderr_mode = dorv::Stdio::Inherit;
  auto start = Clock::now();
  auto child = dorv::spawn_child(command);
  if (!child) {
    fmt::print(stderr, "curl: {}\n", child.error());
    return {};
  }
  Clock::time_point first{}, last{}, last_line_at{};
  int pieces = 0;
  std::string pending, last_line;
  char buffer[8192];
  int fd = child->stdout_pipe().get();
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (!line.empty()) {
        last_line = line;
        last_line_at = Clock::now();
      }
      if (line.starts_with("data: ") && line.find("\"content\":\"") != std::string::npos) {
        last = Clock::now();
        if (pieces++ == 0) first = last;
      }
    }
  }
  child->wait();
  Sample sample = sample_from(start, first, last, pieces);
  // The last line is curl's own time from the start of its request to its end, written as the
  // transfer ends: counted back from when that line arrived (not from the pipe's end, which
  // waits for curl's exit), the process start before it is not part of the client's reading.
  double total_s = std::atof(last_line.c_str());
  auto request_start = last_line_at - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(total_s));
  sample.first_from_request_ms = std::chrono::duration<double, std::milli>(first - request_start).count();
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  auto mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: {} <llama-server> <model.gguf> [runs] [max_tokens]\n", argv[0]);
    return 2;
  }
  setenv(edge::kLlamaServerEnv, argv[1], 1);
  setenv("LLAMA_ARG_THREADS", "2", 0);
  const int runs = argc > 3 ? std::atoi(argv[3]) : 20;
  const unsigned max_tokens = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 512;

  edge::ChatRequest request;
  request.model_path = argv[2];
  request.opts = edge::ServerOpts{4096, "auto", "f16"};
  request.messages = {dorv::Json{{"role", "user"}, {"content", "Write a long story about a lighthouse."}}};
  request.max_tokens = max_tokens;

  // Warm the server (and the page cache) once.
  run_ours(request);
  auto server = edge::cached_llama_server();
  if (!server) return 1;
  char folder[] = "/tmp/dorv-llama-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string header_file = std::string(folder) + "/header";
  const std::string body_file = std::string(folder) + "/body.json";
  {
    int fd = ::open(header_file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    std::string header = "Authorization: Bearer " + server->api_key() + "\n";
    if (fd < 0 || ::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) return 1;
    ::close(fd);
    std::ofstream(body_file) << dorv::to_compact(edge::chat_request_body(request));
  }
  const std::string url = server->base_url() + "/v1/chat/completions";
  run_curl(url, header_file, body_file);

  std::vector<double> curl_request_first, ours_first, ours_rate, curl_first, curl_rate, ours_pieces, curl_pieces;
  for (int i = 0; i < runs; ++i) {
    Sample a = run_ours(request);
    Sample b = run_curl(url, header_file, body_file);
    ours_first.push_back(a.first_ms);
    ours_rate.push_back(a.tokens_per_s);
    ours_pieces.push_back(a.pieces);
    curl_first.push_back(b.first_ms);
    curl_request_first.push_back(b.first_from_request_ms);
    curl_rate.push_back(b.tokens_per_s);
    curl_pieces.push_back(b.pieces);
  }
  std::remove(header_file.c_str());
  std::remove(body_file.c_str());
  rmdir(folder);
  server.reset();
  edge::stop_llama_servers_for_exit();

  double of = median(ours_first), cf = median(curl_first), orate = median(ours_rate), crate = median(curl_rate);
  fmt::print("llama stream, median of {} runs of {} tokens (pieces: ours {}, curl {}):\n", runs, max_tokens,
             median(ours_pieces), median(curl_pieces));
  fmt::print("  first token: llama_stream_chat {:.2f} ms, curl -N {:.2f} ms, ratio {:.3f} (goal <= 1.05)\n", of, cf,
             cf > 0 ? of / cf : 0);
  double crf = median(curl_request_first);
  fmt::print("  first token, curl -N from its request start (without its process start): {:.2f} ms, ratio {:.3f}\n",
             crf, crf > 0 ? of / crf : 0);
  fmt::print("  tokens/s:    llama_stream_chat {:.1f}, curl -N {:.1f}, ratio {:.3f} (goal >= 0.98)\n", orate, crate,
             crate > 0 ? orate / crate : 0);
  return 0;
}
