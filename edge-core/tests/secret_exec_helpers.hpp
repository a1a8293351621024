// Shared pieces of the secret executor tests: aliases written as catalog JSON, the active
// catalog filled directly, a native vault stand-in behind the reader seam, and the HTTPS
// stand-in destination (tests/peers/secret_https.py).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/edge/secrets/catalog_records.hpp"
#include "dorv/edge/secrets/secret_fields.hpp"
#include "dorv/edge/testing/reporting_peer.hpp"

namespace dorv::edge::secret_testing {

// The alias of a catalog JSON text (fails the test when it does not read).
SecretAlias alias_from(const Json& json);

// Replaces the active catalog's aliases (takes its lock).
void set_active_catalog(std::vector<SecretAlias> aliases);

// Native values by locator, then field; a missing entry answers the vault's "absent" text.
using NativeValues = std::map<std::string, std::map<std::string, std::string>>;
NativeSecretReader native_reader_of(NativeValues values);

// The HTTPS destination: scripted per path (see the peer's header), logging every request.
class SecretHttpsPeer {
 public:
  // `script` maps paths to plans; `cert_file`/`key_file` the server's certificate.
  SecretHttpsPeer(const Json& script, const std::string& cert_file, const std::string& key_file);

  int port() const { return peer_.port(); }
  // Requests received so far: {"method","path","headers":[[name,value]...],"body"}.
  std::vector<Json> requests() const;
  // Waits until `count` requests have arrived (false after `limit`).
  bool wait_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Connections that ended, as the peer saw them (a client that went away mid-answer).
  std::size_t closed() const;
  bool wait_closed(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  std::vector<Json> requests_;
  std::size_t closed_ = 0;
  dorv::edge::testing::ReportingPeer peer_;  // last: its reports fill the members above
};

}  // namespace dorv::edge::secret_testing
