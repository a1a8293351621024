// The tray on a real display: the GTK menu made from the entries, the indicator created
// without a tray host, the commands that change it, and what menu clicks do.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>

#include "recorded_call.hpp"
#include "lib/dispatcher.hpp"
#include "dorv/edge/screenshot_consent.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "tray/tray.hpp"

namespace dorv::app {
namespace {

using shell::testing::FakeApp;

// Calls `command` through the dispatcher, as the page does; the first answer.
dorv::testing::Answer call(std::shared_ptr<shell::AppHandle> app, const std::string& command,
                           Json args = Json::object()) {
  // RecordedCall wraps the app, command and arguments into one request; the expectation names the
  // command, so a failed dispatch shows which command it was.
  dorv::testing::RecordedCall recorded(std::move(app), command, std::move(args));
  EXPECT_TRUE(invoke_handler(recorded.request())) << command;
  // wait() yields an optional answer; when none arrives, a failed Answer with body "no answer" is
  // returned, so checks on `.ok` or `.body` fail readably instead of reading an empty optional.
  auto answer = recorded.wait();
  return answer ? *answer : dorv::testing::Answer{false, "no answer", {}};
}

// Keeps only the event names of everything the fake app emitted, in emission order, so a test
// compares a whole sequence in one equality.
std::vector<std::string> event_names(const FakeApp& app) {
  std::vector<std::string> names;
  for (const auto& e : app.emitted()) names.push_back(e.event);
  return names;
}

// Fixture for tests that need GTK: GTK starts once for the suite, and each test gets a fresh
// FakeApp and, through main_tray_, its own tray "main".
class TrayGtk : public ::testing::Test {
 protected:
  // gtk_init_check answers false when no display opens; display_ then stays false and SetUp skips
  // every test of the fixture.
  static void SetUpTestSuite() {
    display_ = gtk_init_check(nullptr, nullptr);
    // The test thread plays the main thread of the event loop, for these tests only: while it
    // owns the default context, work posted to the main thread runs at once on it, which
    // would reorder what later tests of the process post from other threads.
    if (display_) g_main_context_acquire(g_main_context_default());
  }
  // Releases the context only if SetUpTestSuite acquired it, which it did only with a display.
  static void TearDownTestSuite() {
    if (display_) g_main_context_release(g_main_context_default());
  }
  void SetUp() override {
    // The skip comes before the app is made, so no test body runs without GTK.
    if (!display_) GTEST_SKIP() << "no display";
    app_ = FakeApp::create();
    app_->mutable_context().config.identifier = "com.zyq.desktop.test";
  }
  void TearDown() override {
    // Destroys the window from make_main_window, then drain() runs the main-loop work still
    // pending so it does not spill into the next test.
    if (window_) gtk_widget_destroy(window_);
    drain();
  }
  // Dispatches ready sources of the default context without blocking; g_main_context_iteration
  // answers FALSE once nothing was dispatched, which ends the loop.
  static void drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Registers the toplevel with the fake app under "main", the name the tray actions look up;
  // window_ keeps it so TearDown destroys it.
  GtkWindow* make_main_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    app_->set_window("main", GTK_WINDOW(window_));
    return GTK_WINDOW(window_);
  }

