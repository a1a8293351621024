/*
 * Serves the native side's English and French texts from two embedded JSON tables, parsed once on
 * first use into ordered maps. The language is decided once per process from the first locale
 * candidate built out of the environment variables, and each lookup falls back from the chosen
 * table to English to the key. Brand short names come from the app config's brand plugin or the
 * product name's first word.
 */
#include "native_text.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "dorv/common/json.hpp"
#include "dorv/common/log.hpp"

namespace dorv::app {
namespace {

// Only the "native." entries of the shared string files: nothing else is looked up here.
constexpr std::string_view kEnglishTable = R"json({
  "native.tray.upcoming_today": "Upcoming meetings today",
  "native.tray.show_event_names": "Show calendar event names in the menu bar",
  "native.tray.autopilot_enabled": "ZivoVuzev (auto-record)",
  "native.tray.people_today": "People you'll meet today",
  "native.tray.taking_notes": "{brand} is taking notes…",
  "native.tray.launch_autopilot": "Manually launch {brand} ZivoVuzev",
  "native.tray.check_updates": "Check for updates",
  "native.tray.show_hide": "Show / hide window",
  "native.tray.link_recording": "Open the app to link your recording",
  "native.tray.quit": "Quit",
  "native.recorder.title": "{brand} Recording",
  "native.meeting_detected": "{platform} meeting detected — record?"
})json";

// Same keys as the English table; any key missing here is served from English by lookup.
constexpr std::string_view kFrenchTable = R"json({
  "native.tray.upcoming_today": "Réunions à venir aujourd’hui",
  "native.tray.show_event_names": "Afficher les noms des événements du calendrier dans la barre de menu",
  "native.tray.autopilot_enabled": "ZivoVuzev (enregistrement auto)",
  "native.tray.people_today": "Personnes que vous rencontrerez aujourd’hui",
  "native.tray.taking_notes": "{brand} prend des notes…",
  "native.tray.launch_autopilot": "Lancer manuellement {brand} ZivoVuzev",
  "native.tray.check_updates": "Vérifier les mises à jour",
  "native.tray.show_hide": "Afficher / masquer la fenêtre",
  "native.tray.link_recording": "Ouvrir l'application pour lier votre enregistrement",
  "native.tray.quit": "Quitter",
  "native.recorder.title": "Enregistrement {brand}",
  "native.meeting_detected": "Réunion {platform} détectée — enregistrer ?"
})json";

using Table = std::map<std::string, std::string, std::less<>>;

// A table that does not parse is empty: lookups then fall back to English or the key.
Table load_table(std::string_view text) {
  Table table;
  auto parsed = parse_json(text);
  // A root that is not an object is treated like unparsable text.
  if (!parsed || !parsed->is_object()) return table;
  for (const auto& [key, value] : parsed->items()) {
    // Non-string values are dropped, so such a key falls back like a missing one.
    if (value.is_string()) table.emplace(key, value.get<std::string>());
  }
  return table;
}

const Table& english_table() {
  // Function-local static: parsed once on first call, with initialisation that C++ makes
  // thread-safe.
  static const Table table = load_table(kEnglishTable);
  return table;
}

const Table& french_table() {
  static const Table table = load_table(kFrenchTable);
  return table;
}

std::string lookup(const Table& chosen, std::string_view key) {
  // Chosen table first, then English, then the key itself: with French chosen, a key only in
  // English gives the English text and an unknown key "x.y" comes back as "x.y".
  if (auto it = chosen.find(key); it != chosen.end()) return it->second;
  if (auto it = english_table().find(key); it != english_table().end()) return it->second;
  return std::string(key);
}

// "fr_FR.UTF-8@euro" -> "fr-FR".
std::string normalise_locale(std::string_view value) {
  // No '.' or '@' gives npos, and substr keeps the whole value: "de_DE" becomes "de-DE", "C" stays
  // "C".
  auto cut = value.find_first_of(".@");
  std::string out(value.substr(0, cut));
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::optional<std::string> process_getenv(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool process_is_french() {
  // Cached after the first call from the real process environment.
  static const bool french = locale_is_french(process_getenv);
  return french;
}

std::string_view trim_blanks(std::string_view text) {
  // Blanks are the six ASCII whitespace characters, tested directly rather than through
  // locale-dependent classification.
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string> locale_candidates(const EnvLookup& getenv) {
  std::vector<std::string> candidates;
  auto add = [&](std::string_view raw) {
    auto normalised = normalise_locale(raw);
    if (normalised.empty()) return;  // "fr::en" has no empty language between the colons
    // Duplicates are dropped and first positions kept: LANGUAGE="fr:en" with LANG="fr_FR.UTF-8"
    // gives ["fr", "en", "fr-FR"].
    if (std::find(candidates.begin(), candidates.end(), normalised) == candidates.end()) {
      candidates.push_back(std::move(normalised));
    }
  };
  // A value that is not valid UTF-8 counts as unset.
  auto read = [&](const char* name) -> std::optional<std::string> {
    auto value = getenv(name);
    // An empty value is also treated as unset.
    if (!value || value->empty() || !g_utf8_validate(value->data(), static_cast<gssize>(value->size()), nullptr)) {
      return std::nullopt;
    }
    return value;
  };
  // Every LANGUAGE entry comes first, in order, ahead of LC_ALL, LC_MESSAGES and LANG.
  if (auto language = read("LANGUAGE")) {
    std::string_view rest = *language;
    while (true) {
      auto colon = rest.find(':');
      // On the last piece colon is npos and substr takes the rest.
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = read(name)) add(*value);
  }
  return candidates;
}

bool locale_is_french(const EnvLookup& getenv) {
  auto candidates = locale_candidates(getenv);
  // Only the first candidate decides; with none, the empty string is not French.
  std::string first = candidates.empty() ? std::string() : candidates.front();
  // Lower-cased so "FR_CA" (normalised to "FR-CA") counts: "fr-ca" starts with "fr".
  for (char& c : first) c = static_cast<char>(g_ascii_tolower(c));
  return first.starts_with("fr");
}

std::string native_text_in(bool french, std::string_view key) {
  return lookup(french ? french_table() : english_table(), key);
}

std::string native_text(std::string_view key) { return native_text_in(process_is_french(), key); }

std::string brand_short_name(const shell::AppConfig& config) {
  if (const Json* brand = config.plugin("brand"); brand && brand->is_object()) {
    if (auto it = brand->find("shortName"); it != brand->end()) {
      if (it->is_string()) {
        auto trimmed = trim_blanks(it->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
      }
      // Warns only when shortName exists but is not a string or is blank; an absent key falls
      // through silently.
      log::logger("dorv_desktop_lib::brand")
          ->warn("{}.shortName is not a non-empty string — using the product name's first word", "brand");
    }
  }
  std::string_view product = config.product_name ? std::string_view(*config.product_name) : "Dorv Desktop";
  product = trim_blanks(product);
  if (product.empty()) return "Dorv";
  auto end = std::find_if(product.begin(), product.end(),
                          [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
  return std::string(product.begin(), end);
}

}  // namespace dorv::app
