// Verification of minisign signatures (Ed25519; the prehashed form signs the BLAKE2b-512
// digest of the file, the legacy form the file itself), as the updater needs them.
//
// A signature is accepted only when the key id matches the public key, the file signature
// verifies, and the global signature over the file signature and the trusted comment
// verifies, so the trusted comment cannot be altered either.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/result.hpp"

namespace dorv::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED": BLAKE2b-512 of the file is signed; "Ed": the file itself
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// Accepts the Base64 text of a public key file (as configured), the file's text, or its key
// line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// Accepts the Base64 text of a signature file (as update manifests carry it) or the file's
// text.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Verifies `data` (the whole file) against `signature` made with `key`.
Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data);
// The same for a file on disk (read in pieces when the signature is prehashed).
Status minisign_verify_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                            const std::filesystem::path& file);

}  // namespace dorv::shell
