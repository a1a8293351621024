// The IPC contract between the shell and the application's invoke handler.
//
// The page calls `fetch("ipc://localhost/<command>", {method: "POST", body})`. The shell
// refuses requests from foreign origins, applies the calling window's access record to its
// own "plugin:…" commands and hands every other call to the invoke handler as an
// `InvokeRequest`. The handler answers through the request's `Responder` exactly once, from
// any thread; the answer reaches the page on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "dorv/common/json.hpp"

namespace dorv::shell {

class AppHandle;

// The body of a call: a JSON value (normally an object of arguments) or raw bytes when the
// page sent a body that is not JSON (`invoke(cmd, Uint8Array)`).
//
// Arguments may carry credentials (a request header, a server's environment value, a keychain
// value), and the payload holds them for as long as the call runs: its strings and bytes are
// zeroed when it is dropped or replaced, so nothing of them stays in freed memory once the
// command has answered. (Object member names are left as they are: they name arguments and
// headers, and the library keeps them constant.)
class Payload : public std::variant<Json, std::vector<std::uint8_t>> {
 public:
  using Base = std::variant<Json, std::vector<std::uint8_t>>;
  using Base::Base;
  Payload() = default;
  Payload(const Payload&) = default;
  Payload(Payload&&) noexcept = default;
  Payload& operator=(const Payload& other);
  Payload& operator=(Payload&& other) noexcept;
  ~Payload();

  // Zeroes what the payload holds and leaves it an empty JSON value.
  void wipe() noexcept;
};

// A binary answer: bytes in memory, or an open file whose rest (`size` bytes from its current
// offset) is streamed to the page as it is read, so a large file is never held whole. The page
// gets it as a Uint8Array.
struct BinaryAnswer {
  std::vector<std::uint8_t> bytes;  // used when fd < 0
  int fd = -1;                      // owned by the answer (closed once sent or dropped)
  std::uint64_t size = 0;

  BinaryAnswer() = default;
  explicit BinaryAnswer(std::vector<std::uint8_t> in_memory) : bytes(std::move(in_memory)) {}
  BinaryAnswer(int file, std::uint64_t file_size) : fd(file), size(file_size) {}
  BinaryAnswer(BinaryAnswer&& other) noexcept;
  BinaryAnswer& operator=(BinaryAnswer&& other) noexcept;
  BinaryAnswer(const BinaryAnswer&) = delete;
  BinaryAnswer& operator=(const BinaryAnswer&) = delete;
  ~BinaryAnswer();

  // Takes the file descriptor out (the caller closes it from then on).
  int release_fd();
};

// Answers one call. Copies share the answer: the first resolve/reject wins, later ones never
// reach the page; each is told to the `Ignored` hook (by default a line at debug level), so that
// a test can count them. Safe from any thread.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string body)>;  // body: JSON text
  using BinarySink = std::function<void(BinaryAnswer answer)>;
  using Ignored = std::function<void()>;
  Responder() = default;
  // Without a binary sink, a binary answer becomes the error "binary answers are not supported".
  // Without an `Ignored` hook, a later answer is logged (`log_ignored_answer`).
  explicit Responder(Sink sink, BinarySink binary = {}, Ignored ignored = {});

  static void log_ignored_answer();

  void resolve(const Json& value) const;
  void resolve_binary(BinaryAnswer answer) const;
  void reject(const std::string& error) const;
  bool answered() const;

 private:
  struct Shared {
    std::atomic<bool> answered{false};
    Sink sink;
    BinarySink binary;
    Ignored ignored;
  };
  // Claims the answer; false (and the hook told) when it was given already.
  bool claim() const;
  std::shared_ptr<Shared> shared_;
};

// A channel the page opened for one call ("__CHANNEL__:<n>"): messages reach the page's
// callback in the order sent. Safe from any thread.
class Channel {
 public:
  Channel() = default;
  Channel(std::shared_ptr<AppHandle> app, std::string webview_label, std::uint64_t id);
  std::uint64_t id() const { return id_; }
  void send(const Json& message) const;

 private:
  std::shared_ptr<AppHandle> app_;
  std::string webview_label_;
  std::uint64_t id_ = 0;
};

struct InvokeRequest {
  std::string command;
  Payload payload;
  std::string webview_label;  // "main", "recorder-bar", …
  std::shared_ptr<AppHandle> app;
  Responder responder;

  // The channel named by a "__CHANNEL__:<n>" argument text of this call.
  Channel channel(std::uint64_t id) const { return Channel(app, webview_label, id); }
};

// Returns false only for a command it does not know; the shell then answers
// "Command {} not found". Called on the main thread.
using InvokeHandler = std::function<bool(InvokeRequest&)>;

inline constexpr const char* kChannelPrefix = "__CHANNEL__:";

}  // namespace dorv::shell
