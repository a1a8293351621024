// Texts drawn by the native side (tray menu, recorder bar title, meeting notification), in
// English or French. The language is chosen once, at the first lookup, from LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG; later changes of the environment have no effect. Lookups never fail:
// a key missing from the chosen table falls back to English, then to the key itself.
// Placeholders ("{brand}", "{platform}") are returned as stored; callers replace them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/shell/config.hpp"

namespace dorv::app {

// The text of `key` in the process's language. Safe from any thread.
std::string native_text(std::string_view key);

// The brand's short name: "brand"."shortName" trimmed when it is a non-empty text, else the
// first word of the product name ("Dorv Desktop" when there is none), else "Dorv".
std::string brand_short_name(const shell::AppConfig& config);

// The pieces of the language choice, for tests. `getenv` answers a variable's value or
// nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::vector<std::string> locale_candidates(const EnvLookup& getenv);
bool locale_is_french(const EnvLookup& getenv);

// A lookup over explicit tables (the same fallback order as `native_text`).
std::string native_text_in(bool french, std::string_view key);

}  // namespace dorv::app
