#include <gtest/gtest.h>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

#include "brand/picked_paths.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/extensions/deep_link.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "lib/window_events.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;
using shell::testing::FakeApp;
using shell::WindowEvent;
using shell::WindowEventKind;

// The drop handler registers files in PickedPaths, so this state must be managed before any drop.
std::shared_ptr<FakeApp> app_with_registry() {
  auto app = FakeApp::create();
  app->manage<PickedPaths>(std::make_shared<PickedPaths>());
  return app;
}

// Runs GTK iterations until none are pending, so queued show and hide requests apply before
// visibility is read.
void settle() {
  while (gtk_events_pending()) gtk_main_iteration();
}

TEST(FileDrop, RegistersExistingFilesAndEmitsThemInOrder) {
  testing::TempDir dir;
  for (const char* name : {"a.wav", "b.png", "c.txt"}) std::ofstream(dir.path() / name) << name;
  // link.png is a symlink to b.png; the drop lists it, not b.png.
  fs::create_symlink(dir.path() / "b.png", dir.path() / "link.png");
  fs::remove(dir.path() / "c.txt");  // deleted a moment before the drop

  auto app = app_with_registry();
  on_window_event(*app, WindowEvent{WindowEventKind::DragDrop, "main",
                                    {(dir.path() / "a.wav").string(), (dir.path() / "c.txt").string(),
                                     (dir.path() / "link.png").string()},
                                    nullptr});
  auto emitted = app->emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "brand://file-drop");
  // The single event carries an empty label.
  EXPECT_EQ(emitted[0].label, "");
  // Expected paths are canonical, as the handler registers and emits them.
  fs::path root = fs::canonical(dir.path());
  // c.txt is dropped silently, and the link appears as its target, with the name "b.png" rather
  // than "link.png".
  EXPECT_EQ(emitted[0].payload, Json::parse(write_picked_files({{(root / "a.wav").string(), "a.wav"},
                                                                 {(root / "b.png").string(), "b.png"}})));
  // In the compact form each item lists "path" before "name".
  EXPECT_EQ(to_compact(emitted[0].payload),
            fmt::format(R"([{{"path":"{}","name":"a.wav"}},{{"path":"{}","name":"b.png"}}])", (root / "a.wav").string(),
                        (root / "b.png").string()));
  auto registry = app->state<PickedPaths>();
  EXPECT_TRUE(registry->contains(root / "a.wav"));
  EXPECT_TRUE(registry->contains(root / "b.png"));
  // The link's own path is not registered, only its resolved target.
  EXPECT_FALSE(registry->contains(dir.path() / "link.png"));
}

TEST(FileDrop, NothingIsEmittedForUnreadablePathsOrOtherWindows) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "a.wav") << "a";
  auto app = app_with_registry();
  // An unreadable path, an empty string and an empty drop all emit nothing.
  on_window_event(*app, WindowEvent{WindowEventKind::DragDrop, "main", {"/no/such/file", ""}, nullptr});
  on_window_event(*app, WindowEvent{WindowEventKind::DragDrop, "main", {}, nullptr});
  // A drop on "recorder-bar" is ignored even for an existing file.
  on_window_event(*app, WindowEvent{WindowEventKind::DragDrop, "recorder-bar", {(dir.path() / "a.wav").string()}, nullptr});
  EXPECT_TRUE(app->emitted().empty());
  EXPECT_FALSE(app->state<PickedPaths>()->contains(fs::canonical(dir.path() / "a.wav")));

  auto failed = pick_registry_register(*app->state<PickedPaths>(), "/no/such/file");
  ASSERT_FALSE(failed);
  // The error has the form "register <path>: canonicalize: <system error text>".
  EXPECT_EQ(failed.error(), "register /no/such/file: canonicalize: No such file or directory");
}

