// The SHA-256 and size a host states for a file it stores, read before any byte of the file
// is fetched, for downloads whose digest this build does not pin.
//
// - The model hub answers HEAD on a download address with the stored large file's digest and
//   size in "X-Linked-Etag" and "X-Linked-Size" (usually on a redirect to its storage). The
//   request follows no redirect: the statement must come from the hub itself.
// - A small file the hub keeps in plain git (a model's "tokens.txt") has no such headers: the
//   hub answers HEAD with 200 and names the file by its git blob id in "ETag" (40 hex digits,
//   the SHA-1 of "blob {size}\0" followed by the bytes). That id is the digest the download is
//   checked against, computed over the catalog's size, so a file of another size cannot match.
// - The release host lists a release's assets in its API ("/repos/{owner}/{repo}/releases/
//   tags/{tag}"), each with its "size" and its "digest" as "sha256:" and 64 hex digits. The
//   list is asked once per release and call (a model archive and the voice-activity model share
//   one), and a redirected answer is refused.
//
// The answer is taken as the host's word only when it is complete and well formed: one digest
// of 64 hex digits with one size in decimal digits equal to the catalog's, or one git blob id
// of 40 hex digits on an answer that is not a redirect. Anything else refuses
// the download with a text that names the file and says what was wrong; what the host sent is
// not quoted back (it may be anything). Metadata is small: headers are bounded by the HTTP
// client, an asset list by kMaxAssetListBytes, and no request waits longer than
// kMetadataTimeLimit in all.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/models/catalog.hpp"
#include "dorv/edge/models/download.hpp"

namespace dorv::edge {

inline constexpr std::size_t kMaxAssetListBytes = 32 * 1024 * 1024;
inline constexpr std::chrono::seconds kMetadataTimeLimit{60};

// What a stated digest is computed over.
enum class DigestKind : std::uint8_t {
  Sha256,   // the file's bytes
  GitBlob,  // SHA-1 of "blob {size}\0" and the bytes
};

// A digest the host stated, with the source line its marker records ("stated-by {address}").
struct StatedDigest {
  std::string digest;  // lower-case hex: 64 digits for SHA-256, 40 for a git blob id
  std::string source;
  DigestKind kind = DigestKind::Sha256;
};

// Asks hosts for stated digests during one download call.
class StatedDigests {
 public:
  explicit StatedDigests(const DownloadSettings& settings) : settings_(settings) {}

  // The digest `source` states for the file `name` of `catalog_size` bytes. Errors, each
  // starting with "{name}: ": "the host states no SHA-256 digest", "the host states {n}
  // bytes, the catalog {m}", "the host states a malformed SHA-256 digest", "the host states
  // no size", "the host states a malformed size", "the host redirects its metadata request
  // (HTTP {status})", "the host answers its metadata request with HTTP {status}", "the
  // host's metadata request failed: {why}", "the host's metadata is unreadable: {why}", and
  // "no pinned SHA-256 digest in this build" for a source of kind None.
  Result<StatedDigest> ask(std::string_view name, const StatedDigestSource& source, std::uint64_t catalog_size);

 private:
  Result<StatedDigest> ask_hub(std::string_view name, const std::string& url, std::uint64_t catalog_size);
  Result<StatedDigest> ask_release(std::string_view name, const StatedDigestSource& source,
                                   std::uint64_t catalog_size);

  const DownloadSettings& settings_;
  std::map<std::string, Json> asset_lists_;  // by API address, for this call only
};

}  // namespace dorv::edge
