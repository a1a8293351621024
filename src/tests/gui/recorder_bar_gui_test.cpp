// The recorder bar in the real shell on a private 1920x1080 Xvfb: its window settings, place
// and input shape as the X server reports them, a second request that changes nothing, the
// input shape following a resize, and the bar closed again. The app runs once.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brand/picked_paths.hpp"
#include "dorv/config/capabilities.hpp"
#include "dorv/config/context.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/asset_table.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "lib/dispatcher.hpp"
#include "recording/companions.hpp"
#include "recording/recorder.hpp"
#include "recording/recorder_bar.hpp"
#include "xvfb_helpers.hpp"

// From GDK's X11 backend; its header pulls in Xlib's macros (None, Status …), which clash with
// ours.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

using dorv::Json;
namespace shell = dorv::shell;
namespace app = dorv::app;

namespace {

using dorv::shell::testing::run_js;

struct Rect {
  int x, y, width, height;
  bool operator==(const Rect&) const = default;
};

struct Seen {
  bool ran = false;
  bool mapped = false;
  std::string title;
  int width = 0, height = 0;
  int x = -1, y = -1;
  bool resizable = true, decorated = true, focus_on_map = true, accept_focus = false, has_focus = true;
  int visual_depth = 0;
  bool above = false;
  std::vector<Rect> shape;
  bool same_after_second_request = false;
  int bar_windows_after_second_request = 0;
  std::vector<Rect> shape_after_resize;
  std::string set_size_answer;
  bool closed = false;
  std::string muted_after_click;   // the mic button shows muted once clicked
  std::string muted_after_state;   // … and live again after a state event with the mutes reset
} seen;

// Waits for the bar's page and its microphone button; `then` runs after.
constexpr const char* kMicButton = R"JS(
  const sleep = () => new Promise((r) => setTimeout(r, 25));
  for (let i = 0; i < 2400 && !window.__DORV__; i++) await sleep();
  const mic = () => [...document.querySelectorAll("button")].find((b) => /microphone/.test(b.title));
  for (let i = 0; i < 2400 && !mic(); i++) await sleep();
)JS";

std::vector<Rect> input_shape(xcb_connection_t* conn, xcb_window_t window) {
  std::vector<Rect> rects;
  auto cookie = xcb_shape_get_rectangles(conn, window, XCB_SHAPE_SK_INPUT);
  if (auto* reply = xcb_shape_get_rectangles_reply(conn, cookie, nullptr)) {
    const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(reply);
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(reply); ++i) {
      rects.push_back({r[i].x, r[i].y, r[i].width, r[i].height});
    }
    free(reply);
  }
  return rects;
}

xcb_atom_t atom(xcb_connection_t* conn, const char* name) {
  auto* reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, std::strlen(name), name), nullptr);
  xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  free(reply);
  return a;
}

bool has_state(xcb_connection_t* conn, xcb_window_t window, const char* state) {
  xcb_atom_t wanted = atom(conn, state);
  auto cookie = xcb_get_property(conn, 0, window, atom(conn, "_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64);
  auto* reply = xcb_get_property_reply(conn, cookie, nullptr);
  bool found = false;
  if (reply) {
    auto* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(reply));
    for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i) found |= atoms[i] == wanted;
    free(reply);
  }
  return found;
}

// Calls `fn` after `ms` milliseconds on the main loop.
void after(unsigned ms, std::function<void()> fn) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Polls until `test` holds (at most ~30 s: the machine may be busy), then calls `next`.
void when(std::function<bool()> test, std::function<void()> next, int tries = 600) {
  if (test() || tries == 0) return next();
  after(50, [test, next, tries] { when(test, next, tries - 1); });
}

