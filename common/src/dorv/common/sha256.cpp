/*
 * Wraps an OpenSSL digest context behind StreamingDigest. The constructor picks SHA-1 or SHA-256
 * and initialises the context, update feeds bytes in any number of pieces, and hex_digest
 * finalises and turns the result into lower-case hex through hex_encode. The context sits in a
 * State owned by unique_ptr, so a move hands it over and destruction frees it once.
 */
#include "dorv/common/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace dorv {

// Keeps the OpenSSL type out of the header; its destructor also frees the context when the
// constructor throws after allocating it.
struct StreamingDigest::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

StreamingDigest::StreamingDigest(Algorithm algorithm) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  const EVP_MD* md = algorithm == Algorithm::Sha1 ? EVP_sha1() : EVP_sha256();
  // Without a context nothing can be hashed at all; that is memory exhaustion, not an error
  // a caller could handle.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, md, nullptr) != 1) {
    throw std::bad_alloc();
  }
}

StreamingDigest::~StreamingDigest() = default;
// After a move the source's state_ is null, so the source may only be destroyed or assigned to.
StreamingDigest::StreamingDigest(StreamingDigest&&) noexcept = default;
StreamingDigest& StreamingDigest::operator=(StreamingDigest&&) noexcept = default;

void StreamingDigest::update(std::string_view bytes) {
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string StreamingDigest::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Sets size to 20 for SHA-1 or 32 for SHA-256; EVP_MAX_MD_SIZE bounds both.
  EVP_DigestFinal_ex(state_->ctx, digest, &size);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The high nibble comes first, so the byte 0xa7 becomes "a7".
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

}  // namespace dorv
