/*
 * Runs each relayed request as a coroutine spawned on a strand and bound to the cancellation
 * signal of a shared `McpTask`. The same state is recorded twice: in `tasks_`, for counting until
 * the completion handler sets `finished`, and in `ids_`, for lookup by key. Aborting erases the id
 * at once and only posts an emit of the signal to the task's strand, so the task stays counted
 * until it really ends. `reap` drops finished entries from both tables.
 */
#include "dorv/edge/ws/mcp_requests.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

#include "dorv/edge/secrets/browser_session.hpp"

namespace dorv::edge::ws {

namespace asio = boost::asio;

namespace detail {

struct McpTask {
  explicit McpTask(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;
  // Emitted only on `strand`: cancellation signals are not thread-safe.
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
};

}  // namespace detail

namespace {

bool is_abort(std::exception_ptr error) {
  try {
    // Cancellation surfaces as `operation_aborted`, which is expected after an abort and is
    // therefore not reported.
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void request_abort(const std::shared_ptr<detail::McpTask>& task) {
  if (task->finished.load()) return;
  // The lambda holds the shared state, so the emit can still run after the task has been erased
  // from both tables.
  asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::all); });
}

}  // namespace

std::optional<std::string> mcp_id_key(const Json* id) {
  if (!id) return std::nullopt;
  if (id->is_number_integer()) return to_compact(*id);  // signed and unsigned alike
  if (id->is_string() && id->get_ref<const std::string&>().size() <= kMaxMcpIdBytes) {
    return to_compact(*id);
  }
  return std::nullopt;
}

McpRequestTracker::~McpRequestTracker() = default;

void McpRequestTracker::reap() {
  std::erase_if(tasks_, [](const auto& task) { return task->finished.load(); });
  std::erase_if(ids_, [](const auto& entry) { return entry.second->finished.load(); });
}

void McpRequestTracker::start(std::string key, rt::Task<void> task, const asio::any_io_executor& executor) {
  // An empty executor means none was given, so the task gets a strand of its own on the runtime's
  // io context.
  auto state = std::make_shared<detail::McpTask>(executor ? executor : asio::any_io_executor(asio::make_strand(rt::io())));
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   state->finished.store(true);
                   if (e && !is_abort(e)) rt::report_task_exception("relayed MCP request", e);
                 }));
  tasks_.push_back(state);
  // A key already present is overwritten; its earlier task still stays in `tasks_` until it
  // finishes.
  ids_[std::move(key)] = std::move(state);
}

bool McpRequestTracker::abort(const std::string& key) {
  auto it = ids_.find(key);
  if (it == ids_.end()) return false;
  request_abort(it->second);
  ids_.erase(it);
  return true;
}

void McpRequestTracker::abort_all() {
  for (const auto& task : tasks_) request_abort(task);
  tasks_.clear();
  ids_.clear();
}

void abort_active_mcp_requests(McpRequestTracker tracker) {
  tracker.abort_all();
  // No protected-browser session outlives the connection that opened it.
  rt::spawn(close_browser_session_task(), "browser session close");
}

}  // namespace dorv::edge::ws
