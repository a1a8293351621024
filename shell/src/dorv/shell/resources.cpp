/*
 * Keeps the app's resources in one mutex-guarded map from ids to shared pointers, with ids counted
 * up from 1, and serves the close command on it. `resource_table` finds the table in the app's
 * managed state or makes it there, so all callers for one app share a single table.
 */
#include "dorv/shell/resources.hpp"

#include <fmt/format.h>

#include "dorv/shell/extensions/support.hpp"

namespace dorv::shell {

std::uint64_t ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  // The counter only grows, so an id is not handed out again after it is closed.
  auto id = next_id_++;
  resources_.emplace(id, std::move(resource));
  return id;
}

bool ResourceTable::close(std::uint64_t id) {
  std::shared_ptr<Resource> closing;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = resources_.find(id);
  if (it == resources_.end()) return false;
  // Moved out so the map entry goes under the lock, while the last reference, and with it the
  // resource's destructor, drops after the lock_guard is gone.
  closing = std::move(it->second);
  resources_.erase(it);
  return true;
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return resources_.size();
}

std::shared_ptr<ResourceTable> resource_table(AppHandle& app) {
  // One creation even when two threads ask first at once.
  static std::mutex creating;
  std::lock_guard lock(creating);
  auto table = app.state<ResourceTable>();
  if (!table) {
    table = std::make_shared<ResourceTable>();
    app.manage<ResourceTable>(table);
  }
  return table;
}

void close_resource_command(AppHandle& app, InvokeRequest& call) {
  auto args = ext::args_object(call);
  if (!args) return call.responder.reject(args.error());
  auto rid = json_u64(**args, "rid");
  if (!rid) return call.responder.reject("missing required key rid (a resource id)");
  if (!resource_table(app)->close(*rid)) return call.responder.reject(fmt::format("no resource with id {}", *rid));
  call.responder.resolve(nullptr);
}

}  // namespace dorv::shell