void inspect(shell::AppHandle& handle) {
  GtkWindow* window = handle.gtk_window(app::kRecorderBarLabel);
  GtkWidget* widget = GTK_WIDGET(window);
  seen.mapped = true;
  seen.title = gtk_window_get_title(window);
  gtk_window_get_size(window, &seen.width, &seen.height);
  gdk_window_get_origin(gtk_widget_get_window(widget), &seen.x, &seen.y);
  seen.resizable = gtk_window_get_resizable(window);
  seen.decorated = gtk_window_get_decorated(window);
  seen.focus_on_map = gtk_window_get_focus_on_map(window);
  seen.accept_focus = gtk_window_get_accept_focus(window);
  seen.has_focus = gtk_window_is_active(window);
  seen.visual_depth = gdk_visual_get_depth(gtk_widget_get_visual(widget));
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  const xcb_window_t xid = static_cast<xcb_window_t>(gdk_x11_window_get_xid(gtk_widget_get_window(widget)));
  seen.above = has_state(conn, xid, "_NET_WM_STATE_ABOVE");
  seen.shape = input_shape(conn, xid);

  // A second request while the bar is open builds nothing.
  app::spawn_recorder_bar_thread(handle);
  after(300, [&handle, window, conn, xid] {
    seen.same_after_second_request = handle.gtk_window(app::kRecorderBarLabel) == window;
    auto labels = handle.window_labels();
    seen.bar_windows_after_second_request = static_cast<int>(std::count(labels.begin(), labels.end(), app::kRecorderBarLabel));
    // The page widens the bar for notes (through the shell's window operation, as the bar's
    // page does): the input region follows.
    WebKitWebView* view = handle.webview(app::kRecorderBarLabel);
    when([view] { return !webkit_web_view_is_loading(view); }, [view, &handle] {
      // The microphone muted from the bar, then a new session resets the mutes and announces
      // its state: the bar must show the microphone live again.
      run_js(view,
             std::string(kMicButton) +
                 "mic().click();"
                 "for (let i = 0; i < 2400 && !mic().classList.contains('muted'); i++) await sleep();"
                 "return mic().classList.contains('muted');",
             [view, &handle](std::string answer) {
               seen.muted_after_click = answer;
               app::process_recorder().set_mic_muted(false);
               handle.emit(app::kRecordingStateEvent, app::idle_recording_state());
               run_js(view,
                      std::string(kMicButton) +
                          "for (let i = 0; i < 2400 && mic().classList.contains('muted'); i++) await sleep();"
                          "return mic().classList.contains('muted');",
                      [view](std::string live) {
                        seen.muted_after_state = live;
                        run_js(view,
                               "for (let i = 0; i < 2400 && !window.__DORV__; i++) await new Promise((r) => setTimeout(r, 25));"
                               "return await window.__DORV__.invoke('plugin:window|set_size', {width: 320, height: 328});",
                               [](std::string size) { seen.set_size_answer = size; });
                      });
             });
    });
    // Under load the resize and its size-allocate can take a while: wait for the shape itself,
    // and for the page's answer, which would be lost if the bar closed first.
    when([conn, xid] {
           return !seen.set_size_answer.empty() && input_shape(conn, xid) == std::vector<Rect>{{0, 0, 320, 328}};
         },
         [&handle, conn, xid] {
           seen.shape_after_resize = input_shape(conn, xid);
           xcb_disconnect(conn);
           app::close_recorder_bar(handle);
           after(200, [&handle] {
             seen.closed = handle.gtk_window(app::kRecorderBarLabel) == nullptr;
             handle.exit(0);
           });
         });
  });
}

void run_app_once() {
  auto context = dorv::config::generate_context(&dorv_embedded_assets());
  context.config.identifier = "dev.dorv.recorderbartest.p" + std::to_string(getpid());
  context.access = dorv::config::build_access_record();

  shell::Builder builder;
  builder.manage(std::make_shared<app::PickedPaths>())
      .invoke_handler(app::invoke_handler)
      .setup([](shell::AppHandle& handle) -> dorv::Status {
        seen.ran = true;
        // Two requests at once: one bar.
        app::spawn_recorder_bar_thread(handle);
        app::spawn_recorder_bar_thread(handle);
        when([&handle] {
          GtkWindow* bar = handle.gtk_window(app::kRecorderBarLabel);
          return bar && gtk_widget_get_mapped(GTK_WIDGET(bar));
        }, [&handle] {
          if (!handle.gtk_window(app::kRecorderBarLabel)) return handle.exit(0);
          after(300, [&handle] { inspect(handle); });
        });
        return {};
      });
  auto built = builder.build(std::move(context));
  if (!built) return;
  dorv::shell::testing::run_with_watchdog(*built, "recorder_bar_gui_tests");
}

TEST(RecorderBarGui, SettingsPlaceAndInputShape) {
  ASSERT_TRUE(seen.ran);
  ASSERT_TRUE(seen.mapped);
  EXPECT_EQ(seen.title, "ZyQ Recording");  // the configured brand short name
  EXPECT_EQ(seen.width, 52);
  EXPECT_EQ(seen.height, 328);
  EXPECT_EQ(seen.x, 0);
  EXPECT_EQ(seen.y, 376);
  EXPECT_FALSE(seen.resizable);
  EXPECT_FALSE(seen.decorated);
  EXPECT_FALSE(seen.focus_on_map);
  EXPECT_TRUE(seen.accept_focus);  // it can still take the focus later
  EXPECT_FALSE(seen.has_focus);
  EXPECT_EQ(seen.visual_depth, 32);  // an RGBA visual
  EXPECT_TRUE(seen.above);
  EXPECT_EQ(seen.shape, (std::vector<Rect>{{0, 0, 52, 328}}));
}

TEST(RecorderBarGui, ASecondRequestChangesNothing) {
  EXPECT_TRUE(seen.same_after_second_request);
  EXPECT_EQ(seen.bar_windows_after_second_request, 1);
}

TEST(RecorderBarGui, TheMicrophoneShowsLiveAfterAStateWithTheMutesReset) {
  EXPECT_EQ(seen.muted_after_click, "true");
  EXPECT_EQ(seen.muted_after_state, "false");
}

TEST(RecorderBarGui, InputShapeFollowsTheWidth) {
  EXPECT_EQ(seen.set_size_answer, "null");
  EXPECT_EQ(seen.shape_after_resize, (std::vector<Rect>{{0, 0, 320, 328}}));
  EXPECT_TRUE(seen.closed);
}

}  // namespace

int main(int argc, char** argv) {
  const bool run = dorv::shell::testing::init_gui_test(argc, argv);
  std::unique_ptr<dorv::test::PrivateXvfb> xvfb;
  if (run) {
    // A display of the test's own: window state here must not meet other tests' windows.
    xvfb = std::make_unique<dorv::test::PrivateXvfb>(1920, 1080, 24);
    if (xvfb->ok()) ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    run_app_once();
  }
  return RUN_ALL_TESTS();
}