  // static inline: one flag shared by every test of the suite, set once in SetUpTestSuite.
  static inline bool display_ = false;
  ScopedMainTray main_tray_;  // the tray "main" a test makes is its own and goes with it
  std::shared_ptr<FakeApp> app_;
  GtkWidget* window_ = nullptr;
};

// Text lookup that answers each key with itself, so every label in a built menu is exactly its
// key.
std::string text_of(std::string_view key) { return std::string(key); }

// gtk_container_get_children returns a new list of widgets it does not reference, so only the list
// is freed here.
std::vector<GtkWidget*> children(GtkWidget* menu) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

// Builds entries from a model that has a meeting, people and autopilot off, realises them with no
// click handler, and checks that each GTK widget agrees with its entry.
TEST_F(TrayGtk, RealisedMenuMatchesTheEntries) {
  TrayModel model;
  model.authenticated = true;
  model.show_event_names = true;
  model.next_meeting = NextMeeting{"Standup", "10:00", "Join", "https://x", "teams"};
  model.people = {"Ann"};
  model.autopilot = false;
  auto entries = build_tray_menu(model, text_of, "ZyQ");
  GtkWidget* menu = realise_tray_menu(entries, nullptr);
  auto items = children(menu);
  // One widget per entry, in the same order, lets the loop compare them by index.
  ASSERT_EQ(items.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    GtkWidget* w = items[i];
    SCOPED_TRACE(e.id);
    if (e.kind == TrayMenuEntry::Kind::Separator) {
      EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(w));
      continue;
    }
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(w)), e.label.c_str());
    EXPECT_EQ(gtk_widget_get_sensitive(w) != FALSE, e.enabled);
    EXPECT_EQ(GTK_IS_CHECK_MENU_ITEM(w) != FALSE, e.kind == TrayMenuEntry::Kind::Check);
    if (e.kind == TrayMenuEntry::Kind::Check) {
      EXPECT_EQ(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)) != FALSE, e.checked);
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    bool has_image = GTK_IS_IMAGE_MENU_ITEM(w) &&
                     gtk_image_menu_item_get_image(GTK_IMAGE_MENU_ITEM(w)) != nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    EXPECT_EQ(has_image, e.icon != MenuIcon::None);
    // No item gets an accelerator path.
    EXPECT_EQ(gtk_menu_item_get_accel_path(GTK_MENU_ITEM(w)), nullptr);
  }
  g_object_unref(menu);
}

// With autopilot on, activating every item reports each id in menu order, yet a realised check
// item does not flip its own mark: the marks keep the model's values.
TEST_F(TrayGtk, CheckItemsReportClicksButKeepTheModelState) {
  TrayModel model;
  model.authenticated = true;
  model.autopilot = true;
  std::vector<std::string> clicked;
  GtkWidget* menu = realise_tray_menu(build_tray_menu(model, text_of, "ZyQ"),
                                      [&](const std::string& id) { clicked.push_back(id); });
  for (GtkWidget* w : children(menu)) {
    // Separators are skipped since they carry no id; gtk_menu_item_activate emits "activate" as a
    // click would.
    if (GTK_IS_MENU_ITEM(w) && !GTK_IS_SEPARATOR_MENU_ITEM(w)) gtk_menu_item_activate(GTK_MENU_ITEM(w));
  }
  EXPECT_EQ(clicked, (std::vector<std::string>{"tray.eventnames", "tray.autopilot_enabled",
                                               "tray.autopilot", "tray.checkupdates",
                                               "tray.toggle", "tray.quit"}));
  auto items = children(menu);
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[0])));  // event names
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[2])));   // autopilot on
  g_object_unref(menu);
}

// A library that fails to load is not an error: create succeeds and get() yields null, meaning no
// icon.
TEST_F(TrayGtk, WithoutAnIndicatorLibraryThereIsNoTrayAndNoError) {
  const char* missing[] = {"libdorv-no-such-indicator.so.1"};
  auto tray = Tray::create("test", missing, g_get_user_runtime_dir(), {}, nullptr);
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ(tray->get(), nullptr);
}

