// One place that parses TOML (toml++), so that the large header is compiled by few files.
#pragma once

#include <optional>
#include <string_view>

#include <toml++/toml.h>

namespace dorv::edge::acp {

// The document, or nothing when the text is not TOML.
std::optional<toml::table> parse_toml_document(std::string_view text);

}  // namespace dorv::edge::acp
