// SHA-256 (and, to check git object ids, SHA-1) over data that arrives in pieces (a download,
// a file read in chunks), and the lower-case hexadecimal form in which the program writes
// digests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace dorv {

// A digest of data fed in pieces; Sha256 and Sha1 below name the algorithm.
class StreamingDigest {
 public:
  ~StreamingDigest();
  StreamingDigest(StreamingDigest&&) noexcept;
  StreamingDigest& operator=(StreamingDigest&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything fed so far in lower-case hexadecimal. Ends the computation: feed
  // nothing after it.
  std::string hex_digest();

 protected:
  enum class Algorithm { Sha256, Sha1 };
  explicit StreamingDigest(Algorithm algorithm);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// 64 hexadecimal characters.
class Sha256 : public StreamingDigest {
 public:
  Sha256() : StreamingDigest(Algorithm::Sha256) {}
};

// 40 hexadecimal characters. Only for checking content that a host names by its SHA-1 (a git
// object id); never the protection of anything this program decides itself.
class Sha1 : public StreamingDigest {
 public:
  Sha1() : StreamingDigest(Algorithm::Sha1) {}
};

// `bytes` as lower-case hexadecimal, two characters per byte.
std::string hex_encode(std::string_view bytes);

}  // namespace dorv
