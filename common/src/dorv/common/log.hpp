// Process-wide logging: one spdlog logger per target (a module path such as
// `dorv_edge_core::ws::client`), all writing to standard error through one sink.
//
// The filter comes from DORV_LOG (default "info"): comma-separated directives, each either a
// bare level ("debug"), a target prefix with a level ("dorv_edge_core::ws=trace") or a bare
// target prefix (everything from it). The longest matching prefix wins. Colours follow
// DORV_LOG_STYLE: "never", "always", anything else automatic (colours on a terminal).
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dorv::log {

struct Filter {
  spdlog::level::level_enum default_level = spdlog::level::info;
  // (target prefix, level), in the order given.
  std::vector<std::pair<std::string, spdlog::level::level_enum>> directives;

  // The level a record of `target` needs to pass.
  spdlog::level::level_enum level_for(std::string_view target) const;
};

// Parses filter directives; unknown level words are ignored like an absent directive.
Filter parse_filter(std::string_view text);

// The format of every line: "[<UTC time>Z <level> <target>] <message>".
std::unique_ptr<spdlog::formatter> line_formatter();

// Installs the process-wide configuration from the environment. Only the first call has an
// effect: a second installation is dropped without error.
void init_from_env();

// The logger of `target`, created on first use with the installed filter applied. Safe from
// any thread; cheap after the first call for a target (keep it in a static where hot).
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// For tests: adds `sink` to the sinks the records of `target` pass, or takes it off again.
// Safe while other threads log on that target: a logger's own list of sinks is fixed when it
// is made (spdlog reads it without a lock), so these go through a guarded list beside it.
void attach_sink(std::string_view target, spdlog::sink_ptr sink);
void detach_sink(std::string_view target, const spdlog::sink_ptr& sink);

}  // namespace dorv::log
