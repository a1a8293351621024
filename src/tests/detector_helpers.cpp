/*
 * Starts the child processes, private bus and socket that the detector tests use as peers.
 * X11Clients talks to its helper over a line protocol: it writes requests to the helper's stdin
 * and reads one reply line per request from its stdout. NotificationPeer's constructor blocks
 * until its own GLib main-loop thread has connected to a private bus, registered the notifications
 * object and asked for the name. Notify calls then arrive on that thread and are appended under
 * mutex_, and received() reads them back as a copy. The destructor quits that loop and joins the
 * thread before stopping the bus.
 */
#include "detector_helpers.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include "dorv/common/testing/build_tree.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::test {
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  // Checks the condition every 20 ms until it holds or `limit` runs out, and passes on the result
  // of eventually.
  return ::dorv::testing::eventually(condition, limit, 20ms);
}

namespace {

// One line from `fd` (blocking), without its line feed.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    // Reads one byte at a time so that nothing past the line feed is taken from the pipe, which
    // leaves the next reply whole for the next call.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error gives nullopt even when part of a line was read; for example "rea"
    // followed by exit never equals "ready".
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

X11Clients::X11Clients(std::vector<std::string> args) {
  // The helper's stderr is inherited, so its diagnostics appear in the test's output.
  auto child = spawn_child({.program = ::dorv::build_tree::binary_dir() + "/tests/dorv_x11_clients",
                            .args = std::move(args),
                            .stdin_mode = Stdio::Pipe,
                            .stdout_mode = Stdio::Pipe,
                            .stderr_mode = Stdio::Inherit});
  // If the spawn fails, child_ stays empty and ok_ stays false, so relist returns false without
  // touching child_.
  if (!child) return;
  child_ = std::move(*child);
  // Blocks until the helper's first line, and only the exact line "ready" counts as success.
  ok_ = read_line(child_->stdout_pipe().get()) == "ready";
}

bool X11Clients::relist(const std::vector<int>& indices) {
  if (!ok_) return false;
  std::string line;
  // Indices {1, 0} give "1 0 \n", and an empty list gives just "\n".
  for (int index : indices) line += std::to_string(index) + " ";
  line += "\n";
  if (::write(child_->stdin_pipe().get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  // A short write fails above with no retry; otherwise the helper must answer exactly "ok".
  return read_line(child_->stdout_pipe().get()) == "ok";
}

RecordingStream::RecordingStream(const std::string& source, const std::optional<std::string>& application_name) {
  std::vector<std::string> args = {"--raw"};
  // An empty source leaves out --device, so parec records from the server's default source.
  if (!source.empty()) args.push_back("--device=" + source);
  if (application_name) args.push_back("--property=application.name=" + *application_name);
  // ok() only says that parec started; the stream may not be listed yet, so callers wait on
  // source_output_count.
  if (auto child = spawn_child({.program = "parec", .args = std::move(args)})) child_ = std::move(*child);
}

bool pactl(std::vector<std::string> args) {
  auto ran = run_child({.program = "pactl", .args = std::move(args)}, {.timeout = 60s});
  return ran && ran->status.success();
}

int source_output_count() {
  auto ran = run_child({.program = "pactl", .args = {"list", "short", "source-outputs"}, .stdout_mode = Stdio::Pipe},
                       {.timeout = 60s});
  if (!ran || !ran->status.success()) return -1;
  int lines = 0;
  // Counts line feeds, one per stream in the short listing; for example "12\t…\n34\t…\n" gives 2.
  // -1 above keeps failure apart from zero streams.
  for (char c : ran->out) lines += c == '\n';
  return lines;
}

namespace {

// Describes the methods that on_call answers, and the Notify argument list here must match the
// format string on_call uses to unpack it.
constexpr const char* kNotificationsXml = R"(<node>
  <interface name='org.freedesktop.Notifications'>
    <method name='Notify'>
      <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>
    </method>
    <method name='GetCapabilities'><arg type='as' direction='out'/></method>
    <method name='GetServerInformation'>
      <arg type='s' direction='out'/><arg type='s' direction='out'/>
      <arg type='s' direction='out'/><arg type='s' direction='out'/>
    </method>
    <method name='CloseNotification'><arg type='u' direction='in'/></method>
  </interface>
</node>)";

}  // namespace

struct NotificationPeerAccess {
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* peer = static_cast<NotificationPeer*>(data);
    std::string name(method);
    if (name == "Notify") {
      const gchar *app_name, *icon, *summary, *body;
      guint32 replaces;
      // The & formats borrow strings from `parameters`. They are copied into std::string while
      // `parameters` is still alive. The array, dictionary and integer arguments are skipped with
      // nullptr.
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, nullptr,
                    nullptr, nullptr);
      guint32 id;
      {
        std::lock_guard lock(peer->mutex_);
        peer->received_.push_back({app_name, summary, body});
        // The id is the count after the push, so the first notification gets 1 and the second gets
        // 2; `replaces` is ignored.
        id = static_cast<guint32>(peer->received_.size());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "dorv-test", "dorv", "1", "1.2"));
    } else {
      // CloseNotification and any other method get an empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
};

NotificationPeer::NotificationPeer() {
  const char* display = std::getenv("DISPLAY");
  const char* session_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Both variables are captured, absence included, before g_test_dbus_up changes them.
  display_.emplace("DISPLAY", display ? std::optional<std::string>(display) : std::nullopt);
  bus_address_.emplace("DBUS_SESSION_BUS_ADDRESS", session_bus ? std::optional<std::string>(session_bus) : std::nullopt);
  bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus_);  // sets DBUS_SESSION_BUS_ADDRESS for this process
  const std::string address = g_test_dbus_get_bus_address(bus_);
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<bool> ready;
  auto owned = ready.get_future();
  // Capturing `ready` by reference works because the constructor blocks on owned.get() until the
  // thread calls set_value.
  thread_ = std::thread([this, address, &ready] {
    // Making the context the thread default ties the connection, and the object's method dispatch,
    // to this thread's loop.
    g_main_context_push_thread_default(context_);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool ok = false;
    if (connection_) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
      static const GDBusInterfaceVTable vtable = {NotificationPeerAccess::on_call, nullptr, nullptr, {}};
      // A registration id above zero means success. The vtable is static because it must outlive
      // the registration, and `this` reaches on_call as its user data.
      ok = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0],
                                             &vtable, this, nullptr, nullptr) > 0;
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // Success needs both the registration and the primary-owner reply; with do-not-queue, a
        // name that is already owned gives another code and ok stays false.
        ok = ok && result == 1;  // PRIMARY_OWNER
        g_variant_unref(reply);
      } else {
        ok = false;
      }
    }
    // The value is set before the loop runs, so the constructor returns while calls that arrive
    // early wait queued in the context.
    ready.set_value(ok);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  // owned_ is false if connecting, registering or claiming the name failed; the thread still runs
  // its loop, so the destructor can always join it.
  owned_ = owned.get();
}

