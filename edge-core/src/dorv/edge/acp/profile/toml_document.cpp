/*
 * Parses TOML text into a table and maps failure to nothing, whether toml++ reports errors by
 * exception or by result.
 */
#include "dorv/edge/acp/profile/toml_document.hpp"

namespace dorv::edge::acp {

std::optional<toml::table> parse_toml_document(std::string_view text) {
#if TOML_EXCEPTIONS
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
#else
  auto result = toml::parse(text);
  if (!result) return std::nullopt;
  return std::move(result).table();
#endif
}

}  // namespace dorv::edge::acp
