/*
 * Installs one GLib Unix signal source for each of the three exit signals, and each source carries
 * a heap Arrival that points at the watch's stored callback; removing a source frees its Arrival.
 */
#include "dorv/shell/exit_signals.hpp"

#include <glib-unix.h>
#include <signal.h>

namespace dorv::shell {
namespace {

constexpr int kExitSignals[3] = {SIGTERM, SIGINT, SIGHUP};

struct Arrival {
  std::function<void(int)>* on_signal;
  int signal;
};

gboolean on_arrival(gpointer data) {
  auto* arrival = static_cast<Arrival*>(data);
  (*arrival->on_signal)(arrival->signal);
  return G_SOURCE_CONTINUE;
}

}  // namespace

ExitSignalWatch::ExitSignalWatch(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
  for (int i = 0; i < 3; ++i) {
    // Arrival points into this object, so the watch must stay at this address while its sources
    // live.
    auto* arrival = new Arrival{&on_signal_, kExitSignals[i]};
    sources_[i] = g_unix_signal_add_full(G_PRIORITY_HIGH, kExitSignals[i], on_arrival, arrival,
                                         [](gpointer data) { delete static_cast<Arrival*>(data); });
  }
}

ExitSignalWatch::~ExitSignalWatch() {
  for (unsigned source : sources_)
    if (source != 0) g_source_remove(source);
}

}  // namespace dorv::shell
