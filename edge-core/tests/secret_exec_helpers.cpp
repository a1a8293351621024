#include "secret_exec_helpers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "dorv/common/async_sync.hpp"
#include "dorv/edge/secrets/active_catalog.hpp"

namespace dorv::edge::secret_testing {

SecretAlias alias_from(const Json& json) {
  auto alias = SecretAlias::from_json(json);
  EXPECT_TRUE(alias.has_value()) << (alias ? "" : alias.error()) << " in " << json.dump();
  return alias ? std::move(*alias) : SecretAlias{};
}

void set_active_catalog(std::vector<SecretAlias> aliases) {
  auto replace = [](std::vector<SecretAlias> list) -> rt::Task<void> {
    auto& catalog = edge_secret_catalog();
    auto guard = co_await catalog.lock.lock();
    catalog.aliases = std::move(list);
  };
  rt::block_on(replace(std::move(aliases)));
}

NativeSecretReader native_reader_of(NativeValues values) {
  return [values = std::move(values)](std::filesystem::path, std::string locator,
                                      std::string field) -> rt::Task<Result<std::string>> {
    auto entry = values.find(locator);
    if (entry == values.end()) co_return Err(std::string("native secret is absent from this host/profile"));
    auto value = entry->second.find(field);
    if (value == entry->second.end()) co_return Err(std::string("native secret field is absent"));
    co_return value->second;
  };
}

SecretHttpsPeer::SecretHttpsPeer(const Json& script, const std::string& cert_file, const std::string& key_file) {
  ChildCommand command;
  command.program = "/usr/bin/python3";
  command.args = {std::string(DORV_SOURCE_DIR) + "/tests/peers/secret_https.py", "--script", to_compact(script),
                  "--cert", cert_file, "--key", key_file};
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Inherit;
  auto child = spawn_child(command);
  if (!child) throw std::runtime_error("the HTTPS stand-in cannot start: " + child.error());
  child_.emplace(std::move(*child));
  reader_ = std::thread([this] { read_events(); });
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return listening_ || ended_; });
  if (!listening_) throw std::runtime_error("the HTTPS stand-in did not start");
}

SecretHttpsPeer::~SecretHttpsPeer() {
  if (child_) child_->kill_and_reap();
  if (reader_.joinable()) reader_.join();
}

void SecretHttpsPeer::read_events() {
  FILE* in = ::fdopen(child_->stdout_pipe().release(), "r");
  char* line = nullptr;
  size_t capacity = 0;
  while (::getline(&line, &capacity, in) > 0) {
    auto event = parse_json(line);
    if (!event || !event->is_object()) continue;
    std::lock_guard lock(mutex_);
    const std::string kind = event->value("event", "");
    if (kind == "listening") {
      port_ = (*event)["port"].get<int>();
      listening_ = true;
    } else if (kind == "request") {
      requests_.push_back(std::move(*event));
    } else if (kind == "closed") {
      ++closed_;
    }
    changed_.notify_all();
  }
  ::free(line);
  ::fclose(in);
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::vector<Json> SecretHttpsPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool SecretHttpsPeer::wait_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

std::size_t SecretHttpsPeer::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool SecretHttpsPeer::wait_closed(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return closed_ >= count; });
}

}  // namespace dorv::edge::secret_testing
