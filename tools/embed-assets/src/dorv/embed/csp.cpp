/*
 * Makes the 'sha256-…' source tokens a Content-Security-Policy uses, and finds the inline script
 * and style bodies of an HTML page to hash. inline_sources walks the page from each "<", skips
 * comments, matches script and style start tags in any case, reads their attributes with
 * scan_attributes, then hashes the raw text up to the matching end tag. Scripts with a src
 * attribute are not hashed, and each list keeps a hash once, in order of first appearance.
 */
#include "dorv/embed/csp.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace dorv::embed {

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // A 32-byte digest needs 4*((32+2)/3)+1 = 45 bytes: 44 base64 characters plus the NUL that
  // EVP_EncodeBlock writes.
  unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) + "'";
}

bool is_script_key(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  // Only the text side is lowered, so `word` must be lower case; callers pass at <= text.size(),
  // so the subtraction cannot wrap.
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

std::size_t find_nocase(std::string_view text, std::size_t from, std::string_view word) {
  for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
    if (starts_with_nocase(text, i, word)) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads the attributes of a start tag from just after its name; returns the position after
// its closing ">" (npos when the tag never closes) and whether a "src" attribute is present.
std::size_t scan_attributes(std::string_view html, std::size_t at, bool& has_src) {
  has_src = false;
  while (at < html.size()) {
    const char c = html[at];
    // Slashes count as separators, so a self-closing "/" and stray slashes between attributes are
    // skipped.
    if (is_space(c) || c == '/') {
      ++at;
      continue;
    }
    if (c == '>') return at + 1;
    const std::size_t name_start = at;
    while (at < html.size() && !is_space(html[at]) && html[at] != '=' && html[at] != '>' && html[at] != '/') ++at;
    std::string name(html.substr(name_start, at - name_start));
    std::transform(name.begin(), name.end(), name.begin(), lower);
    // Only presence matters: an empty or unquoted src still marks the script as external, so it is
    // not hashed.
    if (name == "src") has_src = true;
    while (at < html.size() && is_space(html[at])) ++at;
    if (at < html.size() && html[at] == '=') {
      ++at;
      while (at < html.size() && is_space(html[at])) ++at;
      if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
        const std::size_t close = html.find(html[at], at + 1);
        // An unclosed quote means the tag never ends; npos makes the caller stop scanning.
        if (close == std::string_view::npos) return std::string_view::npos;
        at = close + 1;
      } else {
        while (at < html.size() && !is_space(html[at]) && html[at] != '>') ++at;
      }
    }
  }
  return std::string_view::npos;
}

void add_once(std::vector<std::string>& list, std::string source) {
  if (std::find(list.begin(), list.end(), source) == list.end()) list.push_back(std::move(source));
}

}  // namespace

InlineSources inline_sources(std::string_view html) {
  InlineSources out;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    if (html.compare(at, 4, "<!--") == 0) {
      const std::size_t end = html.find("-->", at + 4);
      // An unclosed comment hides the rest of the page, so nothing after it is hashed.
      if (end == std::string_view::npos) break;
      at = end + 3;
      continue;
    }
    const bool script = starts_with_nocase(html, at, "<script");
    const bool style = !script && starts_with_nocase(html, at, "<style");
    // 7 and 6 are the lengths of "<script" and "<style"; requiring a space, '>' or '/' next keeps
    // "<scripts" or "<styler" from matching.
    const std::size_t name_end = at + (script ? 7 : 6);
    if ((!script && !style) || name_end >= html.size() ||
        !(is_space(html[name_end]) || html[name_end] == '>' || html[name_end] == '/')) {
      ++at;
      continue;
    }
    bool has_src = false;
    const std::size_t body = scan_attributes(html, name_end, has_src);
    if (body == std::string_view::npos) break;
    // Script and style contents are raw text: they end at the first matching end tag.
    const std::string_view end_tag = script ? "</script" : "</style";
    std::size_t end = find_nocase(html, body, end_tag);
    // Without an end tag the body runs to the page's end, so "<script>x" hashes "x".
    if (end == std::string_view::npos) end = html.size();
    const std::string_view text = html.substr(body, end - body);
    if (script && !has_src) add_once(out.scripts, sha256_source(text));
    if (style) add_once(out.styles, sha256_source(text));
    // Scanning resumes at the end tag, which fails the tag test and advances one character.
    at = end;
  }
  return out;
}

}  // namespace dorv::embed
