#include "desktop_link_helpers.hpp"

#include <chrono>

#include "dorv/edge/ws/commands.hpp"
#include "lib/dispatcher.hpp"
#include "recorded_call.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::testing {

Json call(const std::shared_ptr<shell::testing::FakeApp>& app, const std::string& name, const Json& args) {
  RecordedCall recorded(app, name, args);
  EXPECT_TRUE(app::invoke_handler(recorded.request()));
  auto answer = recorded.wait();
  // A missing answer and a refusal both come back as ordinary JSON values, so callers compare them
  // with EXPECT_EQ like any result.
  if (!answer) return "(no answer)";
  if (!answer->ok) return Json{{"error", recorded.error()}};
  return Json::parse(answer->body);
}

void DesktopLinkTest::SetUp() { app_->set_data_dir(data_.path()); }

// Disconnects the link after each test so the next test starts without one.
void DesktopLinkTest::TearDown() { edge::ws::ws_disconnect(); }

void DesktopLinkTest::connect() {
  service_.emplace(::dorv::build_tree::source_dir());
  ASSERT_EQ(call(app_, "ws_connect", Json{{"url", service_->url()}, {"token", "tok"}}), Json(nullptr));
  ASSERT_TRUE(service_->wait_open());
}

std::string DesktopLinkTest::ask_text(Json request) {
  auto reply = service_->ask(request);
  EXPECT_TRUE(reply) << "no reply to " << service_->last_request_id() << ": " << request;
  return reply.value_or("");
}

Json DesktopLinkTest::ask(Json request) {
  std::string text = ask_text(std::move(request));
  // Empty text means no reply came and ask_text has already failed an expectation, so null is
  // returned instead of parsing the empty text.
  return text.empty() ? Json() : Json::parse(text);
}

std::string DesktopLinkTest::reply_to(const std::string& id) {
  auto reply = service_->reply_to(id);
  EXPECT_TRUE(reply) << "no reply to " << id;
  return reply.value_or("");
}

}  // namespace dorv::testing
