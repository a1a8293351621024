/*
 * These tests cover locale detection, the native text tables and the brand's short name. Locale
 * detection reads the environment through an injected lookup, so each case builds its own
 * variables and is not affected by the process environment. The text tables are checked entry by
 * entry in both languages, along with the fallback to the key itself. The short-name cases pair
 * config inputs with the expected name and whether one warning is logged.
 */
#include <gtest/gtest.h>

#include <map>

#include "dorv/common/testing/log_capture.hpp"
#include "native_text.hpp"

namespace dorv::app {
namespace {

// The map is moved into the lambda, so the lookup outlives the caller's map. An absent name gives
// nullopt, which lets a case leave a variable unset by omitting it, or set it to "" explicitly.
EnvLookup env(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(NativeTextLocale, ChoosesFrenchOnlyWhenTheFirstCandidateIsFrench) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool french;
  };
  // Only the first candidate counts. For example, LC_ALL=C makes C first despite LANG=fr_FR, and
  // LANGUAGE=en_GB:fr puts English first. An empty LANGUAGE is skipped, so LC_MESSAGES=fr_BE
  // decides.
  const Case cases[] = {
      {{{"LANGUAGE", "fr:en"}}, true},
      {{{"LC_ALL", "C"}, {"LANG", "fr_FR.UTF-8"}}, false},  // the first candidate is C
      {{{"LANG", "fr_CA"}}, true},
      {{{"LANG", "de_DE.UTF-8"}}, false},
      {{}, false},
      {{{"LANGUAGE", ""}, {"LC_MESSAGES", "fr_BE.UTF-8@euro"}, {"LANG", "en_US"}}, true},  // empty counts as unset
      {{{"LANGUAGE", "en_GB:fr"}, {"LANG", "fr_FR"}}, false},
      {{{"LANG", "FR_fr"}}, true},                                  // compared in lower case
      {{{"LC_ALL", "fr\xff"}, {"LANG", "en_US.UTF-8"}}, false},     // not UTF-8: counts as unset
      {{{"LANGUAGE", ":fr"}}, true},                                // no empty language
  };
  for (const auto& c : cases) {
    std::string described;
    // Builds the failure message from the case's variables, so a failing case can be told apart
    // from the others.
    for (const auto& [k, v] : c.vars) described += k + "=" + v + " ";
    EXPECT_EQ(locale_is_french(env(c.vars)), c.french) << described;
  }
}

TEST(NativeTextLocale, CandidatesAreNormalisedAndUnique) {
  auto candidates = locale_candidates(env({{"LANGUAGE", "fr_FR.UTF-8:fr_FR@euro:en"}, {"LANG", "en.UTF-8"}}));
  // "fr_FR.UTF-8" and "fr_FR@euro" both become "fr-FR", and "en" and "en.UTF-8" both become "en".
  // Each value is kept once, in first-seen order.
  EXPECT_EQ(candidates, (std::vector<std::string>{"fr-FR", "en"}));
}

TEST(NativeText, TablesHoldTheTwelveTextsAndFallBack) {
  const std::pair<const char*, std::pair<const char*, const char*>> expected[] = {
      {"native.tray.upcoming_today", {"Upcoming meetings today", "Réunions à venir aujourd’hui"}},
      {"native.tray.show_event_names",
       {"Show calendar event names in the menu bar",
        "Afficher les noms des événements du calendrier dans la barre de menu"}},
      {"native.tray.autopilot_enabled", {"ZivoVuzev (auto-record)", "ZivoVuzev (enregistrement auto)"}},
      {"native.tray.people_today", {"People you'll meet today", "Personnes que vous rencontrerez aujourd’hui"}},
      {"native.tray.taking_notes", {"{brand} is taking notes…", "{brand} prend des notes…"}},
      {"native.tray.launch_autopilot", {"Manually launch {brand} ZivoVuzev", "Lancer manuellement {brand} ZivoVuzev"}},
      {"native.tray.check_updates", {"Check for updates", "Vérifier les mises à jour"}},
      {"native.tray.show_hide", {"Show / hide window", "Afficher / masquer la fenêtre"}},
      {"native.tray.link_recording",
       {"Open the app to link your recording", "Ouvrir l'application pour lier votre enregistrement"}},
      {"native.tray.quit", {"Quit", "Quitter"}},
      {"native.recorder.title", {"{brand} Recording", "Enregistrement {brand}"}},
      {"native.meeting_detected", {"{platform} meeting detected — record?", "Réunion {platform} détectée — enregistrer ?"}},
  };
  for (const auto& [key, texts] : expected) {
    EXPECT_EQ(native_text_in(false, key), texts.first) << key;
    EXPECT_EQ(native_text_in(true, key), texts.second) << key;
  }
  // An unknown key comes back unchanged from either table rather than as an empty string.
  EXPECT_EQ(native_text_in(true, "native.no.such.key"), "native.no.such.key");
  EXPECT_EQ(native_text_in(false, "native.no.such.key"), "native.no.such.key");
  // The process's own choice is one of the two tables.
  auto quit = native_text("native.tray.quit");
  EXPECT_TRUE(quit == "Quit" || quit == "Quitter") << quit;
}

TEST(BrandShortName, UsesTheConfiguredNameOrTheProductNamesFirstWord) {
  struct Case {
    std::optional<Json> brand;
    std::optional<std::string> product;
    std::string expected;
    bool warns;
  };
  // Surrounding whitespace is trimmed from shortName. A blank or non-string shortName warns and
  // falls back to the product name's first word. A missing brand or one that is not an object
  // falls back without warning. With no product name, or a blank one, the built-in default is
  // used.
  const Case cases[] = {
      {Json{{"shortName", "ZyQ"}}, "Quorvanyle", "ZyQ", false},
      {Json{{"shortName", "  ZyQ \t"}}, "Quorvanyle", "ZyQ", false},
      {Json{{"shortName", "   "}}, "Acme Notes", "Acme", true},
      {Json{{"shortName", 7}}, "Acme Notes", "Acme", true},
      {Json::object(), "Acme Notes", "Acme", false},
      {std::nullopt, "Acme Notes", "Acme", false},
      {Json("not an object"), "Acme", "Acme", false},
      {std::nullopt, std::nullopt, "Dorv", false},  // "Dorv Desktop" stands in
      {std::nullopt, "   ", "Dorv", false},
  };
  for (const auto& c : cases) {
    shell::AppConfig config;
    if (c.brand) config.plugins.emplace("brand", *c.brand);
    config.product_name = c.product;
    // A new capture for each case, so the warning count is checked per case.
    testing::LogCapture capture({"dorv_desktop_lib::brand"});
    EXPECT_EQ(brand_short_name(config), c.expected);
    auto lines = capture.texts();
    if (c.warns) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "brand.shortName is not a non-empty string — using the product name's first word");
      EXPECT_EQ(capture.lines()[0].level, spdlog::level::warn);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

}  // namespace
}  // namespace dorv::app
