// For tests of what the service sees from the desktop: commands called through the real
// dispatcher, and a fixture whose link is the one the front end's ws_connect command starts (the
// desktop host, a temporary application data folder) to the service stand-in on loopback.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "dorv/common/json.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/ws/testing/service_stand_in.hpp"
#include "dorv/shell/testing/fake_app.hpp"

namespace dorv::testing {

// Calls the command `name` through the dispatcher and waits up to 30 s for its answer: the
// result, {"error": text} for a refusal, or "(no answer)".
Json call(const std::shared_ptr<shell::testing::FakeApp>& app, const std::string& name, const Json& args);

class DesktopLinkTest : public ::testing::Test {
 protected:
  // `data_prefix` names the temporary data folder (it shows which test left one behind).
  explicit DesktopLinkTest(const char* data_prefix) : data_(data_prefix) {}

  void SetUp() override;
  void TearDown() override;

  // Starts the service stand-in and connects the desktop's link to it through ws_connect;
  // returns once the stand-in has seen the connection open.
  void connect();

  // The device's reply to `request`, sent under a fresh request id, as text ("" and a failed
  // expectation when none came).
  std::string ask_text(Json request);
  // The same reply, parsed (null when none came).
  Json ask(Json request);
  // The device's reply to the request `id` sent before, as text ("" and a failed expectation
  // when none came).
  std::string reply_to(const std::string& id);

  std::shared_ptr<shell::testing::FakeApp> app_ = shell::testing::FakeApp::create();
  TempDir data_;
  std::optional<edge::ws::testing::StandInService> service_;
};

}  // namespace dorv::testing
