/*
 * Parses minisign public keys and signatures from text and checks data against them with OpenSSL's
 * Ed25519 and BLAKE2b-512. Both parsers first run input through file_text, so a file given as is
 * and one given as Base64 of the whole file are treated alike; then they split lines and decode
 * fixed-size Base64 fields. Both verifiers start with check_key_and_global, which compares key ids
 * and checks the global signature over the signature bytes and trusted comment. Only then do they
 * check the file signature, over the data itself or over its BLAKE2b-512 digest.
 */
#include "dorv/shell/extensions/minisign.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "dorv/common/base64.hpp"
#include "dorv/common/read_chunks.hpp"

namespace dorv::shell {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Only CR, spaces and tabs are stripped, CR only at the end, and newlines are kept; file_text
// strips those itself.
std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// Splits on LF and drops one CR before it. A final newline adds no empty line, so "a\nb\n" gives
// two lines and "a\n\nb" gives three. The views point into `text`, so callers keep the decoded
// file in a local string while using them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The program's one Base64 decoder, as text; nothing for text that is not canonical Base64.
std::optional<std::string> base64_text(std::string_view text) {
  auto bytes = dorv::base64_decode(text);
  // An empty decode also counts as a failure.
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The text of a minisign file, whether given as is or as the Base64 of the whole file.
std::string file_text(std::string_view text) {
  auto trimmed = trim_line(text);
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
  // Only a single line that lacks the untrusted-comment marker is tried as Base64, and the decode
  // is used only if it starts with that marker. Anything else is returned unchanged and untrimmed.
  if (!trimmed.starts_with(kUntrusted) && trimmed.find('\n') == std::string_view::npos) {
    if (auto decoded = base64_text(trimmed); decoded && decoded->starts_with(kUntrusted)) return *decoded;
  }
  return std::string(text);
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Builds a key from the 32 raw bytes and verifies a 64-byte signature in one-shot mode with no
// digest, as OpenSSL requires for Ed25519. Any OpenSSL failure reads as a mismatch.
bool ed25519_verify(const MinisignPublicKey& key, const std::uint8_t* signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// ok_ turns false at the first failing OpenSSL step; later updates are then skipped and finish
// answers nothing. finish also insists on a 64-byte digest.
class Blake2b512 {
 public:
  Blake2b512() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr) == 1;
  }
  void update(const void* data, std::size_t size) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1;
  }
  std::optional<std::string> finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1 || size != 64) return std::nullopt;
    return std::string(reinterpret_cast<char*>(digest), size);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
  bool ok_ = false;
};

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number in hexadecimal.
  std::string out;
  // Prints from index 7 down to 0, so id bytes 01 02 … 08 print as 0807060504030201.
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[static_cast<std::size_t>(i)]);
  return out;
}

Status check_key_and_global(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (signature.key_id != key.key_id) {
    return Err(fmt::format("the signature was made with key {}, not with the configured key {}",
                           key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  // The global message is the 64 signature bytes followed by the trusted comment without its
  // prefix. Checking it first binds the comment to this very signature.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (!ed25519_verify(key, signature.global_signature.data(), global)) {
    return Err("the signature's trusted comment does not match its global signature");
  }
  return {};
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::string whole = file_text(text);
  std::string_view key_line;
  // The key is the first non-blank line that is not an untrusted comment, so both a bare key line
  // and a full two-line file work.
  for (auto line : split_lines(whole)) {
    line = trim_line(line);
    if (line.empty() || line.starts_with(kUntrusted)) continue;
    key_line = line;
    break;
  }
  auto raw = base64_text(key_line);
  // 42 = 2 algorithm bytes + 8 key-id bytes + 32 key bytes; any other length is not a key.
  if (!raw || raw->size() != 42) return Err("not a minisign public key");
  if (raw->substr(0, 2) != "Ed") return Err("unsupported public key algorithm (expected Ed25519)");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  std::string whole = file_text(text);
  auto lines = split_lines(whole);
  // untrusted comment, signature, trusted comment, global signature (then at most blanks).
  while (!lines.empty() && trim_line(lines.back()).empty()) lines.pop_back();
  // Exactly four lines must remain after trailing blanks are dropped, and the trusted prefix
  // includes its space.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return Err("not a minisign signature");
  }
  auto raw = base64_text(trim_line(lines[1]));
  // 74 = 2 algorithm bytes + 8 key-id bytes + 64 signature bytes.
  if (!raw || raw->size() != 74) return Err("not a minisign signature (bad signature line)");
  MinisignSignature sig;
  auto algorithm = raw->substr(0, 2);
  // Uppercase "ED" marks the prehashed form and "Ed" the legacy one.
  if (algorithm == "ED") {
    sig.prehashed = true;
  } else if (algorithm == "Ed") {
    sig.prehashed = false;
  } else {
    return Err("unsupported signature algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_text(trim_line(lines[3]));
  // The global line holds only the 64 signature bytes, with no algorithm or key id.
  if (!global || global->size() != 64) return Err("not a minisign signature (bad global signature)");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

// The data is already in memory, so the legacy form verifies it directly and the prehashed form
// hashes it in a single update.
Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data) {
  DORV_TRY(check_key_and_global(key, signature));
  std::string message;
  if (signature.prehashed) {
    Blake2b512 hash;
    hash.update(data.data(), data.size());
    auto digest = hash.finish();
    if (!digest) return Err("BLAKE2b-512 is not available");
    message = std::move(*digest);
  } else {
    message = std::string(data);
  }
  if (!ed25519_verify(key, signature.signature.data(), message)) return Err("the signature does not match the file");
  return {};
}

Status minisign_verify_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                            const std::filesystem::path& file) {
  DORV_TRY(check_key_and_global(key, signature));
  // The legacy form collects the whole file in `whole`, so memory grows with the file size; the
  // prehashed form only feeds each chunk to the hash.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(fmt::format("read {}: {}", file.string(), std::strerror(errno)));
  Blake2b512 hash;
  std::string whole;
  Status read = read_chunks(fd, file, [&](std::string_view chunk) {
    if (signature.prehashed) {
      hash.update(chunk.data(), chunk.size());
    } else {
      whole.append(chunk);
    }
  });
  ::close(fd);
  // The descriptor has already been closed here, so a failed read still releases it.
  if (!read) return read;
  std::string message;
  if (signature.prehashed) {
    auto digest = hash.finish();
    if (!digest) return Err("BLAKE2b-512 is not available");
    message = std::move(*digest);
  } else {
    message = std::move(whole);
  }
  if (!ed25519_verify(key, signature.signature.data(), message)) return Err("the signature does not match the file");
  return {};
}

}  // namespace dorv::shell
