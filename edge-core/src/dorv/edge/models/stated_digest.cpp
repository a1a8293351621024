/*
 * Turns what a host sends for a file into a StatedDigest, or into a refusal that names the file.
 * `ask` picks the route by the source's kind. A hub source goes to `ask_hub`, which sends HEAD
 * requests without automatic redirects and checks each hop itself under one deadline. A release
 * source goes to `ask_release`, which fetches the release's asset list once per API address and
 * keeps only its "assets" array in `asset_lists_` for later files. The helpers in the unnamed
 * namespace return nothing rather than guess, so a malformed or conflicting value becomes an error
 * in the caller.
 */
#include "dorv/edge/models/stated_digest.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <vector>

#include "dorv/common/ascii.hpp"
#include "dorv/common/http_client.hpp"
#include "dorv/common/json_untrusted.hpp"
#include "dorv/common/url.hpp"

namespace dorv::edge {
namespace {

// Hosts' APIs refuse requests that do not name their client.
constexpr std::string_view kUserAgent = "User-Agent: dorv-desktop-model-download";
// Nesting limit passed to parse_untrusted_json; a deeper answer fails to parse and is refused as
// "not JSON".
constexpr std::size_t kMaxAssetListDepth = 32;
// A git blob id is a SHA-1, 160 bits, which is 40 hex digits.
constexpr std::size_t kGitBlobIdDigits = 40;

// `time_limit`: what is left of kMetadataTimeLimit for this statement.
http::Request metadata_request(const std::string& url, const DownloadSettings& settings,
                               std::chrono::seconds time_limit = kMetadataTimeLimit) {
  // Connect and read limits, clock and trust roots come from the call's settings, so tests reach
  // metadata requests the same way as downloads.
  http::Request request;
  request.url = url;
  request.connect_timeout = settings.connect_timeout;
  request.read_timeout = settings.read_timeout;
  request.clock = settings.clock;
  request.total_timeout = time_limit;
  request.max_redirects = 0;  // each hop is checked here: the statement must come from the host asked
  request.https_only = true;
  request.ca_file = settings.ca_file;
  request.headers.emplace_back(kUserAgent);
  return request;
}

// Used only for the release host, after statuses of 400 and above were already refused.
bool is_redirect(long status) { return status >= 300 && status < 400; }

std::string no_digest(std::string_view name) { return fmt::format("{}: {}", name, kNoStatedDigest); }

// `digits` hex digits (either case) as lower case; nothing for anything else.
std::optional<std::string> hex_digest(std::string_view text, std::size_t digits = 64) {
  // The default of 64 is SHA-256's length in hex; any other length, an empty text included, gives
  // nothing.
  if (text.size() != digits) return std::nullopt;
  std::string out;
  out.reserve(digits);
  for (char c : text) {
    // Lower-casing lets digests compare equal whatever case the host used: "AB12…" and "ab12…"
    // give the same string.
    char lower = ascii_lower(c);
    if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f'))) return std::nullopt;
    out.push_back(lower);
  }
  return out;
}

// An entity tag's value: W/ and the quotes taken off.
std::string_view entity_tag_value(std::string_view text) {
  // For example W/"3f…" becomes 3f…; a quote on one side only is kept, and hex_digest then rejects
  // the text.
  if (text.starts_with("W/")) text.remove_prefix(2);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

// Decimal digits that fit an unsigned 64-bit count.
std::optional<std::uint64_t> decimal_size(std::string_view text) {
  // Twenty is the number of digits in 18446744073709551615, the largest 64-bit count. A 20-digit
  // text above it passes here but fails in from_chars.
  if (text.empty() || text.size() > 20) return std::nullopt;
  // Checked first because from_chars alone would stop at a sign or space, not fail on it; the end
  // check below covers the rest.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Every value of header `name`; a host that repeats it with different values states nothing
// certain.
std::vector<std::string_view> header_values(const http::ResponseHead& head, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : head.headers) {
    // Header names compare without regard to case, as HTTP requires; the headers' order is kept.
    if (ascii_iequals(key, name)) values.push_back(value);
  }
  return values;
}

std::optional<std::string_view> single_value(const std::vector<std::string_view>& values) {
  // For example sizes "10" and "10" give "10", while "10" and "11" give nothing, which callers
  // report as malformed.
  if (values.empty()) return std::nullopt;
  for (auto value : values) {
    if (value != values.front()) return std::nullopt;
  }
  return values.front();
}

Status check_size(std::string_view name, std::uint64_t stated, std::uint64_t catalog_size) {
  if (stated != catalog_size) {
    return Err(fmt::format("{}: the host states {} bytes, the catalog {}", name, stated, catalog_size));
  }
  return {};
}

// What one answer of the hub states for a large file: X-Linked-Etag is present.
Result<StatedDigest> large_file_statement(std::string_view name, const http::ResponseHead& head,
                                          const std::vector<std::string_view>& tags, std::uint64_t catalog_size) {
  // The caller passes only a non-empty tag list, so a missing tag never reaches here; repeated
  // tags that disagree are reported as a malformed digest.
  auto tag = single_value(tags);
  auto digest = tag ? hex_digest(entity_tag_value(*tag)) : std::nullopt;
  if (!digest) return Err(fmt::format("{}: the host states a malformed SHA-256 digest", name));
  auto sizes = header_values(head, "X-Linked-Size");
  // A missing size is reported apart from a malformed one.
  if (sizes.empty()) return Err(fmt::format("{}: the host states no size", name));
  auto size_text = single_value(sizes);
  auto size = size_text ? decimal_size(*size_text) : std::nullopt;
  if (!size) return Err(fmt::format("{}: the host states a malformed size", name));
  DORV_TRY(check_size(name, *size, catalog_size));
  // Source and address are left empty; ask_hub fills them in from the request it made.
  return StatedDigest{std::move(*digest), {}, DigestKind::Sha256, {}};
}

// The "etag" values of an address's query.
std::vector<std::string> address_etags(const Url& address) {
  std::vector<std::string> etags;
  // Without a query there is nothing to compare. Every "etag" pair is kept, repeats included, so
  // each must agree later.
  if (!address.query()) return etags;
  for (auto& [key, value] : parse_form_urlencoded(*address.query())) {
    if (key == "etag") etags.push_back(std::move(value));
  }
  return etags;
}

}  // namespace

Result<StatedDigest> StatedDigests::ask(std::string_view name, const StatedDigestSource& source,
                                        std::uint64_t catalog_size) {
  switch (source.kind) {
    case StatedDigestSource::Kind::HubHead:
      return ask_hub(name, source.url, catalog_size);
    case StatedDigestSource::Kind::ReleaseApi:
      return ask_release(name, source, catalog_size);
    case StatedDigestSource::Kind::None:
      break;
  }
  // A source of kind None, and any kind not handled above, ends here.
  return Err(fmt::format("{}: no pinned SHA-256 digest in this build", name));
}

Result<StatedDigest> StatedDigests::ask_hub(std::string_view name, const std::string& url,
                                            std::uint64_t catalog_size) {
  auto first = Url::parse(url);
  if (!first) return Err(fmt::format("{}: the host's metadata request failed: {}", name, first.error().message));
  // One deadline for all hops, so redirects share kMetadataTimeLimit instead of each getting a
  // full minute.
  const auto deadline = std::chrono::steady_clock::now() + kMetadataTimeLimit;
  Url address = *first;
  // Every address already requested, the first included, so a redirect back to any of them is
  // caught as a loop.
  std::vector<std::string> asked{address.href()};
  std::vector<std::string> redirect_etags;  // the "etag=" of every redirect address followed
  for (int redirects = 0;; ++redirects) {
    // Rounded up and at least one second: with 0.3 s left, or past the deadline, the hop still
    // gets 1 s.
    auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    http::Request request = metadata_request(address.href(), settings_, std::max(left, std::chrono::seconds(1)));
    request.method = "HEAD";
    auto head = http::perform(request, {}, {});
    if (!head) return Err(fmt::format("{}: the host's metadata request failed: {}", name, head.error().message));
    const long status = head->status;
    // Statuses of 400 and above are refused before any header is read.
    if (status >= 400) {
      return Err(fmt::format("{}: the host answers its metadata request with HTTP {}", name, status));
    }
    // A large file: the answer that names it states its digest, whatever follows.
    if (auto tags = header_values(*head, "X-Linked-Etag"); !tags.empty()) {
      StatedDigest stated = DORV_TRY(large_file_statement(name, *head, tags, catalog_size));
      // The source names the address first asked, while `url` names the hop that answered, the one
      // the download then fetches.
      stated.source = fmt::format("stated-by {}", url);
      stated.url = address.href();
      return stated;
    }
    if (http::is_followed_redirect(status)) {  // those the HTTP client would follow
      auto refused = [&](std::string_view why) {
        return Err(fmt::format("{}: the host redirects its metadata request {} (HTTP {})", name, why, status));
      };
      auto locations = header_values(*head, "Location");
      if (locations.empty()) return refused("without a Location");
      auto location = single_value(locations);
      if (!location) return refused("to an unreadable address");
      auto next = Url::parse(*location, address);
      if (!next) return refused("to an unreadable address");
      if (next->scheme() != "https") return refused("away from HTTPS");
      // Compared with the first address, not the previous hop, so no chain of redirects can leave
      // the original origin.
      if (next->origin() != first->origin()) return refused("to another host");
      // The fragment is dropped so two addresses that differ only after "#" count as one for the
      // loop check.
      next->set_fragment(std::nullopt);
      std::string href = next->href();
      if (std::find(asked.begin(), asked.end(), href) != asked.end()) return refused("in a loop");
      // `redirects` counts hops already followed: with a limit of 3, redirects on requests 0, 1
      // and 2 are followed and the one on request 3 is refused.
      if (redirects == kMaxMetadataRedirects) {
        return Err(fmt::format("{}: the host redirects its metadata request more than {} times", name,
                               kMaxMetadataRedirects));
      }
      // Collected across every followed hop so the final ETag can be checked against each of them.
      for (auto& etag : address_etags(*next)) redirect_etags.push_back(std::move(etag));
      asked.push_back(std::move(href));
      address = std::move(*next);
      continue;
    }
    // Anything else, such as 204 or a redirect status the client would not follow, carries no
    // statement.
    if (status != 200) {
      return Err(fmt::format("{}: the host answers its metadata request with HTTP {}", name, status));
    }
    // A file kept in plain git: the entity tag is its git blob id, and every redirect that
    // named one named the same.
    auto entity_tag = single_value(header_values(*head, "ETag"));
    // A 64-digit SHA-256 ETag fails this 40-digit check and is treated as no digest.
    auto blob = entity_tag ? hex_digest(entity_tag_value(*entity_tag), kGitBlobIdDigits) : std::nullopt;
    if (!blob) return Err(no_digest(name));
    for (const auto& etag : redirect_etags) {
      // A malformed redirect etag gives nothing, which differs from the blob and so refuses the
      // call.
      if (hex_digest(entity_tag_value(etag), kGitBlobIdDigits) != blob) {
        return Err(fmt::format("{}: the host's ETag disagrees with the etag in its redirect address", name));
      }
    }
    std::string source = fmt::format("stated-by {} (git blob {})", url, *blob);
    // The final address is recorded so the bytes fetched are those at the commit whose answer
    // named the blob id.
    return StatedDigest{std::move(*blob), std::move(source), DigestKind::GitBlob, address.href()};
  }
}

Result<StatedDigest> StatedDigests::ask_release(std::string_view name, const StatedDigestSource& source,
                                                std::uint64_t catalog_size) {
  // Only successful parses are cached; a failure leaves no entry, so the next file of the same
  // release asks again.
  auto cached = asset_lists_.find(source.url);
  if (cached == asset_lists_.end()) {
    http::Request request = metadata_request(source.url, settings_);
    request.headers.emplace_back("Accept: application/vnd.github+json");
    // The body is bounded by kMaxAssetListBytes; a body error is reported only after the status
    // checks below.
    auto answer = http::exchange(request, kMaxAssetListBytes);
    if (!answer) return Err(fmt::format("{}: the host's metadata request failed: {}", name, answer.error()));
    if (answer->status >= 400) {
      return Err(fmt::format("{}: the host answers its metadata request with HTTP {}", name, answer->status));
    }
    // Since metadata_request follows no redirects, a 3xx answer would otherwise pass on without
    // any list.
    if (is_redirect(answer->status)) {
      return Err(fmt::format("{}: the host redirects its metadata request (HTTP {})", name, answer->status));
    }
    if (answer->body_error) {
      return Err(fmt::format("{}: the host's metadata is unreadable: {}", name, *answer->body_error));
    }
    auto parsed = parse_untrusted_json(answer->body, kMaxAssetListDepth);
    if (!parsed) return Err(fmt::format("{}: the host's metadata is unreadable: not JSON", name));
    auto assets = parsed->is_object() ? parsed->find("assets") : parsed->end();
    if (!parsed->is_object() || assets == parsed->end() || !assets->is_array()) {
      return Err(fmt::format("{}: the host's metadata is unreadable: no asset list", name));
    }
    // Only the list is kept.
    cached = asset_lists_.emplace(source.url, std::move(*assets)).first;
  }

  const Json* entry = nullptr;
  // The whole list is scanned rather than stopping at the first match, so an asset listed twice
  // refuses the call instead of picking one.
  for (const auto& asset : cached->second) {
    if (!asset.is_object()) continue;
    auto asset_name = asset.find("name");
    if (asset_name == asset.end() || !asset_name->is_string() || asset_name->get_ref<const std::string&>() != source.asset) {
      continue;
    }
    if (entry) return Err(fmt::format("{}: the host's metadata is unreadable: the asset is listed twice", name));
    entry = &asset;
  }
  if (!entry) return Err(no_digest(name));

  auto digest_member = entry->find("digest");
  // An asset uploaded before the host stated digests has "digest": null.
  if (digest_member == entry->end() || digest_member->is_null()) return Err(no_digest(name));
  if (!digest_member->is_string()) return Err(fmt::format("{}: the host states a malformed SHA-256 digest", name));
  std::string_view stated = digest_member->get_ref<const std::string&>();
  constexpr std::string_view kAlgorithm = "sha256:";
  // Another algorithm prefix counts as no stated SHA-256, not as a malformed one.
  if (!stated.starts_with(kAlgorithm)) return Err(no_digest(name));
  auto digest = hex_digest(stated.substr(kAlgorithm.size()));
  if (!digest) return Err(fmt::format("{}: the host states a malformed SHA-256 digest", name));

  auto size_member = entry->find("size");
  if (size_member == entry->end() || size_member->is_null()) {
    return Err(fmt::format("{}: the host states no size", name));
  }
  // Accepts an unsigned integer or a non-negative signed integer; a fractional or negative number
  // is malformed.
  if (!size_member->is_number_unsigned() && !(size_member->is_number_integer() && size_member->get<std::int64_t>() >= 0)) {
    return Err(fmt::format("{}: the host states a malformed size", name));
  }
  DORV_TRY(check_size(name, size_member->get<std::uint64_t>(), catalog_size));
  // `url` stays empty, so the file is fetched from the catalog's own address, and `kind` keeps its
  // default of Sha256.
  return StatedDigest{std::move(*digest), fmt::format("stated-by {} ({})", source.url, source.asset)};
}

}  // namespace dorv::edge
