/*
 * Checks that touchpad pinches on a pinned webview become "zoom:pinch" events under its label,
 * each carrying the ratio of this scale to the previous one, while the webview's own zoom level
 * stays at 1.0. Each test gets a freshly shown window holding one webview. pinch() feeds synthetic
 * two-finger gesture events straight to that webview, and ratios() reads back what the fake app
 * emitted. on_page_load runs, and pending GTK events are drained, before any pinch.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "dorv/common/testing/log_capture.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "page_zoom.hpp"

namespace dorv::app {
namespace {

using shell::testing::FakeApp;

class PageZoom : public ::testing::Test {
 protected:
  // gtk_init_check fails without a display, and the assertion stops the test there. The loop
  // afterwards drains pending events so the shown webview has a GdkWindow that pinch() can target.
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    while (gtk_events_pending()) gtk_main_iteration();
  }
  void TearDown() override { gtk_widget_destroy(window_); }

  // Delivers one touchpad-pinch event to the webview; answers whether it stopped there.
  bool pinch(GdkTouchpadGesturePhase phase, double scale) {
    GdkEvent* event = gdk_event_new(GDK_TOUCHPAD_PINCH);
    // The event holds its own reference to the view's GdkWindow, which freeing the event below
    // gives back.
    event->touchpad_pinch.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(view_))));
    event->touchpad_pinch.phase = phase;
    event->touchpad_pinch.scale = scale;
    event->touchpad_pinch.n_fingers = 2;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    bool stopped = gtk_widget_event(GTK_WIDGET(view_), event);
    gdk_event_free(event);
    return stopped;
  }

  // Every emitted event must be a pinch for `label`; each payload is read as a double, in emission
  // order.
  std::vector<double> ratios(const FakeApp& app, const std::string& label) {
    std::vector<double> out;
    for (const auto& e : app.emitted()) {
      EXPECT_EQ(e.event, "zoom:pinch");
      EXPECT_EQ(e.label, label);
      out.push_back(e.payload.get<double>());
    }
    return out;
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

TEST_F(PageZoom, PinchesBecomeRatiosForThePinchedWebviewOnly) {
  auto app = FakeApp::create();
  on_page_load(*app, view_, "zoom-main");
  on_page_load(*app, view_, "zoom-main");  // a later page load attaches nothing more
  while (gtk_events_pending()) gtk_main_iteration();

  // Ratios come out as 1.1 / 1.0 = 1.1, then 1.21 / 1.1 = 1.1. Begin and end emit nothing, and
  // every event reports itself handled.
  EXPECT_TRUE(pinch(GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 1.0));
  EXPECT_TRUE(pinch(GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 1.1));
  EXPECT_TRUE(pinch(GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 1.21));
  EXPECT_TRUE(pinch(GDK_TOUCHPAD_GESTURE_PHASE_END, 1.21));
  auto got = ratios(*app, "zoom-main");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NEAR(got[0], 1.1, 1e-9);
  EXPECT_NEAR(got[1], 1.1, 1e-9);
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view_), 1.0);

  // An update whose previous scale is 0 sends nothing; a cancelled gesture is swallowed too.
  app->clear();
  EXPECT_TRUE(pinch(GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 0.0));
  EXPECT_TRUE(pinch(GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 1.5));
  // 0.75 / 1.5 gives the only ratio, 0.5.
  EXPECT_TRUE(pinch(GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 0.75));
  EXPECT_TRUE(pinch(GDK_TOUCHPAD_GESTURE_PHASE_CANCEL, 0.75));
  got = ratios(*app, "zoom-main");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0], 0.5, 1e-9);
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view_), 1.0);
}

TEST_F(PageZoom, AWebviewRecreatedUnderAPinnedLabelIsNotPinnedAgain) {
  auto app = FakeApp::create();
  on_page_load(*app, view_, "zoom-bar");
  // SetUp replaces window_ and view_, so TearDown destroys only the second window.
  gtk_widget_destroy(window_);
  SetUp();  // a new webview under the same label
  on_page_load(*app, view_, "zoom-bar");
  while (gtk_events_pending()) gtk_main_iteration();
  pinch(GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 1.0);
  pinch(GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 1.2);
  EXPECT_TRUE(app->emitted().empty());
}

TEST_F(PageZoom, AMissingWebviewIsReported) {
  auto app = FakeApp::create();
  testing::LogCapture capture({"dorv_desktop_lib::page_zoom"});
  on_page_load(*app, nullptr, "zoom-none");
  auto lines = capture.texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "page zoom not pinned, pinch will zoom the app: no webview for label zoom-none");
}

}  // namespace
}  // namespace dorv::app
