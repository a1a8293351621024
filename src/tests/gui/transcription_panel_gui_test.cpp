// The Transcription panel in the real shell under X: the job event consumer runs scripted
// events through the desktop link host, and the page shows the job starting and its record as
// they arrive, and the edge log's earlier "transcribe" records, all as text. The app runs once
// (one GTK main loop per process).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>
#include <string>

#include "brand/picked_paths.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/config/capabilities.hpp"
#include "dorv/config/context.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/asset_table.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "dorv/stt/job_events.hpp"
#include "lib/dispatcher.hpp"
#include "ws/link_host.hpp"

using dorv::Json;
namespace shell = dorv::shell;
namespace app = dorv::app;
namespace stt = dorv::stt;

namespace {

using dorv::shell::testing::run_js;
using dorv::shell::testing::when_loaded;

std::string page_state;
bool ran = false;

constexpr const char* kScript = R"JS(
  const until = async (test) => {
    for (let i = 0; i < 200 && !test(); i++) await new Promise((r) => setTimeout(r, 25));
  };
  const texts = (selector) => [...document.querySelectorAll(selector)].map((n) => n.textContent);
  await until(() => document.querySelectorAll("#panel-transcription .transcription-jobs li").length === 2);
  const live = texts("#panel-transcription .transcription-jobs li");
  const before = texts("#panel-transcription .transcription-records li");
  [...document.querySelectorAll("#panel-transcription button")].find((b) => b.textContent === "Refresh").click();
  await until(() => document.querySelectorAll("#panel-transcription .transcription-records li").length === 3);
  return {
    live, before,
    after: texts("#panel-transcription .transcription-records li"),
    injected: document.querySelectorAll("#panel-transcription b, #panel-transcription img").length,
  };
)JS";

// Ready means the page is up and the panel has read the two earlier jobs; the job runs only
// then, so its record cannot race the panel's first read of the edge log.
constexpr const char* kWaitReady = R"JS(
  const earlier = () => document.querySelectorAll("#panel-transcription .transcription-records li").length;
  for (let i = 0; i < 400 && (document.body.dataset.ready !== "true" || earlier() < 2); i++)
    await new Promise((r) => setTimeout(r, 25));
  return document.body.dataset.ready === "true" && earlier() === 2;
)JS";

// The consumer with its one sender, fed the events of one finished job.
void run_job(const std::filesystem::path& data, std::shared_ptr<dorv::edge::ws::LinkHost> host) {
  stt::Job job;
  job.id = "ws_job";
  job.status = stt::JobStatus::Running;
  job.audio_file = "<img src=x>.wav";
  (void)stt::write_job(data / "transcribe", job);
  auto channel = stt::JobEventChannel::create();
  dorv::rt::spawn(stt::run_job_event_consumer(stt::JobEventConsumer{data, data / "transcribe", "tiny-en", std::move(host)},
                                              std::move(channel.receiver)),
                  "job event consumer");
  channel.sender.send(stt::JobEvent{"ws_job", stt::job_event::Started{}});
  stt::Transcript transcript{"hello there", {stt::Segment{0, 0.0f, 1.5f, "hello there", std::nullopt, {}}}, "en",
                             std::nullopt, 1.5f};
  channel.sender.send(stt::JobEvent{"ws_job", stt::job_event::Completed{std::move(transcript)}});
}

void run_app_once() {
  dorv::testing::TempDir xdg{"dorv-transcription-gui-data"};
  dorv::testing::ScopedEnv data_home("XDG_DATA_HOME", xdg.path().string());
  auto context = dorv::config::generate_context(&dorv_embedded_assets());
  context.config.identifier = "dev.dorv.transcriptionpaneltest.p" + std::to_string(getpid());
  context.access = dorv::config::build_access_record();

  shell::Builder builder;
  builder.manage(std::make_shared<app::PickedPaths>())
      .invoke_handler(app::invoke_handler)
      .setup([](shell::AppHandle& handle) -> dorv::Status {
        ran = true;
        auto data = handle.app_local_data_dir();
        if (!data) {
          page_state = "\"no data dir\"";
          return {};
        }
        std::filesystem::create_directories(*data);
        // Two earlier jobs; the second one's error carries markup that must stay text.
        dorv::edge::append_edge_log(*data, "transcribe",
                                    Json::parse(R"({"mode":"m","file":"old.wav","status":"ok","segments":3,"audioSecs":4.5,"durationMs":120})"));
        dorv::edge::append_edge_log(*data, "transcribe",
                                    Json::parse(R"({"mode":"m","file":"bad.wav","status":"error","error":"<b>broken</b>"})"));
        WebKitWebView* view = handle.webview("main");
        auto host = app::ws_host_new(handle.shared_from_this(), *data);
        when_loaded(view, [&handle, view, host, data = *data] {
          run_js(view, kWaitReady, [&handle, view, host, data](std::string ready) {
            if (ready != "true") {
              page_state = "\"page not ready: " + ready + "\"";
              handle.exit(0);
              return;
            }
            run_job(data, host);
            run_js(view, kScript, [&handle](std::string state) {
              page_state = std::move(state);
              handle.exit(0);
            });
          });
        });
        return {};
      });
  auto built = builder.build(std::move(context));
  if (!built) return;
  dorv::shell::testing::run_with_watchdog(*built, "transcription_panel_gui_tests");
}

TEST(TranscriptionPanelGui, ShowsLiveJobsAndTheEdgeLogHistoryAsText) {
  ASSERT_TRUE(ran);
  Json state = Json::parse(page_state, nullptr, false);
  ASSERT_TRUE(state.is_object()) << page_state;
  // Newest first: the record, then the start.
  ASSERT_EQ(state["live"].size(), 2u) << state;
  auto record = state["live"][0].get<std::string>();
  EXPECT_NE(record.find("<img src=x>.wav ok: 1 segments, 1.5 s of audio in "), std::string::npos) << record;
  EXPECT_NE(record.find("(tiny-en)"), std::string::npos) << record;
  EXPECT_NE(state["live"][1].get<std::string>().find("a job started"), std::string::npos) << state;

  ASSERT_EQ(state["before"].size(), 2u) << state;
  EXPECT_NE(state["before"][0].get<std::string>().find("bad.wav failed: <b>broken</b>"), std::string::npos) << state;
  EXPECT_NE(state["before"][1].get<std::string>().find("old.wav ok: 3 segments, 4.5 s of audio in 120 ms"),
            std::string::npos) << state;
  // Refresh reads the consumer's record back from the edge log.
  ASSERT_EQ(state["after"].size(), 3u) << state;
  EXPECT_NE(state["after"][0].get<std::string>().find("<img src=x>.wav ok: 1 segments"), std::string::npos) << state;
  EXPECT_EQ(state["injected"], 0);
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
  ::testing::InitGoogleTest(&argc, argv);
  if (!listing) run_app_once();
  return RUN_ALL_TESTS();
}
