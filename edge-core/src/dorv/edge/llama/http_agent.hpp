// The blocking HTTP client that talks to one llama-server child on the loopback interface.
//
// Every request opens a fresh connection (nothing is kept idle between requests), connects
// within `connect_timeout`, and gives up only after `read_timeout` of silence: a long answer
// that keeps sending is never cut. Call it from the blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace dorv::edge {

// Why a request did not give a usable answer.
struct HttpError {
  enum class Kind {
    Status,     // the server answered with status 400 or more; `text` is its whole body
    Transport,  // no answer at all (refused, time-out, protocol error); `text` is the client's
    Body,       // a successful answer whose body could not be read to the end; as Transport
  };
  Kind kind = Kind::Transport;
  long status = 0;
  std::string text;
};

// The most of one answer kept in memory at once: an error body, or one line of a stream. A
// server (or whatever answers on its port) could otherwise grow either without end.
inline constexpr std::size_t kLlamaReadCap = 16 * 1024 * 1024;

// What a body consumer tells the agent after each piece.
enum class BodyStep { Continue, Stop };

class HttpAgent {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{2000};
    std::chrono::milliseconds read_timeout{120000};
  };

  HttpAgent() = default;
  explicit HttpAgent(Options options) : options_(options) {}
  const Options& options() const { return options_; }

  // GET `url` within `limit` for the whole request; the answer's status code.
  std::expected<long, HttpError> get_status(const std::string& url, std::chrono::milliseconds limit) const;

  // POSTs `body` as application/json with "Authorization: Bearer {bearer}". A successful
  // answer's body goes to `on_body` piece by piece as it arrives; `BodyStep::Stop` ends the
  // request early and still counts as success. An answer of 400 or more is read whole into
  // the error instead.
  std::expected<void, HttpError> post_json(const std::string& url, const std::string& bearer,
                                           const std::string& body,
                                           const std::function<BodyStep(std::string_view)>& on_body) const;

 private:
  Options options_;
};

}  // namespace dorv::edge
