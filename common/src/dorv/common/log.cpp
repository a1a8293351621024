/*
 * Keeps one process-wide registry, guarded by a single mutex, that holds the installed filter, one
 * shared standard-error sink and a logger per target. Loggers are made lazily on first request,
 * each with its level fixed from the filter at that moment. If anything asks for a logger before
 * `init_from_env`, defaults ("info", automatic colour) are installed, and the environment is then
 * never read. `replace_filter` swaps the filter and re-levels every existing logger. Test sinks go
 * through a per-target distributing sink that stays off while it is empty.
 */
#include "dorv/common/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "dorv/common/testing/log_filter.hpp"

namespace dorv::log {
namespace {

// Unknown words, "critical" among them, give nothing, which `parse_filter` treats as no level.
std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
  if (word == "trace") return spdlog::level::trace;
  if (word == "debug") return spdlog::level::debug;
  if (word == "info") return spdlog::level::info;
  if (word == "warn" || word == "warning") return spdlog::level::warn;
  if (word == "error") return spdlog::level::err;
  if (word == "off") return spdlog::level::off;
  return std::nullopt;
}

// Only spaces and tabs are stripped; other white space stays part of the word.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every field is read and changed only while `mutex` is held.
struct Registry {
  std::mutex mutex;
  bool installed = false;
  Filter filter;
  spdlog::sink_ptr sink;
  struct Target {
    std::shared_ptr<spdlog::logger> logger;
    // The logger's second sink: the sinks attached later (`attach_sink`), under a lock of their
    // own. Its level is "off" while it holds none, so a record skips it without taking the lock.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> attached;
  };
  std::unordered_map<std::string, Target> targets;

  void install_locked(Filter f, spdlog::color_mode mode) {
    filter = std::move(f);
    sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    sink->set_formatter(line_formatter());
    installed = true;
  }
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: loggers may be used during exit
  return *r;
}

}  // namespace

std::unique_ptr<spdlog::formatter> line_formatter() {
  // The stamp says "Z", so it is written in UTC whatever the machine's zone.
  return std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n] %v",
                                                     spdlog::pattern_time_type::utc);
}

// A directive matches when its prefix starts the target, and the longest match wins; with `>=`, a
// later directive of equal length replaces an earlier one. Example: ("dorv", debug) and
// ("dorv_edge", trace) against "dorv_edge_core::ws" both match, and length 9 beats 4, so trace. An
// empty prefix matches every target.
spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  std::size_t best_length = 0;
  bool matched = false;
  spdlog::level::level_enum level = default_level;
  for (const auto& [prefix, directive_level] : directives) {
    if (target.starts_with(prefix) && (!matched || prefix.size() >= best_length)) {
      matched = true;
      best_length = prefix.size();
      level = directive_level;
    }
  }
  return level;
}

// Example: " debug, ws=trace, net, x=loud" gives default debug, then ("ws", trace) and ("net",
// trace); "x=loud" is dropped because "loud" is no level.
Filter parse_filter(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        filter.default_level = *level;
      } else {
        filter.directives.emplace_back(std::string(item), spdlog::level::trace);
      }
      continue;
    }
    auto target = trim(item.substr(0, eq));
    if (auto level = parse_level(trim(item.substr(eq + 1)))) {
      filter.directives.emplace_back(std::string(target), *level);
    }
  }
  return filter;
}

// Returns without reading the environment once anything is installed, including the defaults a
// first `logger` call installs.
void init_from_env() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.installed) return;
  const char* filter_text = std::getenv("DORV_LOG");
  const char* style = std::getenv("DORV_LOG_STYLE");
  spdlog::color_mode mode = spdlog::color_mode::automatic;
  if (style && std::string_view(style) == "never") mode = spdlog::color_mode::never;
  if (style && std::string_view(style) == "always") mode = spdlog::color_mode::always;
  r.install_locked(parse_filter(filter_text ? filter_text : "info"), mode);
}

namespace {

// The logger of `target` and its attached sinks, with the registry's lock held; made on first use.
Registry::Target& target_locked(Registry& r, std::string_view target) {
  // Libraries and tests may log before the program installs its configuration.
  if (!r.installed) r.install_locked(parse_filter("info"), spdlog::color_mode::automatic);
  auto it = r.targets.find(std::string(target));
  if (it != r.targets.end()) return it->second;
  auto attached = std::make_shared<spdlog::sinks::dist_sink_mt>();
  attached->set_level(spdlog::level::off);
  // Records pass the shared standard-error sink and then the attached sink, which does nothing
  // while its level is off.
  auto created = std::make_shared<spdlog::logger>(std::string(target), spdlog::sinks_init_list{r.sink, attached});
  // The level is taken once here; later filter changes reach this logger only through
  // `replace_filter`.
  created->set_level(r.filter.level_for(target));
  created->flush_on(spdlog::level::warn);
  return r.targets.emplace(std::string(target), Registry::Target{std::move(created), std::move(attached)}).first->second;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return target_locked(r, target).logger;
}

void attach_sink(std::string_view target, spdlog::sink_ptr sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& attached = *target_locked(r, target).attached;
  // The distributing sink is turned on only after the sink is added, so a record never finds it on
  // while it is empty.
  attached.add_sink(std::move(sink));
  attached.set_level(spdlog::level::trace);
}

void detach_sink(std::string_view target, const spdlog::sink_ptr& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.targets.find(std::string(target));
  if (it == r.targets.end()) return;
  auto& attached = *it->second.attached;
  attached.remove_sink(sink);
  // The list changes only here and in `attach_sink`, both under the registry's lock.
  if (attached.sinks().empty()) attached.set_level(spdlog::level::off);
}

Filter replace_filter(Filter filter) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Installing first stops a later lazy install from overwriting the filter set here; the old
  // filter is returned so a caller can put it back.
  if (!r.installed) r.install_locked(parse_filter("info"), spdlog::color_mode::automatic);
  Filter old = std::exchange(r.filter, std::move(filter));
  for (auto& [name, target] : r.targets) target.logger->set_level(r.filter.level_for(name));
  return old;
}

}  // namespace dorv::log
