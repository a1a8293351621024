// The `edge_logs` command end to end through the dispatcher: records appended by the edge
// library come back filtered and limited, from the blocking pool.
#include <gtest/gtest.h>

#include <filesystem>

#include "dorv/edge/logs.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "recorded_call.hpp"
#include "lib/dispatcher.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;
using shell::testing::FakeApp;
using testing::RecordedCall;

// Five records are appended with n = 0..4, alternating kinds: even n (0, 2, 4) go in as
// "inference" and odd n (1, 3) as "tool", so each case's expected list follows from that pattern.
TEST(EdgeLogsCommand, AnswersTheRecordsOfTheDataFolder) {
  auto app = FakeApp::create();
  // The process id in the folder name keeps test processes running at the same time from writing
  // into one folder.
  const fs::path data_dir = fs::temp_directory_path() / ("dorv-edge-logs-" + std::to_string(::getpid()));
  app->set_data_dir(data_dir);
  fs::create_directories(data_dir);
  for (int i = 0; i < 5; ++i) edge::append_edge_log(data_dir, i % 2 ? "tool" : "inference", Json{{"n", i}});

  // The cases show the filtering rules: a "tool" kind keeps {1, 3}; a null kind filters nothing;
  // limit 2 keeps the two latest records, {3, 4}, still oldest first; limit 0 answers an empty
  // array.
  struct Case {
    Json args;
    std::vector<int> expected;  // the "n" of each record, in order
  } cases[] = {
      {Json{{"limit", 10}}, {0, 1, 2, 3, 4}},
      {Json{{"limit", 10}, {"kind", "tool"}}, {1, 3}},
      {Json{{"limit", 2}, {"kind", nullptr}}, {3, 4}},
      {Json{{"limit", 0}}, {}},
  };
  for (const auto& c : cases) {
    RecordedCall call(app, "edge_logs", c.args);
    ASSERT_TRUE(invoke_handler(call.request()));
    auto answer = call.wait();
    ASSERT_TRUE(answer && answer->ok) << c.args << ": " << (answer ? answer->body : "no answer");
    std::vector<int> got;
    for (const auto& record : Json::parse(answer->body)) {
      EXPECT_TRUE(record.contains("ts"));
      // Each record wraps the appended JSON under "entry", beside its "ts".
      got.push_back(record["entry"]["n"].get<int>());
    }
    EXPECT_EQ(got, c.expected) << c.args;
  }

  // An empty object lacks the required "limit", so the answer is an error naming both the argument
  // and the command.
  RecordedCall missing(app, "edge_logs", Json::object());
  ASSERT_TRUE(invoke_handler(missing.request()));
  missing.wait();
  EXPECT_EQ(missing.error(),
            "invalid args `limit` for command `edge_logs`: command edge_logs missing required key limit");
  fs::remove_all(data_dir);
}

}  // namespace
}  // namespace dorv::app
