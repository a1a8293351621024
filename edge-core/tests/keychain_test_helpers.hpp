// Keychain test helpers: what a service holds (libsecret search), and the fake Secret Service
// (tests/peers/secret_service.py) on a session bus of the test's own.
//
// A test that needs the fake begins with DORV_ON_PRIVATE_SECRET_BUS(): run normally, the test
// starts itself again (this binary, filtered to this one test) under `dbus-run-session`, so
// libsecret in that process only ever sees the private bus, and passes when that run passes.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"

namespace dorv::edge::keychain_testing {

// The accounts of every entry whose "service" attribute is `service`, locked or not.
std::set<std::string> keychain_accounts(const std::string& service);

// Whether this process runs on a test's private bus.
bool on_private_bus();

struct Rerun {
  bool passed = false;
  std::string output;
};
// Runs the current test again in a child on a private bus (see above).
Rerun rerun_on_private_bus();

// The fake Secret Service, started on the current session bus; stopped with this object.
class FakeSecretService {
 public:
  FakeSecretService();
  bool started() const { return started_; }
  // Replaces its behaviour flags ("locked", "fail", "silent-delete", "fail-store", "slow-read").
  void set_flags(const std::vector<std::string>& flags);

 private:
  std::optional<Child> child_;
  bool started_ = false;
};

}  // namespace dorv::edge::keychain_testing

#define DORV_ON_PRIVATE_SECRET_BUS()                                            \
  if (!::dorv::edge::keychain_testing::on_private_bus()) {                      \
    auto rerun = ::dorv::edge::keychain_testing::rerun_on_private_bus();        \
    ASSERT_TRUE(rerun.passed) << rerun.output;                                  \
    return;                                                                     \
  }
