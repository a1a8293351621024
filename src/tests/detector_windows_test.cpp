// The window probe against a real X server (a private Xvfb per test, no window manager) with
// windows made by tests/peers/x11_clients, and the platform rule and title cleaning as tables.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "detector/windows.hpp"
#include "detector_helpers.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "xvfb_helpers.hpp"

namespace app = dorv::app;
using app::ClientWindow;
using dorv::testing::ScopedEnv;

namespace {

// Each case feeds a class and a title to match_meeting_platform. The cases cover each rule, the
// near misses around it, and titles that match several rules, where the rule listed first decides.
TEST(MeetingPlatform, RulesInOrderAndNearMisses) {
  struct Case {
    std::string window_class, title;
    std::optional<std::string> platform;
  };
  const std::vector<Case> cases = {
      {"firefox", "Meet - abc-defg-hij", "Google Meet"},
      {"", "Meet \xE2\x80\x93 abc-defg-hij", "Google Meet"},  // en dash
      {"firefox", "Meet -abc", std::nullopt},                  // no space after the hyphen
      {"firefox", "Google Meet", std::nullopt},
      {"firefox", " Meet - abc", std::nullopt},                // the prefix must start the title
      {"firefox", "meet - abc", std::nullopt},
      {"zoom", "Zoom Meeting", "Zoom"},
      {"Zoom", "Zoom Meeting", "Zoom"},                        // the class is lower-cased
      {"ZOOM.US", "Zoom Meeting 40 minutes", "Zoom"},
      {"zoom", "Zoom", std::nullopt},                          // rule 2 needs "Zoom Meeting"
      {"zoom", "zoom meeting", std::nullopt},                  // the title is case-sensitive
      {"firefox", "Zoom Meeting", std::nullopt},
      {"Microsoft Teams", "", "Microsoft Teams"},
      {"chromium", "Chat | Microsoft Teams", "Microsoft Teams"},
      {"chromium", "chat | microsoft teams", std::nullopt},
      {"microsoft teams", "", std::nullopt},
      {"CiscoCollabHost Webex", "", "Webex"},
      {"firefox", "Webex meeting", "Webex"},
      {"webex", "", std::nullopt},
      {"firefox", "Jitsi room", "Jitsi Meet"},
      {"Jitsi", "", std::nullopt},                              // Jitsi only from the title
      {"zoom", "Meet - x Zoom Meeting Microsoft Teams", "Google Meet"},  // the first rule decides
      {"Microsoft Teams", "Webex", "Microsoft Teams"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The streamed class and title name the failing case, since the loop has no SCOPED_TRACE.
    EXPECT_EQ(app::match_meeting_platform(c.window_class, c.title), c.platform) << c.window_class << " / " << c.title;
  }
}

TEST(MeetingPlatform, ScanAnswersThePlatformNameForAnEmptyTitleAndTheFirstHitWins) {
  // With an empty title, the answer's title is the platform name itself.
  EXPECT_EQ(app::first_meeting_window({{"Microsoft Teams", "", 7}}), (app::MeetingWindow{"Microsoft Teams", "Microsoft Teams"}));
  // Two windows match here; the earlier one in the list wins and keeps its own title.
  EXPECT_EQ(app::first_meeting_window({{"gedit", "notes", {}}, {"firefox", "Jitsi x", {}}, {"zoom", "Zoom Meeting", {}}}),
            (app::MeetingWindow{"Jitsi x", "Jitsi Meet"}));
  EXPECT_EQ(app::first_meeting_window({{"gedit", "notes", {}}}), std::nullopt);
  // No match and an empty list both answer none.
  EXPECT_EQ(app::first_meeting_window({}), std::nullopt);
}

TEST(WindowTitle, GlyphsAnywhereAndEveryWhiteSpaceCodePoint) {
  struct Case {
    std::string raw, cleaned;
  };
  std::vector<Case> cases = {
      {"\xF0\x9F\x94\xB4 Meet - abc", "Meet - abc"},                                   // U+1F534 first
      {"Zoom\xF0\x9F\x94\x87 Meeting\xE2\x97\x8F", "Zoom Meeting"},                     // U+1F507, U+25CF inside/end
      {"\xF0\x9F\x94\x88\xF0\x9F\x94\x89\xF0\x9F\x94\x8A\xF0\x9F\x8E\xA5\xF0\x9F\x93\xB9x", "x"},  // the other five
      {"\xF0\x9F\x94\xB4", ""},
      {"  a  b  ", "a  b"},
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // U+200B ZERO WIDTH SPACE is not White_Space
      {"\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a"},  // nor U+180E
      {"\xF0\x9F\x94\xB5 a", "\xF0\x9F\x94\xB5 a"},  // U+1F535 (blue circle) stays
  };
  // The 25 White_Space code points, each of which gets a generated case below.
  const std::vector<char32_t> white_space = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                             0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                             0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Guards against an edit to the list that changes how many code points it holds.
  ASSERT_EQ(white_space.size(), 25u);
  for (char32_t c : white_space) {
    // g_unichar_to_utf8 writes at most six bytes and no terminator, so the zeroed eight-byte
    // buffer keeps the string NUL-terminated.
    char buffer[8] = {};
    g_unichar_to_utf8(c, buffer);
    // Each code point is placed at both ends and on both sides of a stripped glyph, so it must be
    // trimmed wherever stripping leaves it at an edge.
    cases.push_back({std::string(buffer) + "Meet - x" + buffer + "\xF0\x9F\x94\xB4" + buffer, "Meet - x"});
  }
  for (const auto& c : cases) EXPECT_EQ(app::clean_window_title(c.raw), c.cleaned) << c.raw;
}

TEST(WindowClass, LowerCasingIgnoresTheLocale) {
  // A Turkish locale turns "I" into a dotless i in locale-aware lower-casing. The process's own
  // locale is put back however the test ends.
  struct KeptLocale {
    // Querying with nullptr returns a string that the next setlocale call may overwrite, so it is
    // copied into a std::string first.
    std::string name = std::setlocale(LC_ALL, nullptr);
    // Restores the locale in the destructor, so an early return from a failed ASSERT still puts it
    // back.
    ~KeptLocale() { std::setlocale(LC_ALL, name.c_str()); }
  } kept;
  std::setlocale(LC_ALL, "tr_TR.UTF-8");
  EXPECT_EQ(app::unicode_lowercase("ZOOM IT"), "zoom it");
  EXPECT_EQ(app::unicode_lowercase("\xC4\xB0"), "i\xCC\x87");  // U+0130 -> i + combining dot
  EXPECT_EQ(app::unicode_lowercase("\xC3\x89" "COLE"), "\xC3\xA9" "cole");
  EXPECT_EQ(app::unicode_lowercase("\xCE\x9F\xCE\xA3 \xCE\xA3"), "\xCE\xBF\xCF\x82 \xCF\x83");  // final sigma
  // The class rule only matches if "I" becomes a plain "i", which the locale-aware mapping would
  // not give.
  EXPECT_EQ(app::match_meeting_platform("ZOOMI", "Zoom Meeting"), "Zoom");
}

// Each test gets its own 320×240, 24-bit X server. Because `display` is declared after `xvfb`, it
// is destroyed first, so DISPLAY is restored before the server goes away.
class WindowList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok());
    // DISPLAY is set only once the server is known to be up.
    display.emplace("DISPLAY", xvfb.display());
  }
  dorv::test::PrivateXvfb xvfb{320, 240, 24};
  std::optional<ScopedEnv> display;
};

