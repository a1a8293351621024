// Loses memory on purpose, in the places where a leak of ours has a desktop library's frames on its
// stack: a GLib idle callback, a GObject signal handler, and a string from g_strdup that is never
// freed. LeakSanitizer drops a leak when any frame of its stack matches a suppression, so a
// suppression that names a whole library would hide all three; the sanitizer build's tests run this
// with the real suppressions and pass only when the leak is reported.
#include <gio/gio.h>

#include <cstring>
#include <string_view>

namespace {

// Where the lost block is written before it is dropped: the compiler may not remove the allocation.
void* volatile last_block = nullptr;

[[gnu::noinline]] void lose(void* block) {
  last_block = block;
  last_block = nullptr;
}

[[gnu::noinline]] gboolean leak_in_idle_callback(gpointer loop) {
  lose(new char[48]{});
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

[[gnu::noinline]] void leak_in_signal_handler(GCancellable*, gpointer) {
  lose(new char[48]{});
}

[[gnu::noinline]] void leak_from_g_strdup() {
  lose(g_strdup("a string nobody frees"));
}

void run_idle_callback() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_idle_add(leak_in_idle_callback, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

void emit_signal() {
  GCancellable* cancellable = g_cancellable_new();
  g_signal_connect(cancellable, "cancelled", G_CALLBACK(leak_in_signal_handler), nullptr);
  g_cancellable_cancel(cancellable);
  g_object_unref(cancellable);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view place = argc > 1 ? argv[1] : "";
  if (place == "idle") {
    run_idle_callback();
  } else if (place == "signal") {
    emit_signal();
  } else if (place == "g_strdup") {
    leak_from_g_strdup();
  } else {
    g_printerr("usage: %s idle|signal|g_strdup\n", argv[0]);
    return 2;
  }
  return 0;
}
