// SHA-256 over data that arrives in pieces (a download, a file read in chunks), and the
// lower-case hexadecimal form in which the program writes digests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace dorv {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything fed so far as 64 lower-case hexadecimal characters. Ends the
  // computation: feed nothing after it.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// `bytes` as lower-case hexadecimal, two characters per byte.
std::string hex_encode(std::string_view bytes);

}  // namespace dorv