NotificationPeer::~NotificationPeer() {
  // The quit is queued onto the peer's own context, so it runs on the loop thread; join then waits
  // for the loop to return.
  g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  thread_.join();
  // The connection is released only after the join, so no callback can still be using it.
  if (connection_) g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  // The process's shared session-bus connection (libnotify's) reached this bus while its
  // address was the session's. By default GLib ends the process with SIGTERM once that
  // connection's bus goes away (from an idle of the context it was made in, run by whatever
  // test iterates that context next); this bus goes away on purpose, so that connection is told
  // to let the process live. A connection to any other bus is left as it is.
  const std::string address = g_test_dbus_get_bus_address(bus_);
  // The ScopedEnv members are restored only after this body, so DBUS_SESSION_BUS_ADDRESS still
  // names the test bus here.
  if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    const char* guid = g_dbus_connection_get_guid(shared);
    // The test bus's address carries its guid, so a matching guid on the shared connection means
    // that connection reached this bus.
    if (guid && address.find(std::string("guid=") + guid) != std::string::npos) {
      g_dbus_connection_set_exit_on_close(shared, FALSE);
    }
    g_object_unref(shared);
  }
  // Stop, not down, and the object is left alone (its disposal would run "down"): libnotify
  // keeps the session connection for the life of the process, and "down" would wait 30 s for
  // that connection to go.
  g_test_dbus_stop(bus_);
}

std::vector<ReceivedNotification> NotificationPeer::received() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, because the loop thread may be appending at the same
  // moment.
  return received_;
}

StalledSoundServer::StalledSoundServer() {
  const std::string path = (dir_.path() / "native").string();
  server_ = "unix:" + path;
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most sizeof - 1 bytes keeps the final NUL from the zeroed struct, and a longer path
  // is cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Connections complete in the listen queue and are never read or answered.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ::listen(fd_, 16);
}

StalledSoundServer::~StalledSoundServer() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace dorv::test
