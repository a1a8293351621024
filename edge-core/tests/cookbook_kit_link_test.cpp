// Kits end to end over a real link: the service stand-in serves the archive on the link's own
// origin, sends "start" and then "status" requests, and reads the receipts as the real
// preparation, extractor and runner write them.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "cookbook_kit_helpers.hpp"
#include "cookbook_test_helpers.hpp"
#include "dorv/edge/ws/cookbook/store.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "link_test_helpers.hpp"
#include "router_test_helpers.hpp"

namespace dorv::edge::ws {
namespace {

using namespace std::chrono_literals;
using cookbook::KitPreparation;
using cookbook::KitPreparationOptions;
using testing::ServicePeer;
namespace stdfs = std::filesystem;

constexpr const char* kArchivePath = "/docs/cookbooks/Kit-1.0.zip";

Json frame(const std::string& id, const std::string& operation) {
  Json f = cookbook::testing::request(operation, "exec-1");
  f["request_id"] = id;
  f["expected"]["api_url"] = "http://127.0.0.1:{port}/api";
  return f;
}

Json start_frame(const std::string& archive_sha256) {
  Json f = frame("start", "start");
  f["start"]["name"] = "Kit";
  f["start"]["version"] = "1.0";
  f["start"]["archive_sha256"] = archive_sha256;
  return f;
}

// The cookbook replies in arrival order.
std::vector<Json> replies(const ServicePeer& peer) {
  std::vector<Json> out;
  for (const auto& event : peer.events("frame")) {
    if (!event.contains("text")) continue;
    Json value = Json::parse(event["text"].get<std::string>());
    if (value.value("action", "") == "cookbook_result") out.push_back(std::move(value));
  }
  return out;
}

struct Scenario {
  std::string archive;  // the bytes served at the archive path
  std::optional<std::string> sha256;  // default: the archive's own
  KitPreparationOptions options;
};

struct Outcome {
  Json start_reply;
  std::vector<Json> statuses;  // receipts of the status replies
  stdfs::path execution;
};

// The reply to the request `id` among the stand-in's frames, or null.
Json reply_to(const ServicePeer& peer, const std::string& id) {
  for (auto& reply : replies(peer)) {
    if (reply["request_id"] == id) return reply;
  }
  return Json();
}

// Connects and lets the stand-in send the start; once it is answered, asks for the status, one
// request after the other's answer, until a status shows `final_state`. A status showing
// "running" first creates `go` when given (the kit waits for it, so the service sees it
// running). Every wait is for an answer; the bound only ends a test that would hang.
Outcome run(const Scenario& scenario, const std::string& final_state, const stdfs::path& data_dir,
            const std::optional<stdfs::path>& go = std::nullopt) {
  dorv::testing::TempDir files("dorv-kit-link");
  cookbook::testing::write_file(files.path() / "kit.zip", scenario.archive);
  const std::string sha = scenario.sha256.value_or(cookbook::sha256_hex(scenario.archive));
  Json script = Json::array({Json{{"send", Json::array({start_frame(sha)})}}});
  ServicePeer peer({.script = script, .files = {{kArchivePath, (files.path() / "kit.zip").string()}}});
  // However the test ends, a kit waiting for its go ends on its own.
  struct Release {
    const std::optional<stdfs::path>& go;
    ~Release() {
      if (go) cookbook::testing::write_file(*go, "");
    }
  } release{go};

  cookbook::CookbookServices services;
  services.preparation = std::make_shared<KitPreparation>(scenario.options);
  LinkHandlers handlers = default_link_handlers();
  handlers.cookbook_run = [services](Json f, std::string url, LinkContext context, OutboxSender outbox) {
    return cookbook::cookbook_run_with(services, std::move(f), std::move(url), std::move(context), std::move(outbox));
  };
  LinkOptions options = testing::steady_link_options(std::chrono::seconds(30));
  options.router = router_factory(handlers);
  auto host = std::make_shared<router_testing::RecordingLinkHost>();
  ws_connect(LinkContext{data_dir, false, host}, peer.url() + "&acp_manageable=true", "token", options);

  Outcome outcome;
  const auto give_up = std::chrono::steady_clock::now() + cookbook::testing::kPatience;
  auto answered = [&](const std::string& id) {
    Json reply;
    router_testing::eventually(
        [&] {
          reply = reply_to(peer, id);
          return !reply.is_null();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now()));
    return reply;
  };
  outcome.start_reply = answered("start");
  for (int n = 0; !outcome.start_reply.is_null() && std::chrono::steady_clock::now() < give_up; ++n) {
    const std::string id = "status-" + std::to_string(n);
    std::string status = to_compact(frame(id, "status"));
    status.replace(status.find("{port}"), 6, std::to_string(peer.port()));
    peer.send(status);
    Json reply = answered(id);
    if (!reply.contains("receipt")) break;
    outcome.statuses.push_back(reply["receipt"]);
    const std::string state = reply["receipt"].value("state", "");
    if (state == final_state) break;
    if (state == "running" && go) cookbook::testing::write_file(*go, "");
    std::this_thread::sleep_for(20ms);  // the pace of the questions, not a verdict
  }
  ws_disconnect();
  for (const auto& entry : stdfs::recursive_directory_iterator(data_dir / "cookbooks")) {
    if (entry.path().filename() == "exec-1") outcome.execution = entry.path();
  }
  return outcome;
}

std::string preview_kit(const std::string& before = "") {
  return "import json, os, sys, time\n" + before +
         "print(json.dumps({'protocol': 1, 'event': 'step', 'step': 'plan', 'state': 'completed'}), flush=True)\n"
         "print(json.dumps({'protocol': 1, 'event': 'preview', 'plan': {'steps': 1}, 'digest': 'b' * 64}), flush=True)\n";
}

KitPreparationOptions system_python() {
  KitPreparationOptions options;
  options.search_path = cookbook::testing::kSystemSearchPath;
  // No extraction here is meant to hit the limit: a loaded machine must not reach it.
  options.extraction_limit = cookbook::testing::kPatience;
  return options;
}

TEST(CookbookKitsOverTheLink, AStartIsPreparedRunAndFollowedToItsEnd) {
  dorv::testing::TempDir data("dorv-kit-link");
  dorv::testing::TempDir signals("dorv-kit-link-go");
  const stdfs::path go = signals.path() / "go";
  const std::string wait_for_go = "while not os.path.exists(" + Json(go.string()).dump() + "):\n    time.sleep(0.01)\n";
  Scenario scenario{.archive = cookbook::testing::kit_archive("Kit", "1.0", preview_kit(wait_for_go)),
                    .options = system_python()};
  Outcome got = run(scenario, "completed", data.path(), go);
  ASSERT_FALSE(got.start_reply.is_null());
  EXPECT_EQ(got.start_reply["receipt"]["state"], "preparing") << got.start_reply;
  ASSERT_FALSE(got.statuses.empty());
  const Json& last = got.statuses.back();
  EXPECT_EQ(last["state"], "completed") << last;
  EXPECT_EQ(last["steps"], Json::array({{{"step", "plan"}, {"state", "completed"}}}));
  EXPECT_EQ(last["result"], Json({{"event", "preview"}, {"plan", {{"steps", 1}}}, {"digest", std::string(64, 'b')}}));
  EXPECT_EQ(last["fingerprint"], got.start_reply["receipt"]["fingerprint"]);
  // The service saw "running" on the way (the kit waits for it before its output).
  EXPECT_TRUE(std::any_of(got.statuses.begin(), got.statuses.end(),
                          [](const Json& r) { return r.value("state", "") == "running"; }));
  // Only the runner's own files stay.
  std::vector<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(got.execution)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"admitted", "diagnostics.log", "receipt.json", "runner.py"}));
}

