// Content-security hash sources of the embedded front end: one "'sha256-<base64>'" source per
// script file, and the inline <script> and <style> elements of a page, whose text a policy
// must name by hash for the page to run them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorv::embed {

// "'sha256-" + standard Base64 (with padding) of SHA-256(bytes) + "'".
std::string sha256_source(std::string_view bytes);

// Whether the file of `key` is a script whose hash goes on the script hash list.
bool is_script_key(std::string_view key);

// The hash sources of a page's inline elements, in document order without repeats: every
// <script> without a "src" attribute (script kind) and every <style> (style kind). Comments
// are skipped; the text hashed is exactly what lies between the start and end tag.
struct InlineSources {
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
};
InlineSources inline_sources(std::string_view html);

}  // namespace dorv::embed
