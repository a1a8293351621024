/*
 * Tests the shell's extensions through their handle entry point, using a FakeApp. It covers the
 * file-system extension's file and resource operations, bad input and path checks, and the
 * notification extension with its bounded queue. It also covers the opener's refusals, the process
 * exit, and message dialogs driven through GTK's event loop. Most requests go through call, which
 * waits on a promise because some answers come from the blocking pool. File paths are accepted or
 * refused only by the FsPathCheck given to make_file_system_extension.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>
#include <condition_variable>

#include "dorv/common/runtime.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/builtin_commands.hpp"
#include "dorv/shell/extensions/dialog.hpp"
#include "dorv/shell/extensions/file_system.hpp"
#include "dorv/shell/extensions/notification.hpp"
#include "dorv/shell/extensions/opener.hpp"
#include "dorv/shell/extensions/process.hpp"
#include "dorv/shell/testing/binary_answer.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::shell {
namespace {

namespace fs = std::filesystem;
using dorv::testing::TempDir;
using testing::FakeApp;

struct Answer {
  bool ok = false;
  Json value;
};

// Calls one operation of `ext` and waits for its answer (which may come from the pool).
Answer call(Extension& ext, const std::shared_ptr<FakeApp>& app, const std::string& op, Payload payload,
            bool* known = nullptr) {
  // One shared promise serves both responder callbacks and outlives this frame if an answer comes
  // late.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  InvokeRequest request{"plugin:" + ext.name + "|" + op, std::move(payload), "main", app,
                        Responder([promise](bool ok, std::string body) { promise->set_value({ok, Json::parse(body)}); },
                                  [promise](BinaryAnswer bytes) {
                                    promise->set_value({true, testing::binary_as_json(std::move(bytes))});
                                  })};
  bool handled = ext.handle(request, op);
  if (known) *known = handled;
  // When handle returns false no answer will come, so this returns at once instead of blocking in
  // future.get.
  if (!handled) return {false, "unknown"};
  return future.get();
}

std::string read_all(const fs::path& path) {
  // Binary mode keeps the bytes exactly as written.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A check that allows every absolute path (in canonical form), for the file operations.
FsPathCheck allow_all() {
  // The path the check returns, here the one from canonical_for_write, is the path the extension
  // then works on.
  return [](const InvokeRequest&, std::string_view, const fs::path& path) { return canonical_for_write(path); };
}

TEST(FileSystemExtension, ReadsAndWritesFiles) {
  TempDir dir;
  auto app = FakeApp::create();
  auto ext = make_file_system_extension(allow_all());
  ASSERT_TRUE(ext.setup(*app));
  fs::path file = dir.path() / "note.txt";

  // Data can be an array of byte values (104, 105 is "hi") or a string ("!" is 33). The append
  // option adds to the file instead of replacing it, and read_file answers with the bytes as
  // numbers.
  auto wrote = call(ext, app, "write_file", Json{{"path", file.string()}, {"data", Json::array({104, 105})}});
  ASSERT_TRUE(wrote.ok) << wrote.value;
  EXPECT_EQ(read_all(file), "hi");
  auto appended = call(ext, app, "write_file",
                       Json{{"path", file.string()}, {"data", "!"}, {"options", {{"append", true}}}});
  ASSERT_TRUE(appended.ok) << appended.value;
  EXPECT_EQ(read_all(file), "hi!");
  auto read = call(ext, app, "read_file", Json{{"path", file.string()}});
  ASSERT_TRUE(read.ok) << read.value;
  EXPECT_EQ(read.value, Json::array({104, 105, 33}));

  // open answers with a numeric resource id. write on that id answers with the byte count, 5 for
  // "line\n", and after close the same id is refused by name.
  auto opened = call(ext, app, "open",
                     Json{{"path", (dir.path() / "log.txt").string()}, {"options", {{"write", true}, {"create", true}}}});
  ASSERT_TRUE(opened.ok) << opened.value;
  auto rid = opened.value.get<std::uint64_t>();
  auto written = call(ext, app, "write", Json{{"rid", rid}, {"data", "line\n"}});
  ASSERT_TRUE(written.ok) << written.value;
  EXPECT_EQ(written.value, 5);
  ASSERT_TRUE(call(ext, app, "close", Json{{"rid", rid}}).ok);
  EXPECT_EQ(read_all(dir.path() / "log.txt"), "line\n");
  auto closed = call(ext, app, "write", Json{{"rid", rid}, {"data", "x"}});
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.value, fmt::format("no open file with id {}", rid));
}

// The descriptors of this process open on `file`. Only that file's: other work of the process
// (a notification sent by an earlier test still reaching its bus) opens and closes its own.
std::size_t descriptors_open_on(const fs::path& file) {
  // The file is resolved once, so each /proc/self/fd link compares against the same canonical
  // path.
  const fs::path target = fs::canonical(file);
  std::size_t count = 0;
  // The error_code overloads keep the loop from throwing when a descriptor closes between listing
  // and reading it.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code gone;  // a descriptor closed while we look
    if (fs::read_symlink(entry.path(), gone) == target) ++count;
  }
  return count;
}

// The shell's own "plugin:resources|close", as the page calls it.
Answer close_resource(const std::shared_ptr<FakeApp>& app, Json args) {
  // answer is captured by reference and returned after handle_builtin_command, so this depends on
  // the close answering before that call returns.
  Answer answer;
  InvokeRequest request{"plugin:resources|close", std::move(args), "main", app,
                        Responder([&](bool ok, std::string body) { answer = Answer{ok, Json::parse(body)}; })};
  EXPECT_TRUE(handle_builtin_command(*app, request, "resources", "close"));
  return answer;
}

TEST(FileSystemExtension, ResourcesCloseReleasesEveryOpenedFile) {
  TempDir dir;
  auto app = FakeApp::create();
  auto ext = make_file_system_extension(allow_all());
  ASSERT_TRUE(ext.setup(*app));
  fs::path file = dir.path() / "many.txt";
  std::ofstream(file) << "x";
  EXPECT_EQ(descriptors_open_on(file), 0u);
  // Ten thousand open/close rounds through resources|close leave no descriptor on the file, so a
  // leak in the close path shows up in the count.
  for (int i = 0; i < 10000; ++i) {
    auto opened = call(ext, app, "open", Json{{"path", file.string()}});
    ASSERT_TRUE(opened.ok) << opened.value;
    auto closed = close_resource(app, Json{{"rid", opened.value}});
    ASSERT_TRUE(closed.ok) << i << ": " << closed.value;
  }
  EXPECT_EQ(descriptors_open_on(file), 0u);

  // A closed id, an unknown one and a missing one are refused; the file stays closed.
  auto opened = call(ext, app, "open", Json{{"path", file.string()}});
  // Only this file's descriptors are counted, so other work in the process does not disturb the 1.
  EXPECT_EQ(descriptors_open_on(file), 1u) << "an open resource holds its file";
  ASSERT_TRUE(close_resource(app, Json{{"rid", opened.value}}).ok);
  auto twice = close_resource(app, Json{{"rid", opened.value}});
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(twice.value, fmt::format("no resource with id {}", opened.value.get<std::uint64_t>()));
  // An id never issued and a missing rid key each get their own message.
  EXPECT_EQ(close_resource(app, Json{{"rid", 987654u}}).value, "no resource with id 987654");
  EXPECT_EQ(close_resource(app, Json::object()).value, "missing required key rid (a resource id)");
  // fs write on the id closed through resources|close is refused too, so both operations share one
  // table of ids.
  EXPECT_FALSE(call(ext, app, "write", Json{{"rid", opened.value}, {"data", "x"}}).ok);
  EXPECT_EQ(descriptors_open_on(file), 0u);
}

TEST(FileSystemExtension, RefusesBadInput) {
  TempDir dir;
  auto app = FakeApp::create();
  auto ext = make_file_system_extension(allow_all());
  ASSERT_TRUE(ext.setup(*app));
  // Cases are checked in order: a relative path, a missing key, a wrong type, a missing file with
  // the system's error text, and a folder, which is not a regular file.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"path", "relative.txt"}}, "path must be absolute: relative.txt"},
      {Json::object(), "missing required key path"},
      {Json{{"path", 5}}, "key path must be a string"},
      {Json{{"path", (dir.path() / "missing").string()}}, "read " + (dir.path() / "missing").string() + ": No such file or directory"},
      {Json{{"path", dir.path().string()}}, "read " + dir.path().string() + ": not a regular file"},
  };
  for (const auto& [args, error] : cases) {
    auto answer = call(ext, app, "read_file", args);
    EXPECT_FALSE(answer.ok) << args;
    EXPECT_EQ(answer.value, error) << args;
  }
  // A raw byte payload instead of a JSON object is refused.
  auto bytes = call(ext, app, "read_file", std::vector<std::uint8_t>{1, 2});
  EXPECT_FALSE(bytes.ok);
  // 300 is outside the byte range, so the write is refused before the file is created.
  auto bad_data = call(ext, app, "write_file", Json{{"path", (dir.path() / "x").string()}, {"data", Json::array({300})}});
  EXPECT_EQ(bad_data.value, "data must hold numbers 0 to 255");
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
  bool known = true;
  // read_text_file is not an operation of this extension, so handle returns false.
  call(ext, app, "read_text_file", Json{{"path", "/etc/hostname"}}, &known);
  EXPECT_FALSE(known);
}

TEST(FileSystemExtension, OnlyTheScopeCheckAllowsPaths) {
  TempDir dir;
  fs::path inside = dir.path() / "inside";
  fs::create_directories(inside);
  std::ofstream(dir.path() / "secret.txt") << "no";
  std::ofstream(inside / "ok.txt") << "ok";
  fs::create_symlink(dir.path() / "secret.txt", inside / "link.txt");

  auto app = FakeApp::create();
  // Without a scope check every path is refused.
  auto closed = make_file_system_extension();
  ASSERT_TRUE(closed.setup(*app));
  auto refused = call(closed, app, "read_file", Json{{"path", (inside / "ok.txt").string()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "forbidden path: " + (inside / "ok.txt").string());

  // A check that knows a scope sees canonical paths, so a link out of the scope is refused.
  auto scoped = make_file_system_extension([&](const InvokeRequest&, std::string_view, const fs::path& path) -> Result<fs::path> {
    auto canonical = canonical_for_write(path);
    if (!canonical) return canonical;
    auto relative = canonical->lexically_relative(fs::canonical(inside));
    if (relative.empty() || *relative.begin() == "..") return Err("forbidden path: " + path.string());
    return canonical;
  });
  ASSERT_TRUE(scoped.setup(*app));
  EXPECT_TRUE(call(scoped, app, "read_file", Json{{"path", (inside / "ok.txt").string()}}).ok);
  EXPECT_FALSE(call(scoped, app, "read_file", Json{{"path", (inside / "link.txt").string()}}).ok);
  EXPECT_FALSE(call(scoped, app, "read_file", Json{{"path", (inside / ".." / "secret.txt").string()}}).ok);
  EXPECT_FALSE(call(scoped, app, "write_file", Json{{"path", (dir.path() / "new.txt").string()}, {"data", "x"}}).ok);
  EXPECT_FALSE(fs::exists(dir.path() / "new.txt"));
}

// With no notification service these still answer at once. Permission is always reported as
// granted, notify answers null, and get_active answers an empty array.
TEST(NotificationExtension, AnswersAtOnceEvenWithoutANotificationService) {
  auto app = FakeApp::create();
  auto ext = make_notification_extension();
  ASSERT_TRUE(ext.setup(*app));
  EXPECT_EQ(call(ext, app, "is_permission_granted", Json::object()).value, true);
  EXPECT_EQ(call(ext, app, "request_permission", Json::object()).value, "granted");
  auto shown = call(ext, app, "notify", Json{{"options", {{"title", "Hello"}, {"body", "World"}}}});
  EXPECT_TRUE(shown.ok);
  EXPECT_EQ(shown.value, nullptr);
  EXPECT_EQ(call(ext, app, "get_active", Json::object()).value, Json::array());
  // The extension's page script must call the notify command by its full name.
  EXPECT_NE(ext.page_script.find("plugin:notification|notify"), std::string::npos);
  bool known = true;
  call(ext, app, "no_such_thing", Json::object(), &known);
  EXPECT_FALSE(known);
}

// The queue holds up to 3 waiting notifications and shows them with a function that blocks until
// released. The first push starts showing, and the test waits until that has begun, so the next
// six pushes count only waiting slots: 3 are accepted and 3 dropped.
TEST(NotificationQueue, AHungServiceHoldsOnlyItsOwnThreadAndDropsPastTheBound) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false, started = false;
  std::vector<std::string> shown;
  NotificationQueue queue(3, [&](const DesktopNotification& note) {
    std::unique_lock lock(mutex);
    started = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });  // the service hangs until released
    shown.push_back(note.title);
    changed.notify_all();
  });
  // The hung service is let go however the test ends, so that the queue's thread can finish.
  auto release = [&] {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  };
  // release_at_exit is declared after the queue, so it runs first at the end of scope. That frees
  // the hung show before the queue is destroyed.
  dorv::testing::OnExit release_at_exit(release);
  // One being shown (hung), three waiting, the rest dropped; every push returns at once.
  EXPECT_TRUE(queue.push({"0", "", ""}));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, dorv::testing::kEventuallyLimit, [&] { return started; }));
  }
  std::vector<bool> accepted;
  for (int i = 1; i <= 6; ++i) accepted.push_back(queue.push({std::to_string(i), "", ""}));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false, false}));

  // The shared blocking pool is not held by the hung service.
  auto ran = std::make_shared<std::promise<void>>();
  // A task posted to rt::blocking_pool still runs while the show is hung, so the queue's work does
  // not occupy that pool.
  boost::asio::post(rt::blocking_pool(), [ran] { ran->set_value(); });
  EXPECT_EQ(ran->get_future().wait_for(dorv::testing::kEventuallyLimit), std::future_status::ready);

  release();
  std::unique_lock lock(mutex);
  // After release the shown titles come in push order, and the dropped three never appear.
  ASSERT_TRUE(changed.wait_for(lock, dorv::testing::kEventuallyLimit, [&] { return shown.size() == 4; }));
  EXPECT_EQ(shown, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(OpenerExtension, RefusesWhatAPageShouldNotOpen) {
  auto app = FakeApp::create();
  auto ext = make_opener_extension();
  // A file URL, a javascript URL, a custom scheme and a non-URL all get the same refusal message
  // with the URL in it.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "zyq-desktop://x", "not a url"}) {
    auto answer = call(ext, app, "open_url", Json{{"url", url}});
    EXPECT_FALSE(answer.ok) << url;
    EXPECT_EQ(answer.value, fmt::format("not allowed to open url {}", url));
  }
  // open_path needs an absolute path that exists; each failure has its own message.
  EXPECT_EQ(call(ext, app, "open_path", Json{{"path", "relative"}}).value, "not an absolute path: relative");
  EXPECT_EQ(call(ext, app, "open_path", Json{{"path", "/no/such/file"}}).value, "no such file: /no/such/file");
  EXPECT_FALSE(open_uri_with_desktop("no scheme").has_value());
}

TEST(ProcessExtension, ExitAsksTheShellToExit) {
  auto app = FakeApp::create();
  auto ext = make_process_extension();
  EXPECT_TRUE(call(ext, app, "exit", Json{{"code", 3}}).ok);
  // FakeApp records the exit code it is asked for, so the test can see 3 without the process
  // exiting.
  EXPECT_EQ(app->exit_codes(), std::vector<int>{3});
}

TEST(DialogExtension, FilterPatternsIgnoreLetterCase) {
  // Each letter becomes a [lower Upper] class while digits stay as they are, and "*" passes
  // through unchanged.
  EXPECT_EQ(extension_pattern("wav"), "*.[wW][aA][vV]");
  EXPECT_EQ(extension_pattern("mp3"), "*.[mM][pP]3");
  EXPECT_EQ(extension_pattern("*"), "*");
}

TEST(DialogExtension, AMessageDialogAnswersWhenClosed) {
  // gtk_init_check needs a display, and the test stops here if there is none.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto app = FakeApp::create();
  auto ext = make_dialog_extension();
  // Each case waits for the dialog to appear, checks that no answer exists yet, then sends a
  // response. OK and Yes give true and Cancel gives false.
  for (auto [buttons, response, expected] : {std::tuple{"OkCancel", GTK_RESPONSE_OK, true},
                                             std::tuple{"OkCancel", GTK_RESPONSE_CANCEL, false},
                                             std::tuple{"YesNo", GTK_RESPONSE_YES, true}}) {
    std::optional<Answer> answer;
    InvokeRequest request{"plugin:dialog|message", Json{{"message", "Proceed?"}, {"buttons", buttons}}, "main", app,
                          Responder([&](bool ok, std::string body) { answer = Answer{ok, Json::parse(body)}; })};
    ASSERT_TRUE(ext.handle(request, "message"));
    GtkWidget* dialog = nullptr;
    (void)dorv::testing::eventually([&] {
      while (gtk_events_pending()) gtk_main_iteration();
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next) {
        if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) dialog = GTK_WIDGET(w->data);
      }
      g_list_free(windows);
      return dialog != nullptr;
    });
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(answer);  // nothing until the user answers
    // The response runs the dialog's handler, and pumping events again delivers the answer to the
    // responder.
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    while (gtk_events_pending()) gtk_main_iteration();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->value, expected) << buttons;
  }
  // A buttons value outside Ok, OkCancel and YesNo, and a missing message, are refused with errors
  // instead of showing a dialog.
  auto bad = call(ext, app, "message", Json{{"message", "x"}, {"buttons", "Maybe"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "unknown buttons `Maybe` (Ok, OkCancel or YesNo)");
  EXPECT_EQ(call(ext, app, "message", Json::object()).value, "missing required key message");
}

}  // namespace
}  // namespace dorv::shell
