// Resources the shell hands to pages by id (files opened with "plugin:fs|open", …), so that
// one command, "plugin:resources|close", can close any of them. A resource is closed when its
// id is closed and nothing still uses it (an operation in flight keeps its own reference), or
// when the app ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "dorv/shell/app.hpp"

namespace dorv::shell {

struct Resource {
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  std::uint64_t add(std::shared_ptr<Resource> resource);
  // False when no resource has that id.
  bool close(std::uint64_t id);
  template <class T>
  std::shared_ptr<T> get(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = resources_.find(id);
    return it == resources_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Resource>> resources_;
};

// The app's table, created on first use.
std::shared_ptr<ResourceTable> resource_table(AppHandle& app);

// "plugin:resources|close" {rid}.
void close_resource_command(AppHandle& app, InvokeRequest& call);

}  // namespace dorv::shell
