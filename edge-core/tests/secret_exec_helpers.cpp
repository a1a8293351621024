/*
 * Implements the secret executor test helpers: alias parsing that turns failures into test
 * failures, direct replacement of the process-wide active catalog under its lock, a map-backed
 * native reader, and the HTTPS peer wrapper. SecretHttpsPeer starts the Python peer through
 * ReportingPeer and sorts its reports into a request log and a count of closed connections. The
 * accessors and waits read that log and count only through the peer's locked and wait_until calls.
 */
#include "secret_exec_helpers.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "dorv/common/async_sync.hpp"
#include "dorv/edge/secrets/active_catalog.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge::secret_testing {

SecretAlias alias_from(const Json& json) {
  auto alias = SecretAlias::from_json(json);
  // Records a failure but still returns a default alias, so the calling test can go on.
  EXPECT_TRUE(alias.has_value()) << (alias ? "" : alias.error()) << " in " << json.dump();
  return alias ? std::move(*alias) : SecretAlias{};
}

void set_active_catalog(std::vector<SecretAlias> aliases) {
  // The catalog changes only while its lock is held; block_on runs the coroutine to completion
  // before returning.
  auto replace = [](std::vector<SecretAlias> list) -> rt::Task<void> {
    auto& catalog = edge_secret_catalog();
    auto guard = co_await catalog.lock.lock();
    catalog.aliases = std::move(list);
  };
  rt::block_on(replace(std::move(aliases)));
}

NativeSecretReader native_reader_of(NativeValues values) {
  // The folder argument is ignored. Lookup goes by locator, then by field, and each kind of miss
  // gives its own error text.
  return [values = std::move(values)](std::filesystem::path, std::string locator,
                                      std::string field) -> rt::Task<Result<std::string>> {
    auto entry = values.find(locator);
    if (entry == values.end()) co_return Err(std::string("native secret is absent from this host/profile"));
    auto value = entry->second.find(field);
    if (value == entry->second.end()) co_return Err(std::string("native secret field is absent"));
    co_return value->second;
  };
}

namespace {

ChildCommand https_peer_command(const Json& script, const std::string& cert_file, const std::string& key_file) {
  ChildCommand command;
  command.program = "/usr/bin/python3";
  // The script is passed as a single compact JSON argument.
  command.args = {std::string(::dorv::build_tree::source_dir()) + "/tests/peers/secret_https.py", "--script", to_compact(script),
                  "--cert", cert_file, "--key", key_file};
  command.stderr_mode = Stdio::Inherit;
  return command;
}

}  // namespace

SecretHttpsPeer::SecretHttpsPeer(const Json& script, const std::string& cert_file, const std::string& key_file)
    : peer_(https_peer_command(script, cert_file, key_file), "the HTTPS stand-in", [this](Json& report) {
        // Runs once for each report from the peer; events other than request and closed are
        // ignored.
        const std::string kind = report.value("event", "");
        if (kind == "request") {
          requests_.push_back(std::move(report));
        } else if (kind == "closed") {
          ++closed_;
        }
      }) {}

std::vector<Json> SecretHttpsPeer::requests() const {
  // Returns a copy taken inside the peer's locked call, so later reports do not change the
  // caller's vector.
  return peer_.locked([&] { return requests_; });
}

bool SecretHttpsPeer::wait_requests(std::size_t count, std::chrono::milliseconds limit) const {
  return peer_.wait_until(limit, [&] { return requests_.size() >= count; });
}

std::size_t SecretHttpsPeer::closed() const {
  return peer_.locked([&] { return closed_; });
}

bool SecretHttpsPeer::wait_closed(std::size_t count, std::chrono::milliseconds limit) const {
  return peer_.wait_until(limit, [&] { return closed_ >= count; });
}

}  // namespace dorv::edge::secret_testing