// The process's tray "main" (the test's own), created with no tray host on the display.
TEST_F(TrayGtk, TrayCreationSucceedsWithoutATrayHostAndFollowsTheCommands) {
  ASSERT_TRUE(create_tray(*app_));
  // create_tray must succeed both times.
  ASSERT_TRUE(create_tray(*app_));  // a second call keeps the first icon
  Tray* tray = main_tray();
  // main_tray() stays null when no indicator library could be loaded; everything below needs a
  // real icon.
  if (!tray) GTEST_SKIP() << "no indicator library on this machine";
  drain();

  // Before any command the menu is the one built from a default TrayModel, with image Normal and
  // an empty title.
  EXPECT_EQ(tray->menu_entries(), build_tray_menu(*app_, TrayModel{}));
  EXPECT_EQ(tray->image(), TrayImage::Normal);
  EXPECT_EQ(tray->title(), "");
  // Each of the three images must exist as a file that loads as a 16x16 picture with alpha.
  for (TrayImage image : {TrayImage::Normal, TrayImage::LinkPending, TrayImage::Recording}) {
    GError* error = nullptr;
    GdkPixbuf* png = gdk_pixbuf_new_from_file(tray->image_path(image).c_str(), &error);
    ASSERT_NE(png, nullptr) << (error ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(png), 16);
    EXPECT_EQ(gdk_pixbuf_get_height(png), 16);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(png));
    g_object_unref(png);
  }
  // The images' folder grants its owner everything and everyone else nothing: the permission bits,
  // masked to all, equal owner_all.
  EXPECT_EQ(std::filesystem::status(tray->image_path(TrayImage::Normal).parent_path()).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // recording and pendingLink are both true here and the expected image is Recording, so recording
  // wins over a pending link.
  Json model = {{"authenticated", true}, {"recording", true}, {"pendingLink", true},
                {"menubarTitle", "Standup in 5 min"}, {"upcoming", {"10:00 Standup"}}};
  ASSERT_EQ(call(app_, "update_tray", {{"model", model}}).body, "null");
  EXPECT_EQ(tray->image(), TrayImage::Recording);
  EXPECT_EQ(tray->title(), "Standup in 5 min");
  // The menu equals one built from the same JSON read by parse_tray_model, so the command and the
  // parser agree.
  EXPECT_EQ(tray->menu_entries(), build_tray_menu(*app_, *parse_tray_model(model)));
  // The GTK menu is rebuilt too, one widget per entry.
  EXPECT_EQ(children(tray->menu_widget()).size(), tray->menu_entries().size());

  // With only pendingLink set, the image becomes LinkPending and the title is cleared, since
  // menubarTitle is absent.
  ASSERT_EQ(call(app_, "update_tray", {{"model", {{"pendingLink", true}}}}).body, "null");
  EXPECT_EQ(tray->image(), TrayImage::LinkPending);
  EXPECT_EQ(tray->title(), "");

  // A model that does not read leaves the menu as it was.
  auto before = tray->menu_entries();
  // nextMeeting lacks timeLabel, so the command fails with an error naming the field and its path,
  // and neither menu nor image changes.
  auto refused = call(app_, "update_tray",
                      {{"model", {{"authenticated", true}, {"nextMeeting", {{"title", "No time"}}}}}});
  ASSERT_FALSE(refused.ok);
  // The error body is a JSON string, so it is parsed before comparing.
  EXPECT_EQ(Json::parse(refused.body),
            "invalid args `model` for command `update_tray`: missing field `timeLabel` at "
            "`nextMeeting`");
  EXPECT_EQ(tray->menu_entries(), before);
  EXPECT_EQ(tray->image(), TrayImage::LinkPending);

  EXPECT_EQ(call(app_, "set_tray_title", {{"title", "Next: Review"}}).body, "null");
  EXPECT_EQ(tray->title(), "Next: Review");
  // A null title clears it to empty.
  EXPECT_EQ(call(app_, "set_tray_title", {{"title", nullptr}}).body, "null");
  EXPECT_EQ(tray->title(), "");

  // set_tray_recording is called directly rather than through the dispatcher; it switches the
  // image between Recording and Normal.
  set_tray_recording(*app_, true);
  EXPECT_EQ(tray->image(), TrayImage::Recording);
  set_tray_recording(*app_, false);
  EXPECT_EQ(tray->image(), TrayImage::Normal);

  // A click in the real menu reaches the handler: quit ends the application with 0.
  for (GtkWidget* w : children(tray->menu_widget())) {
    if (GTK_IS_MENU_ITEM(w) &&
        std::string_view(gtk_menu_item_get_label(GTK_MENU_ITEM(w))) == "native.tray.quit") {
      FAIL() << "native texts were not looked up";
    }
  }
  // The last widget is taken to be quit; activating it must record exactly one exit code, 0, on
  // the fake app.
  GtkWidget* last = children(tray->menu_widget()).back();
  gtk_menu_item_activate(GTK_MENU_ITEM(last));
  EXPECT_EQ(app_->exit_codes(), std::vector<int>{0});
}

TEST_F(TrayGtk, WithoutTheTrayIconTheCommandsDoNothingAndAnswerNull) {
  // No tray exists here because the previous test's tray went with its ScopedMainTray.
  ASSERT_EQ(main_tray(), nullptr) << "the test starts as a process that made no tray icon";
  EXPECT_EQ(call(app_, "update_tray", {{"model", {{"recording", true}, {"menubarTitle", "x"}}}}).body,
            "null");
  EXPECT_EQ(call(app_, "set_tray_title", {{"title", "title"}}).body, "null");
  // Recording does not create an icon either.
  set_tray_recording(*app_, true);
  EXPECT_EQ(main_tray(), nullptr);
  // The model is still read: a bad one is refused even without an icon.
  EXPECT_FALSE(call(app_, "update_tray", {{"model", {{"recording", "yes"}}}}).ok);
}

