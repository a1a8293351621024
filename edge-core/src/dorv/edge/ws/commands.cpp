#include "dorv/edge/ws/commands.hpp"

#include <mutex>

#include "dorv/edge/ws/link_loop.hpp"
#include "dorv/edge/ws/link_slot.hpp"
#include "dorv/edge/ws/router.hpp"

namespace dorv::edge::ws {

std::uint64_t ws_connect(LinkContext context, std::string url, std::string token, LinkOptions options) {
  auto stop = std::make_shared<StopSignal>();
  std::uint64_t generation = 0;
  {
    auto slot = link_slot_lock();
    if (auto old = std::move(slot->stop)) old->notify_all();
    slot->outbox.reset();
    generation = ++slot->generation;
    slot->stop = stop;
    slot->host = context.host;
  }
  boost::asio::co_spawn(link_loop_executor(),
                        ws_connection_task(std::move(context), std::move(url), std::move(token),
                                           std::move(stop), generation, std::move(options)),
                        [](std::exception_ptr error) {
                          if (error) rt::report_task_exception("link connection task", error);
                        });
  return generation;
}

void ws_disconnect() {
  std::shared_ptr<LinkHost> host;
  {
    auto slot = link_slot_lock();
    if (auto old = std::move(slot->stop)) old->notify_all();
    slot->outbox.reset();
    ++slot->generation;
    host = std::move(slot->host);
  }
  fall_back_pending_permissions();
  if (host) host->report_status(LinkStatus::Closed);
}

void ws_notify_tools_changed() {
  auto slot = link_slot_lock();
  if (slot->outbox) outbox_try_send(*slot->outbox, std::string(kToolsChangedFrame));
}

namespace {
struct TranscriptionHandle {
  std::mutex mutex;
  std::unique_ptr<TranscriptionRuntimeSender> sender;
};
TranscriptionHandle& transcription_handle() {
  static auto* handle = new TranscriptionHandle;  // never destroyed: used until exit
  return *handle;
}
}  // namespace

Status edge_transcription_start(const DataDirResolver& resolve_data_dir, std::string model,
                                const std::function<std::shared_ptr<LinkHost>()>& make_host,
                                const TranscriptionRuntimeStarter& start) {
  auto& handle = transcription_handle();
  std::lock_guard lock(handle.mutex);  // held while starting: one runtime at most
  if (handle.sender) {
    handle.sender->send_model(std::move(model));
    return {};
  }
  const std::filesystem::path data_dir = DORV_TRY(resolve_data_dir());
  handle.sender = start(data_dir, std::move(model), make_host());
  return {};
}

void edge_transcription_stop() {
  std::unique_ptr<TranscriptionRuntimeSender> sender;
  {
    auto& handle = transcription_handle();
    std::lock_guard lock(handle.mutex);
    sender = std::move(handle.sender);
  }
  // Dropped here: closing the channel ends the runtime.
}

}  // namespace dorv::edge::ws