TEST_F(WindowList, PropertiesAsTheWindowsHaveThem) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<ClientWindow> windows;
  };
  // 5000 bytes, longer than the 4096-byte cut-off that the case expects.
  const std::string big(5000, 'a');
  // Each "window" token begins a new window and the tokens after it give that window's properties.
  // Escapes such as \x00 are written out for the helper to decode. "ghost" lists an id that has no
  // window, and "list:" tokens change how the client list itself is published.
  const std::vector<Case> cases = {
      {"order of the client list, not of creation",
       {"window", "class:i\\x00zoom\\x00", "netname:Zoom Meeting", "pid:4242", "window", "class:b\\x00B\\x00",
        "netname:second"},
       {{"zoom", "Zoom Meeting", 4242}, {"B", "second", std::nullopt}}},
      {"empty _NET_WM_NAME falls back to WM_NAME", {"window", "netname:", "name:Legacy title"}, {{"", "Legacy title", {}}}},
      {"_NET_WM_NAME of the wrong type falls back to WM_NAME",
       {"window", "netname-string:Wrong", "name:Right"},
       {{"", "Right", {}}}},
      {"invalid UTF-8 is replaced", {"window", "netname:a\\xffb\\xc3"}, {{"", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", {}}}},
      {"a title is cleaned", {"window", "netname:\\xf0\\x9f\\x94\\xb4 Meet - x \\x0b"}, {{"", "Meet - x", {}}}},
      {"WM_CLASS with one piece", {"window", "class:only\\x00"}, {{"only", "", {}}}},
      {"WM_CLASS without NUL", {"window", "class:bare"}, {{"bare", "", {}}}},
      {"WM_CLASS invalid pieces dropped", {"window", "class:\\xff\\x00\\x00Good\\x00"}, {{"Good", "", {}}}},
      {"WM_CLASS second piece invalid", {"window", "class:inst\\x00\\xfe\\x00"}, {{"inst", "", {}}}},
      {"no WM_CLASS, no title, no pid", {"window"}, {{"", "", {}}}},
      {"pid of 8-bit bytes is no pid", {"window", "pid8:\\x01\\x02\\x03\\x04"}, {{"", "", {}}}},
      {"a listed id without a window", {"window", "netname:real", "ghost", "window", "netname:after"},
       {{"", "real", {}}, {"", "", {}}, {"", "after", {}}}},
      {"oversize title is cut at 4096 bytes", {"window", "netname:" + big}, {{"", std::string(4096, 'a'), {}}}},
      {"client list missing", {"list:missing", "window", "netname:x"}, {}},
      {"client list of 8-bit values", {"list:format8", "window", "netname:x"}, {}},
      {"client list of another type", {"list:cardinal", "window", "netname:x"}, {}},
      {"no windows", {}, {}},
  };
  for (const auto& c : cases) {
    // Each case starts its own helper, and the previous case's helper object is destroyed at the
    // end of its loop pass.
    dorv::test::X11Clients clients(c.args);
    ASSERT_TRUE(clients.ok()) << c.name;
    EXPECT_EQ(app::list_client_windows(), c.windows) << c.name;
  }
}

TEST_F(WindowList, FollowsARewrittenListAndScansInItsOrder) {
  // Window 0 matches a platform by class and title, and window 1 matches another by its title
  // alone.
  dorv::test::X11Clients clients({"window", "class:zoom", "netname:Zoom Meeting", "window", "netname:Meet - abc"});
  ASSERT_TRUE(clients.ok());
  EXPECT_EQ(app::scan_meeting_windows(), (app::MeetingWindow{"Zoom Meeting", "Zoom"}));
  // Listing window 1 first changes the scan's answer, which shows that the scan follows list order
  // and not creation order.
  ASSERT_TRUE(clients.relist({1, 0}));
  EXPECT_EQ(app::scan_meeting_windows(), (app::MeetingWindow{"Meet - abc", "Google Meet"}));
  // With an empty list, no windows are reported even though the helper's windows still exist.
  ASSERT_TRUE(clients.relist({}));
  EXPECT_EQ(app::list_client_windows(), std::vector<ClientWindow>{});
  EXPECT_EQ(app::scan_meeting_windows(), std::nullopt);
}

TEST(WindowListWithoutDisplay, IsEmpty) {
  // Checks both an unset DISPLAY and a display that no server serves.
  for (std::optional<std::string> display : {std::optional<std::string>(), std::optional<std::string>(":999")}) {
    ScopedEnv env("DISPLAY", display);
    EXPECT_TRUE(app::list_client_windows().empty());
    EXPECT_EQ(app::scan_meeting_windows(), std::nullopt);
  }
}

}  // namespace