// Each id goes straight to handle_tray_menu_event; the case lists the events expected, and only
// "tray.checkupdates" and "tray.linkrecording" are expected to show the window.
TEST_F(TrayGtk, MenuClicksBecomeEventsAndWindowActions) {
  GtkWindow* window = make_main_window();
  struct Case {
    std::string id;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"tray.join", {"tray:join"}},
      {"tray.eventnames", {"tray:toggle-event-names"}},
      {"tray.autopilot_enabled", {"tray:toggle-autopilot"}},
      {"tray.checkupdates", {"tray:check-updates"}},
      {"tray.linkrecording", {}},
      {"tray.meeting_title", {}},
      {"tray.meeting_time", {}},
      {"tray.upcoming.0", {}},
      {"tray.attendee.3", {}},
      {"tray.empty", {}},
      {"not.an.item", {}},
  };
  for (const auto& c : cases) {
    // Clearing the app's record before each case means the comparison sees this case's events
    // alone.
    app_->clear();
    // Hiding first means a visible window afterwards can only come from this case's action.
    gtk_widget_hide(GTK_WIDGET(window));
    handle_tray_menu_event(*app_, c.id);
    EXPECT_EQ(event_names(*app_), c.events) << c.id;
    for (const auto& e : app_->emitted()) {
      EXPECT_TRUE(e.payload.is_null()) << e.event;
      EXPECT_EQ(e.label, "") << e.event;  // to every page
    }
    bool shows = c.id == "tray.checkupdates" || c.id == "tray.linkrecording";
    EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE, shows) << c.id;
    EXPECT_TRUE(app_->exit_codes().empty());
  }

  // The first toggle shows the hidden window; drain runs the work it queued before the second
  // toggle hides it again.
  gtk_widget_hide(GTK_WIDGET(window));
  handle_tray_menu_event(*app_, "tray.toggle");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  drain();
  handle_tray_menu_event(*app_, "tray.toggle");
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));

  // quit is checked last, after the loop has verified that no other id ended the application.
  handle_tray_menu_event(*app_, "tray.quit");
  EXPECT_EQ(app_->exit_codes(), std::vector<int>{0});
}

// Without a "main" window, toggle and linkrecording do nothing, checkupdates still emits its
// event, and hide_window_to_tray still answers null.
TEST_F(TrayGtk, WindowActionsWithoutAMainWindowDoNothing) {
  for (const char* id : {"tray.toggle", "tray.linkrecording", "tray.checkupdates"}) {
    handle_tray_menu_event(*app_, id);
  }
  EXPECT_EQ(event_names(*app_), std::vector<std::string>{"tray:check-updates"});
  EXPECT_EQ(call(app_, "hide_window_to_tray").body, "null");
}

// The manual start is a one-shot flag: false before any request, true once after requests, then
// false again.
TEST_F(TrayGtk, ManualStartsAreAnnouncedAndTakenOnce) {
  EXPECT_EQ(call(app_, "recorder_take_manual_start").body, "false");
  // Not recording and not blocked: the autopilot item and the command both start by hand.
  handle_tray_menu_event(*app_, "tray.autopilot");
  EXPECT_EQ(event_names(*app_), std::vector<std::string>{"recorder:manual-start"});
  EXPECT_EQ(call(app_, "recorder_request_manual_start").body, "null");
  EXPECT_EQ(event_names(*app_),
            (std::vector<std::string>{"recorder:manual-start", "recorder:manual-start"}));
  // Two requests were made, yet only one take answers true: requests set the flag rather than
  // count up.
  EXPECT_EQ(call(app_, "recorder_take_manual_start").body, "true");
  EXPECT_EQ(call(app_, "recorder_take_manual_start").body, "false");
}

