// The link's outbound websocket frames, framed by us on the write path so that every frame
// already queued leaves in as few socket writes as possible (the websocket library writes one
// message per call). The library still does the handshake, the read side, pongs and the
// closing handshake.
//
// A client frame here is always one whole text message: FIN set, opcode text, no extension
// bits, the payload length in the shortest form, and the payload masked with a key of its own
// (four bytes from OpenSSL's generator, fresh for every frame, as a client must).
//
// The keys come from a pool that draws 8 KiB from the generator at a time: a generator call
// per frame was a tenth of a round trip's cost. Each key is still used once and is unknown
// to anyone until its frame leaves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dorv::edge::ws {

using MaskKey = std::array<std::uint8_t, 4>;

// Appends the masked text frame that carries `payload` to `wire`.
void append_client_text_frame(std::string& wire, std::string_view payload, MaskKey key);

// Random mask keys, one connection's supply (not shared between threads).
class MaskKeyPool {
 public:
  // Fills `keys` with keys never handed out before; false when the generator fails (nothing
  // may then be sent: a predictable key is not allowed).
  bool take(std::span<MaskKey> keys);

 private:
  static constexpr std::size_t kPoolBytes = 8192;
  std::array<std::uint8_t, kPoolBytes> bytes_{};
  std::size_t used_ = kPoolBytes;  // starts empty: the first take fills it
};

}  // namespace dorv::edge::ws
