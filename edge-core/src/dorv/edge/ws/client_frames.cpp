#include "dorv/edge/ws/client_frames.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

namespace dorv::edge::ws {

namespace {

// A disconnect only tells the link to stop: its loop thread may still be writing a frame (and
// drawing its mask key) while the process exits. OpenSSL's own exit handler would free the
// random generator under that thread, so it is switched off before any other OpenSSL use and
// the library's memory is left to the operating system.
[[maybe_unused]] const bool kOpenSslOutlivesExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

constexpr std::uint8_t kFinText = 0x81;
constexpr std::uint8_t kMaskBit = 0x80;

// dst[i] = src[i] ^ key[i % 4], eight bytes at a time.
void mask_copy(char* dst, const char* src, std::size_t n, MaskKey key) {
  std::uint8_t key8[8];
  for (int i = 0; i < 8; ++i) key8[i] = key[static_cast<std::size_t>(i) % 4];
  std::uint64_t key64;
  std::memcpy(&key64, key8, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, src + i, 8);
    word ^= key64;
    std::memcpy(dst + i, &word, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(static_cast<std::uint8_t>(src[i]) ^ key[i % 4]);
}

}  // namespace

void append_client_text_frame(std::string& wire, std::string_view payload, MaskKey key) {
  std::uint8_t header[14];
  std::size_t header_size = 0;
  header[header_size++] = kFinText;
  const std::uint64_t n = payload.size();
  if (n < 126) {
    header[header_size++] = static_cast<std::uint8_t>(kMaskBit | n);
  } else if (n <= 0xffff) {
    header[header_size++] = kMaskBit | 126;
    header[header_size++] = static_cast<std::uint8_t>(n >> 8);
    header[header_size++] = static_cast<std::uint8_t>(n);
  } else {
    header[header_size++] = kMaskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) header[header_size++] = static_cast<std::uint8_t>(n >> shift);
  }
  for (std::uint8_t b : key) header[header_size++] = b;

  const std::size_t start = wire.size();
  wire.resize(start + header_size + payload.size());
  std::memcpy(wire.data() + start, header, header_size);
  mask_copy(wire.data() + start + header_size, payload.data(), payload.size(), key);
}

bool MaskKeyPool::take(std::span<MaskKey> keys) {
  for (MaskKey& key : keys) {
    if (used_ == bytes_.size()) {
      if (RAND_bytes(bytes_.data(), static_cast<int>(bytes_.size())) != 1) return false;
      used_ = 0;
    }
    std::memcpy(key.data(), bytes_.data() + used_, key.size());
    used_ += key.size();
  }
  return true;
}

}  // namespace dorv::edge::ws
