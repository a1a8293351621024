// The maker's reverse-domain prefix, for names that must stay the same across versions.
//
// The native secret vault names its OS keychain entries with it: a changed prefix makes
// every stored native secret unreachable. Never change it. Header-only, so the edge core
// (which links nothing of the GUI configuration) can use it.
#pragma once

#include <string_view>

namespace dorv::config {

inline constexpr std::string_view kMakerPrefix = "com.zyq";

}  // namespace dorv::config