TEST(CloseRequest, HidesTheMainWindowOnly) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto app = FakeApp::create();
  GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* bar = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  app->set_window("main", GTK_WINDOW(main_window));
  app->set_window("recorder-bar", GTK_WINDOW(bar));
  gtk_widget_show(main_window);
  gtk_widget_show(bar);
  settle();

  bool prevent = false;
  // On "recorder-bar" the close is not prevented and the window stays shown.
  on_window_event(*app, WindowEvent{WindowEventKind::CloseRequested, "recorder-bar", {}, &prevent});
  EXPECT_FALSE(prevent);
  EXPECT_TRUE(gtk_widget_get_visible(bar));

  on_window_event(*app, WindowEvent{WindowEventKind::CloseRequested, "main", {}, &prevent});
  // On "main" the close is prevented and the window is hidden instead.
  EXPECT_TRUE(prevent);
  settle();
  EXPECT_FALSE(gtk_widget_get_visible(main_window));

  // A second start brings it back.
  on_second_start(*app, {"prog"}, "/");
  settle();
  EXPECT_TRUE(gtk_widget_get_visible(main_window));
  EXPECT_TRUE(app->emitted().empty());
  gtk_widget_destroy(main_window);
  gtk_widget_destroy(bar);
}

TEST(SecondStart, ForwardsOneLinkOfTheSchemeAndShowsTheWindow) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto app = FakeApp::create();
  // Configures the deep-link extension with the one scheme "zyq-desktop" before it is set up.
  app->mutable_context().config.plugins.emplace("deep-link", Json{{"desktop", {{"schemes", {"zyq-desktop"}}}}});
  auto deep_link = shell::make_deep_link_extension();
  ASSERT_TRUE(deep_link.setup(*app));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  app->set_window("main", GTK_WINDOW(window));

  // Ignored argument lists: none at all, only the program, two links (only a single link is
  // forwarded), another scheme, a link with a space in its host, and a flag. Each still shows the
  // main window.
  const std::vector<std::vector<std::string>> ignored = {
      {}, {"prog"}, {"prog", "zyq-desktop://a", "zyq-desktop://b"}, {"prog", "https://example.com"},
      {"prog", "zyq-desktop://bad host/"}, {"prog", "--flag"}};
  for (const auto& args : ignored) {
    gtk_widget_hide(window);
    on_second_start(*app, args, "/tmp");
    settle();
    EXPECT_TRUE(gtk_widget_get_visible(window));
  }
  EXPECT_TRUE(app->emitted().empty());

  gtk_widget_hide(window);
  on_second_start(*app, {"prog", "zyq-desktop://auth/callback?code=x"}, "/tmp");
  settle();
  EXPECT_TRUE(gtk_widget_get_visible(window));
  auto emitted = app->emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "deep-link://new-url");
  // The payload is a one-element array holding the link exactly as given.
  EXPECT_EQ(emitted[0].payload, Json::array({"zyq-desktop://auth/callback?code=x"}));
  gtk_widget_destroy(window);
}

TEST(SecondStart, WithoutAMainWindowNothingHappens) {
  // The deep-link extension is there and another window exists, hidden: only "main" may be
  // shown, and an argument that is no link emits nothing.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto app = FakeApp::create();
  app->mutable_context().config.plugins.emplace("deep-link", Json{{"desktop", {{"schemes", {"zyq-desktop"}}}}});
  auto deep_link = shell::make_deep_link_extension();
  ASSERT_TRUE(deep_link.setup(*app));
  GtkWidget* bar = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  app->set_window("recorder-bar", GTK_WINDOW(bar));

  on_second_start(*app, {"prog", "--flag"}, "/");
  on_second_start(*app, {"prog"}, "/");
  settle();
  EXPECT_FALSE(gtk_widget_get_visible(bar));
  // No "main" window was registered, so there is nothing to show.
  EXPECT_EQ(app->gtk_window("main"), nullptr);
  EXPECT_TRUE(app->emitted().empty());

  // A link still reaches the page; no window comes up for it.
  on_second_start(*app, {"prog", "zyq-desktop://x"}, "/");
  settle();
  EXPECT_FALSE(gtk_widget_get_visible(bar));
  ASSERT_EQ(app->emitted().size(), 1u);
  EXPECT_EQ(app->emitted()[0].event, "deep-link://new-url");
  gtk_widget_destroy(bar);
}

}  // namespace
}  // namespace dorv::app
