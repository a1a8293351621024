// A lean stand-in for the service's link endpoint, for the round trip: the same protocol as
// bench/link_bench_server.mjs (the "dorv-token" subprotocol, frames counted until
// {"action":"bench_done"}, {"action":"ping"} answered, {"action":"bench_rtt","count":n} timed
// here as n MCP "ping" requests sent one at a time), but written so that its own share of a
// trip is as small and as steady as it can be: one thread, plain sockets, and while a trip is
// in flight it polls the socket instead of sleeping.
//
// Why a second stand-in: the service is a remote host, and what it costs to wake up and answer
// on this machine is not the client's. Node's server adds tens of microseconds of its own to
// every trip (its event loop's wake-up on a halted virtual CPU, its frame parsing, a promise),
// the same for both clients, which pulls any ratio between two clients toward 1. Against this
// one a trip is mostly the client's wake-up and work, which is what the comparison is about.
//
// One connection at a time (bench/run.sh runs the clients one after the other). Prints
// {"port":P} when listening.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/base64.hpp"
#include "dorv/common/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// A client connection: a receive buffer and the frames read from it.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The upgrade request, answered with the subprotocol the clients offer ("dorv-token, {token}").
  bool handshake() {
    std::size_t end = std::string_view::npos;
    while ((end = std::string_view(buffer_.data(), buffer_.size()).find("\r\n\r\n")) == std::string_view::npos) {
      if (!fill(false)) return false;
    }
    const std::string request(buffer_.data(), end + 4);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end + 4));
    const auto key = header(request, "sec-websocket-key");
    const auto protocols = header(request, "sec-websocket-protocol");
    if (!key || !protocols || protocols->find("dorv-token") == std::string::npos) {
      write_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      return false;
    }
    write_all("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " + accept_key(*key) + "\r\nSec-WebSocket-Protocol: dorv-token\r\n\r\n");
    return true;
  }

  // The next whole message (continuations joined; pings answered, pongs skipped), or nullopt
  // when the client closed. `poll` reads without sleeping until one arrives.
  std::optional<std::string> next_message(bool poll) {
    std::string message;
    for (;;) {
      auto frame = next_frame(poll);
      if (!frame) return std::nullopt;
      auto& [fin, opcode, payload] = *frame;
      if (opcode == kClose) {
        send(kClose, payload.substr(0, 2));
        return std::nullopt;
      }
      if (opcode == kPing) {
        send(kPong, payload);
        continue;
      }
      if (opcode == kPong) continue;
      message += payload;
      if (fin) return message;
    }
  }

  void send(std::uint8_t opcode, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 10);
    out.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      out.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xffff) {
      out.push_back(126);
      for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(payload.size() >> shift));
    } else {
      out.push_back(127);
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(payload.size() >> shift));
    }
    out.append(payload);
    write_all(out);
  }
  void send_text(std::string_view payload) { send(kText, payload); }

 private:
  struct Frame {
    bool fin;
    std::uint8_t opcode;
    std::string payload;
  };

  static std::optional<std::string> header(const std::string& request, std::string_view name) {
    std::size_t at = request.find("\r\n");
    while (at != std::string::npos && at + 2 < request.size()) {
      const std::size_t line_end = request.find("\r\n", at + 2);
      const std::string line = request.substr(at + 2, line_end - at - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos && colon == name.size() &&
          std::equal(name.begin(), name.end(), line.begin(),
                     [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
        std::size_t value = line.find_first_not_of(' ', colon + 1);
        return value == std::string::npos ? std::string() : line.substr(value);
      }
      at = line_end;
    }
    return std::nullopt;
  }

  static std::string accept_key(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    return dorv::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
  }

  // Reads what the socket has into the buffer; false when the peer closed or failed.
  bool fill(bool poll) {
    char chunk[256 * 1024];
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, poll ? MSG_DONTWAIT : 0);
      if (got > 0) {
        buffer_.insert(buffer_.end(), chunk, chunk + got);
        return true;
      }
      if (got == 0) return false;
      if (errno == EINTR || (poll && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      return false;
    }
  }

  std::optional<Frame> next_frame(bool poll) {
    for (;;) {
      if (auto frame = take_frame()) return frame;
      if (!fill(poll)) return std::nullopt;
    }
  }

  // A whole frame from the front of the buffer, unmasked; nullopt while it is incomplete.
  std::optional<Frame> take_frame() {
    const std::size_t have = buffer_.size() - read_;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer_.data() + read_);
    if (have < 2) return std::nullopt;
    std::size_t header = 2;
    std::uint64_t length = bytes[1] & 0x7f;
    if (length == 126 || length == 127) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (have < header + extra) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | bytes[header + i];
      header += extra;
    }
    const bool masked = (bytes[1] & 0x80) != 0;
    const std::size_t mask_at = header;
    if (masked) header += 4;
    if (have < header + length) return std::nullopt;
    Frame frame{(bytes[0] & 0x80) != 0, static_cast<std::uint8_t>(bytes[0] & 0x0f),
                std::string(reinterpret_cast<const char*>(bytes + header), length)};
    if (masked) {
      for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= static_cast<char>(bytes[mask_at + i % 4]);
    }
    read_ += header + length;
    if (read_ == buffer_.size()) {
      buffer_.clear();
      read_ = 0;
    } else if (read_ > (1u << 20)) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(read_));
      read_ = 0;
    }
    return frame;
  }

  void write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return;  // the client is gone; the read side will see it
      }
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t read_ = 0;
};

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// n MCP pings one at a time, each timed from just before its send to the answer's arrival;
// false when the client went away.
bool round_trips(Connection& connection, std::int64_t count) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  for (std::int64_t id = 1; id <= count; ++id) {
    const auto start = Clock::now();
    connection.send_text(R"({"type":"mcp","payload":{"jsonrpc":"2.0","id":)" + std::to_string(id) +
                         R"(,"method":"ping"}})");
    for (;;) {
      auto message = connection.next_message(true);
      if (!message) return false;
      const auto end = Clock::now();
      if (!starts_with(*message, R"({"action":"mcp")")) continue;
      auto answer = dorv::parse_json(*message);
      if (answer && (*answer)["payload"]["id"] == id) {
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        break;
      }
    }
  }
  std::sort(samples.begin(), samples.end());
  const double median = samples.empty() ? 0 : samples[samples.size() / 2];
  const double p90 = samples.empty() ? 0 : samples[samples.size() * 9 / 10];
  connection.send_text(dorv::to_compact(dorv::Json{{"type", "bench_rtt"}, {"median_us", median}, {"p90_us", p90}}));
  return true;
}

void serve(Connection& connection) {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  while (auto message = connection.next_message(false)) {
    if (starts_with(*message, R"({"action":"bench_done")")) {
      connection.send_text(dorv::to_compact(dorv::Json{{"type", "bench_count"}, {"frames", frames}, {"bytes", bytes}}));
      frames = 0;
      bytes = 0;
    } else if (starts_with(*message, R"({"action":"bench_rtt")")) {
      auto request = dorv::parse_json(*message);
      if (!request || !(*request)["count"].is_number_integer()) continue;
      if (!round_trips(connection, (*request)["count"].get<std::int64_t>())) return;
    } else if (starts_with(*message, R"({"action":"ping")")) {
      connection.send_text(R"({"type":"pong"})");
    } else {
      frames += 1;
      bytes += message->size();
    }
  }
}

}  // namespace

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("{\"port\":%u}\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      std::perror("accept");
      return 1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Connection connection(fd);
    if (connection.handshake()) serve(connection);
  }
}
