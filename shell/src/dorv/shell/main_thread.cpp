#include <glib.h>

#include <functional>

#include "dorv/shell/app.hpp"

namespace dorv::shell {
namespace {

gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void run_on_main_thread(std::function<void()> fn) {
  // On the main thread the work runs at once; from other threads it is queued, and queued
  // work runs in the order it was posted. Either way, what one thread sends (channel
  // messages, then the answer) reaches the page in the order it was sent.
  if (on_main_thread()) {
    fn();
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), destroy);
}

}  // namespace dorv::shell
