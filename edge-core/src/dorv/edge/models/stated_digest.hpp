// The SHA-256 and size a host states for a file it stores, read before any byte of the file
// is fetched, for downloads whose digest this build does not pin.
//
// - The model hub answers HEAD on a download address with the stored large file's digest and
//   size in "X-Linked-Etag" and "X-Linked-Size", usually on a redirect to its storage on
//   another host; that redirect is not followed: the statement must come from the hub itself.
// - A small file the hub keeps in plain git (a model's "tokens.txt") has no such headers. The
//   hub redirects HEAD (307) to an address of its own that names the commit
//   ("/api/resolve-cache/models/{owner}/{repo}/{commit}/{file}?…&etag=…"), whose 200 answer
//   names the file by its git blob id in "ETag" (40 hex digits, the SHA-1 of "blob {size}\0"
//   followed by the bytes); for some repositories it answers that 200 at once. That id is the
//   digest the download is checked against, computed over the catalog's size, so a file of
//   another size cannot match, and an "etag=" in a redirect address must name the same id.
//   Redirects are followed by hand, each checked: only to the hub's own host over HTTPS
//   (relative addresses included), never back to an address already asked, at most
//   kMaxMetadataRedirects. The file is then fetched from the address whose answer stated the
//   digest, so the bytes checked are those of the commit the statement named.
// - The release host lists a release's assets in its API ("/repos/{owner}/{repo}/releases/
//   tags/{tag}"), each with its "size" and its "digest" as "sha256:" and 64 hex digits
//   (assets uploaded before the host began stating digests have "digest": null). The list is
//   asked once per release and call (a model archive and the voice-activity model share one),
//   and a redirected answer is refused.
//
// The answer is taken as the host's word only when it is complete and well formed: one digest
// of 64 hex digits with one size in decimal digits equal to the catalog's, or one git blob id
// of 40 hex digits on a 200 answer. Anything else refuses the download with a text that names
// the file and says what was wrong; what the host sent is not quoted back (it may be
// anything). A file whose host states no digest says what makes it verifiable: its SHA-256
// pinned in the deployment table, and a rebuild. Metadata is small: headers are bounded by the
// HTTP client, an asset list by kMaxAssetListBytes, and no statement waits longer than
// kMetadataTimeLimit in all, redirects included.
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
inline constexpr int kMaxMetadataRedirects = 3;
// The refusal of a file whose host states no digest, after "{name}: ".
inline constexpr std::string_view kNoStatedDigest =
    "the host states no SHA-256 digest; pin its SHA-256 in config/model_sources.tsv and rebuild to verify it";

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
  // Where the file's bytes are fetched from: the address whose answer stated the digest, or
  // empty for the catalog's own.
  std::string url;
};

// Asks hosts for stated digests during one download call.
class StatedDigests {
 public:
  explicit StatedDigests(const DownloadSettings& settings) : settings_(settings) {}

  // The digest `source` states for the file `name` of `catalog_size` bytes. Errors, each
  // starting with "{name}: ": kNoStatedDigest, "the host states {n} bytes, the catalog {m}",
  // "the host states a malformed SHA-256 digest", "the host states no size", "the host states
  // a malformed size", "the host redirects its metadata request (HTTP {status})" (the release
  // host), "the host redirects its metadata request {why} (HTTP {status})" with why "to
  // another host", "away from HTTPS", "to an unreadable address", "without a Location" or "in
  // a loop" (the hub), "the host redirects its metadata request more than 3 times", "the
  // host's ETag disagrees with the etag in its redirect address", "the host answers its
  // metadata request with HTTP {status}", "the host's metadata request failed: {why}", "the
  // host's metadata is unreadable: {why}", and "no pinned SHA-256 digest in this build" for a
  // source of kind None.
  Result<StatedDigest> ask(std::string_view name, const StatedDigestSource& source, std::uint64_t catalog_size);

 private:
  Result<StatedDigest> ask_hub(std::string_view name, const std::string& url, std::uint64_t catalog_size);
  Result<StatedDigest> ask_release(std::string_view name, const StatedDigestSource& source,
                                   std::uint64_t catalog_size);

  const DownloadSettings& settings_;
  std::map<std::string, Json> asset_lists_;  // by API address, for this call only
};

}  // namespace dorv::edge
