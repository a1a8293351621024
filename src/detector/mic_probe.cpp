/*
 * Implements both probe forms over libpulse's plain main loop: connect a context, list sources to
 * learn which are monitors of outputs, then list source outputs and classify each named stream.
 * Every wait runs through iterate_until against one absolute deadline, so connecting and both
 * lists share one time budget. probe_mic_capture builds and frees its loop and context per call;
 * MicProbeConnection keeps them in a Connection and rebuilds them once when a kept one stops
 * answering.
 */
#include "detector/mic_probe.hpp"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/version.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "dorv/common/utf8.hpp"

namespace dorv::app {
namespace {

using Clock = std::chrono::steady_clock;

struct MainloopDeleter {
  void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
// Disconnects before dropping the reference; wherever a context is held, its unique_ptr is
// declared after the loop's, so the context is destroyed first and never outlives its main loop.
struct ContextDeleter {
  void operator()(pa_context* context) const {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
// Cancels an operation still running when finish leaves early, so its callback cannot fire later
// with a ListState that is gone.
struct OperationDeleter {
  void operator()(pa_operation* operation) const {
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
};

// One main-loop round that sleeps in poll at most until `deadline`. False on an iteration
// error or when the deadline has passed.
bool iterate_until(pa_mainloop* loop, Clock::time_point deadline) {
  // The remaining time goes to prepare as a timeout in microseconds, e.g. 1.5 s left becomes
  // 1500000.
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  // Whole rounds of prepare/poll/dispatch: a timeout in prepare bounds the poll.
  if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0) return false;
  if (pa_mainloop_poll(loop) < 0) return false;
  if (pa_mainloop_dispatch(loop) < 0) return false;
  return true;
}

// atoi reads only the leading major number of the version text, e.g. "15.0" gives 15.
bool library_is_recent_enough() {
  const char* version = pa_get_library_version();
  return version && std::atoi(version) >= 8;
}

// One ListState serves both lists in order: the output list consults the monitor_sources that the
// source list filled in, so the source list must finish first.
struct ListState {
  std::set<std::uint32_t> monitor_sources;
  std::string own_pipewire_name;
  std::string own_plugin_name;
  MicCapture answer;
  bool done = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* state = static_cast<ListState*>(data);
  // Any nonzero eol ends the listing, whether it is the normal end or an error.
  if (eol != 0) {
    state->done = true;
    return;
  }
  if (info && info->monitor_of_sink != PA_INVALID_INDEX) state->monitor_sources.insert(info->index);
}

void on_source_output(pa_context*, const pa_source_output_info* info, int eol, void* data) {
  auto* state = static_cast<ListState*>(data);
  if (eol != 0) {
    state->done = true;
    return;
  }
  // Streams that record from an output's monitor, and streams without application.name, set
  // neither flag.
  if (!info || state->monitor_sources.contains(info->source)) return;
  const char* name = pa_proplist_gets(info->proplist, "application.name");
  if (!name) return;
  state->answer.any = true;
  // The two names are those our own ALSA capture appears under, so only a stream with some other
  // name sets other.
  if (name != state->own_pipewire_name && name != state->own_plugin_name) state->answer.other = true;
}

// Runs one list operation to its end within the deadline.
bool finish(pa_mainloop* loop, pa_context* context, pa_operation* started, ListState& state,
            Clock::time_point deadline) {
  if (!started) return false;
  std::unique_ptr<pa_operation, OperationDeleter> operation(started);
  // Reset because the same ListState ran the previous list and left done true.
  state.done = false;
  // Iterates until the callback sets done; a cancelled operation, a context that went bad or the
  // deadline ends the wait as a failure.
  while (!state.done) {
    if (pa_operation_get_state(operation.get()) == PA_OPERATION_CANCELLED) return false;
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return false;
    if (!iterate_until(loop, deadline)) return false;
  }
  return true;
}

}  // namespace

std::string mic_probe_client_name() {
  std::error_code error;
  // Reads the link target of the running executable; an error leaves the name empty, which selects
  // the fixed fallback.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  std::string name = error ? std::string() : exe.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return "dorv-desktop";
  return name;
}

namespace {

// Connects `context` within the deadline; false when it does not become ready.
bool connect_within(pa_mainloop* loop, pa_context* context, Clock::time_point deadline) {
  // No server address and no flags, so libpulse picks its default server.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return false;
  for (;;) {
    auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) return true;
    if (!PA_CONTEXT_IS_GOOD(state)) return false;
    if (!iterate_until(loop, deadline)) return false;
  }
}

// The two list requests on a ready connection.
MicProbeAnswer list_captures(pa_mainloop* loop, pa_context* context, const std::string& client,
                             Clock::time_point deadline) {
  ListState lists;
  lists.own_pipewire_name = "PipeWire ALSA [" + client + "]";
  lists.own_plugin_name = "ALSA plug-in [" + client + "]";
  if (!finish(loop, context, pa_context_get_source_info_list(context, on_source, &lists), lists, deadline)) {
    return std::nullopt;
  }
  if (!finish(loop, context, pa_context_get_source_output_info_list(context, on_source_output, &lists), lists,
              deadline)) {
    return std::nullopt;
  }
  return lists.answer;
}

}  // namespace

MicProbeAnswer probe_mic_capture(std::chrono::milliseconds deadline_after) {
  // The deadline is fixed before anything else, so creating the loop and connecting both count
  // against it.
  const auto deadline = Clock::now() + deadline_after;
  std::unique_ptr<pa_mainloop, MainloopDeleter> loop(pa_mainloop_new());
  if (!loop) return std::nullopt;
  const std::string client = mic_probe_client_name();
  if (!library_is_recent_enough()) return std::nullopt;
  std::unique_ptr<pa_context, ContextDeleter> context(
      pa_context_new(pa_mainloop_get_api(loop.get()), client.c_str()));
  if (!context) return std::nullopt;
  if (!connect_within(loop.get(), context.get(), deadline)) return std::nullopt;
  return list_captures(loop.get(), context.get(), client, deadline);
}

// Members are destroyed in reverse order, so the context goes before its loop.
struct MicProbeConnection::Connection {
  std::unique_ptr<pa_mainloop, MainloopDeleter> loop;
  std::unique_ptr<pa_context, ContextDeleter> context;
};

MicProbeConnection::MicProbeConnection() = default;
MicProbeConnection::~MicProbeConnection() = default;

MicProbeAnswer MicProbeConnection::probe(std::chrono::milliseconds deadline_after) {
  // Taken before the lock, so time spent waiting behind another caller's probe counts against this
  // call's deadline.
  const auto deadline = Clock::now() + deadline_after;
  std::lock_guard lock(mutex_);
  if (client_.empty()) client_ = mic_probe_client_name();
  if (!library_is_recent_enough()) return std::nullopt;
  // A kept connection that went bad (the server restarted) is replaced once within the call.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // kept records whether this round reused a connection: a kept one that fails to list is
    // dropped and a fresh one is tried in the second round, while a fresh one that fails ends the
    // call as unavailable.
    const bool kept = connection_ != nullptr;
    if (!connection_) {
      auto fresh = std::make_unique<Connection>();
      fresh->loop.reset(pa_mainloop_new());
      if (!fresh->loop) return std::nullopt;
      fresh->context.reset(pa_context_new(pa_mainloop_get_api(fresh->loop.get()), client_.c_str()));
      if (!fresh->context || !connect_within(fresh->loop.get(), fresh->context.get(), deadline)) return std::nullopt;
      connection_ = std::move(fresh);
    }
    auto answer = list_captures(connection_->loop.get(), connection_->context.get(), client_, deadline);
    if (answer) return answer;
    connection_.reset();
    if (!kept) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace dorv::app