// hide_window_to_tray hides "main"; set_authenticated false closes a registered "recorder-bar"
// window, while true leaves it.
TEST_F(TrayGtk, GeneralCommandsOnTheWindowAndTheRecorderBar) {
  GtkWindow* window = make_main_window();
  gtk_widget_show(GTK_WIDGET(window));
  EXPECT_EQ(call(app_, "hide_window_to_tray").body, "null");
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));

  GtkWidget* bar = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  app_->set_window("recorder-bar", GTK_WINDOW(bar));
  EXPECT_EQ(call(app_, "set_authenticated", {{"authed", true}}).body, "null");
  // drain lets queued work from the command run before the window is looked up.
  drain();
  EXPECT_NE(app_->gtk_window("recorder-bar"), nullptr);
  EXPECT_EQ(call(app_, "set_authenticated", {{"authed", false}}).body, "null");
  drain();
  EXPECT_EQ(app_->gtk_window("recorder-bar"), nullptr);  // closed
  // The test destroys the toplevel it created itself.
  gtk_widget_destroy(bar);
  // Without a bar there is nothing to close.
  EXPECT_EQ(call(app_, "set_authenticated", {{"authed", false}}).body, "null");
  drain();
  // "main" stays registered through all of this.
  EXPECT_NE(app_->gtk_window("main"), nullptr);
}

TEST(GeneralCommands, InPlaceUpdatesNeedAnAppImage) {
  auto app = FakeApp::create();
  // getenv's pointer may not survive setenv, so its text is copied into saved first.
  const char* old = std::getenv("APPIMAGE");
  std::string saved = old ? old : "";
  ::setenv("APPIMAGE", "", 1);
  // An empty APPIMAGE still answers true; only an unset variable answers false.
  EXPECT_EQ(call(app, "update_in_place_supported").body, "true");
  ::setenv("APPIMAGE", "/opt/Dorv.AppImage", 1);
  EXPECT_EQ(call(app, "update_in_place_supported").body, "true");
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(call(app, "update_in_place_supported").body, "false");
  // The environment is restored for later tests; if the variable was unset at the start, it stays
  // unset.
  if (old) ::setenv("APPIMAGE", saved.c_str(), 1);
}

// Consent is process-wide and starts false; the test ends with it false again, so later tests see
// the default.
TEST(GeneralCommands, ScreenshotConsentIsAProcessSwitch) {
  auto app = FakeApp::create();
  EXPECT_FALSE(edge::screenshot_consent());
  EXPECT_EQ(call(app, "edge_set_screenshot_consent", {{"enabled", true}}).body, "null");
  EXPECT_TRUE(edge::screenshot_consent());
  EXPECT_EQ(call(app, "edge_set_screenshot_consent", {{"enabled", false}}).body, "null");
  EXPECT_FALSE(edge::screenshot_consent());
}

TEST(GeneralCommands, NotifyAnswersNullEvenWithoutANotificationService) {
  auto app = FakeApp::create();
  // notify answers null even when title and body are empty.
  EXPECT_EQ(call(app, "notify", {{"title", ""}, {"body", ""}}).body, "null");
  EXPECT_EQ(call(app, "notify", {{"title", "Title"}, {"body", "Body"}}).body, "null");
}

// Each command runs through the dispatcher; error bodies are JSON strings and are parsed before
// being compared.
TEST(GeneralCommands, TheOtherCommandsAnswerThroughTheDispatcher) {
  auto app = FakeApp::create();
  auto info = call(app, "device_info", Json::object());
  ASSERT_TRUE(info.ok) << info.body;
  // The expected text is what a Linux x86_64 machine reports.
  EXPECT_EQ(Json::parse(info.body)["os"], "Linux (x86_64)");
  auto system = call(app, "system_info", Json::object());
  ASSERT_TRUE(system.ok) << system.body;
  EXPECT_EQ(Json::parse(system.body).size(), 6u);
  auto settings = call(app, "open_screen_recording_settings");
  EXPECT_FALSE(settings.ok);
  EXPECT_EQ(Json::parse(settings.body), "open privacy settings is not available on this platform");
  // Paths must be absolute, and URLs are refused when their scheme is not allowed, as ftp is here.
  auto relative = call(app, "open_path", {{"path", "docs/x.pdf"}});
  EXPECT_FALSE(relative.ok);
  EXPECT_EQ(Json::parse(relative.body), "refused to open a non-absolute path: docs/x.pdf");
  auto ftp = call(app, "open_in_default_browser", {{"url", "ftp://x"}});
  EXPECT_FALSE(ftp.ok);
  EXPECT_EQ(Json::parse(ftp.body), "refused to open URL with disallowed scheme: ftp://x");
}

}  // namespace
}  // namespace dorv::app