TEST(CookbookKitsOverTheLink, PreparationFailuresAnswerTheFailedReceiptWithoutStaging) {
  dorv::testing::TempDir fakes("dorv-kit-link-python");
  const auto old_python = cookbook::testing::fake_python(fakes.path() / "old", "exit 78");
  const std::string good = cookbook::testing::kit_archive("Kit", "1.0", preview_kit());
  struct Row {
    const char* what;
    Scenario scenario;
    const char* code;
  };
  KitPreparationOptions no_python;
  no_python.search_path = (fakes.path() / "empty").string();
  KitPreparationOptions python_too_old;
  python_too_old.search_path = old_python.string();
  std::vector<Row> rows = {
      {"a checksum mismatch", {.archive = good, .sha256 = std::string(64, '0'), .options = system_python()},
       "checksum_mismatch"},
      {"an unsafe archive", {.archive = cookbook::testing::read_file(cookbook::testing::hostile_archive("symlink")),
                             .options = system_python()},
       "unsafe_archive"},
      {"no python3", {.archive = good, .options = no_python}, "python_unavailable"},
      {"a python3 exiting 78", {.archive = good, .options = python_too_old}, "python_version_required"},
  };
  for (const Row& row : rows) {
    dorv::testing::TempDir data("dorv-kit-link");
    Outcome got = run(row.scenario, "failed", data.path());
    EXPECT_EQ(got.start_reply["receipt"]["state"], "failed") << row.what << ": " << got.start_reply;
    EXPECT_EQ(got.start_reply["receipt"]["error"], row.code) << row.what;
    ASSERT_FALSE(got.execution.empty()) << row.what;
    std::vector<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(got.execution)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"receipt.json"}) << row.what;
  }
}

TEST(CookbookKitsOverTheLink, AKitFailureReachesTheService) {
  dorv::testing::TempDir data("dorv-kit-link");
  const std::string failing =
      "import json\n"
      "print(json.dumps({'protocol': 1, 'event': 'error', 'code': 'preflight_failed',"
      " 'errors': [{'key': 'disk', 'code': 'too_small', 'path': '/var/lib'}]}), flush=True)\n";
  Scenario scenario{.archive = cookbook::testing::kit_archive("Kit", "1.0", failing), .options = system_python()};
  Outcome got = run(scenario, "failed", data.path());
  EXPECT_EQ(got.start_reply["receipt"]["state"], "preparing");
  ASSERT_FALSE(got.statuses.empty());
  EXPECT_EQ(got.statuses.back()["error"], "preflight_failed");
  EXPECT_EQ(got.statuses.back()["errors"], Json::array({{{"key", "disk"}, {"code", "too_small"}}}));
}

}  // namespace
}  // namespace dorv::edge::ws
