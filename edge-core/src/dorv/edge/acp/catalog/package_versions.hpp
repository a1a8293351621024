// The current release of a package, asked of its package registry: npm's "/{package}/latest"
// answer (its top-level "version") or the Python Package Index's "/pypi/{package}/json" answer
// ("version" inside "info"), and the rule a release number must pass before it is pinned.
//
// Guarantees: one HTTPS GET per call with the catalog's limits (endpoints.hpp), the answer read
// while it streams, capped at 4 MiB and nested at most 128 deep; every failure is a reason text:
//   the HTTP client's own text            no answer (connection, TLS, redirects, time limit)
//   "registry answered {status}"          a status of 400 or above
//   "decode registry answer: {reason}"    not JSON, too large, or the body stopped coming
//   "the registry answer carried no version"
// A member given twice counts with its last value, as any JSON reader would take it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dorv/common/result.hpp"
#include "dorv/edge/acp/catalog/endpoints.hpp"

namespace dorv::edge::acp {

inline constexpr std::size_t kPackageAnswerMaxBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kPackageAnswerMaxDepth = 128;

// Not empty, an ASCII digit first, only ASCII letters, digits, "+", "-" and ".", and no empty
// piece between dots ("1..2", "1.2." fail). "1.2.3-rc.1" and "2.0.0+build.5" pass.
bool is_acceptable_release(std::string_view version);

// `registry_base` has no trailing "/"; the package name is inserted as it is (our table's names
// need no escaping).
Result<std::string> npm_latest_version(const CatalogNetwork& network, std::string_view registry_base,
                                       std::string_view package);
Result<std::string> pypi_latest_version(const CatalogNetwork& network, std::string_view index_base,
                                        std::string_view package);

}  // namespace dorv::edge::acp
