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

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "dorv/stt/job_events.hpp"
#include "ws/link_host.hpp"
#include "page_test.hpp"

using dorv::Json;
namespace shell = dorv::shell;
namespace app = dorv::app;
namespace stt = dorv::stt;

namespace {

using dorv::shell::testing::run_js;
namespace gui = dorv::app::gui_testing;

std::string page_state;
bool ran = false;

constexpr const char* kScript = R"JS(
  const until = async (test) => {
    for (let i = 0; i < 2400 && !test(); i++) await new Promise((r) => setTimeout(r, 25));
  };
  const texts = (selector) => [...document.querySelectorAll(selector)].map((n) => n.textContent);
  await until(() => document.querySelectorAll("#panel-transcription .transcription-jobs li").length === 2 &&
    texts("#panel-transcription .transcription-progress-line").join().includes("completed"));
  const progress = [...document.querySelectorAll("#panel-transcription .transcription-progress li")].map((li) => ({
    line: li.querySelector(".transcription-progress-line").textContent,
    transcript: li.querySelector(".transcription-transcript").textContent,
  }));
  const live = texts("#panel-transcription .transcription-jobs li");
  const before = texts("#panel-transcription .transcription-records li");
  [...document.querySelectorAll("#panel-transcription button")].find((b) => b.textContent === "Refresh").click();
  await until(() => document.querySelectorAll("#panel-transcription .transcription-records li").length === 3);
  return {
    live, before, progress,
    after: texts("#panel-transcription .transcription-records li"),
    injected: document.querySelectorAll("#panel-transcription b, #panel-transcription img").length,
  };
)JS";

// Ready means the page is up and the panel has read the two earlier jobs; the job runs only
// then, so its record cannot race the panel's first read of the edge log.
constexpr const char* kWaitReady = R"JS(
  const earlier = () => document.querySelectorAll("#panel-transcription .transcription-records li").length;
  for (let i = 0; i < 2400 && (document.body.dataset.ready !== "true" || earlier() < 2); i++)
    await new Promise((r) => setTimeout(r, 25));
  return document.body.dataset.ready === "true" && earlier() === 2;
)JS";

// The consumer with its one sender, fed the events of one finished job.
void run_job(const std::filesystem::path& data, std::shared_ptr<dorv::edge::ws::LinkHost> host) {
  stt::Job job;
  job.id = "ws_job";
  job.status = stt::JobStatus::Running;
  job.audio_file = "<img src=x>.wav";
  job.chunks = {stt::Chunk{0, 0.0f, 1.0f, true, {}}, stt::Chunk{1, 1.0f, 1.5f, true, {}}};
  job.diarization = {{0.0f, 1.0f, "SPEAKER_01"}, {1.0f, 1.5f, "SPEAKER_00"}, {1.2f, 1.5f, "SPEAKER_01"}};
  (void)stt::write_job(data / "transcribe", job);
  auto channel = stt::JobEventChannel::create();
  dorv::rt::spawn(stt::run_job_event_consumer(stt::JobEventConsumer{data, data / "transcribe", "tiny-en", std::move(host)},
                                              std::move(channel.receiver)),
                  "job event consumer");
  channel.sender.send(stt::JobEvent{"ws_job", stt::job_event::Started{}});
  channel.sender.send(stt::JobEvent{"ws_job", stt::job_event::ChunkDone{0, 0.0f, 1.0f}});
  channel.sender.send(stt::JobEvent{"ws_job", stt::job_event::ChunkDone{1, 1.0f, 1.5f}});
  stt::Transcript transcript{"hello <b>there</b>", {stt::Segment{0, 0.0f, 1.5f, "hello there", std::nullopt, {}}}, "en",
                             std::nullopt, 1.5f};
  channel.sender.send(stt::JobEvent{"ws_job", stt::job_event::Completed{std::move(transcript)}});
}

void run_app_once() {
  gui::ScopedDataHome data_home{"dorv-transcription-gui-data"};
  std::filesystem::path data;
  std::shared_ptr<dorv::edge::ws::LinkHost> host;
  auto before_load = [&data, &host](shell::AppHandle& handle) {
    auto dir = handle.app_local_data_dir();
    if (!dir) return;
    data = *dir;
    std::filesystem::create_directories(data);
    // Two earlier jobs; the second one's error carries markup that must stay text.
    dorv::edge::append_edge_log(data, "transcribe",
                                Json::parse(R"({"mode":"m","file":"old.wav","status":"ok","segments":3,"audioSecs":4.5,"durationMs":120})"));
    dorv::edge::append_edge_log(data, "transcribe",
                                Json::parse(R"({"mode":"m","file":"bad.wav","status":"error","error":"<b>broken</b>"})"));
    host = app::ws_host_new(handle.shared_from_this(), data);
  };
  auto builder = gui::page_builder();
  ran = gui::run_page_app(
      builder, gui::page_context("transcriptionpaneltest"), "transcription_panel_gui_tests",
      [&data, &host](shell::AppHandle& handle, WebKitWebView* view) {
        if (!host) {
          page_state = "\"no data dir\"";
          handle.exit(0);
          return;
        }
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
      },
      before_load);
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
  // One row per job: its chunk count while it ran, now its transcript and distinct speakers.
  ASSERT_EQ(state["progress"].size(), 1u) << state;
  EXPECT_EQ(state["progress"][0]["line"], "<img src=x>.wav: completed, speakers SPEAKER_00, SPEAKER_01") << state;
  EXPECT_EQ(state["progress"][0]["transcript"], "hello <b>there</b>") << state;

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
  if (gui::init_gui_test(argc, argv)) run_app_once();
  return RUN_ALL_TESTS();
}
