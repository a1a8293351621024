// Model downloads through the page in the real shell under X: the commands use a catalog on
// the stand-in download host (tests/peers/model_host.py, HTTPS on loopback), managed on the
// app in-process. A download's progress reaches the page in order before its answer, and the
// Models panel shows the phase, the answer and the new status, and before any download
// whether each model's download can run (the second model's digest is the one the stand-in
// hub states; the third has none anywhere). One app run per process.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "commands/models.hpp"
#include "dorv/common/sha256.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/models/testing/model_host.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "page_test.hpp"
#include "dorv/common/testing/build_tree.hpp"

using dorv::Json;
namespace fs = std::filesystem;
namespace shell = dorv::shell;
namespace app = dorv::app;

namespace {

using dorv::shell::testing::Probe;
using dorv::shell::testing::run_probes;
namespace gui = dorv::app::gui_testing;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t kBigSize = 16 * MiB + 777;

std::map<std::string, std::string> results;
std::string data_dir;
std::string second_marker;  // read before the data folder goes
bool ran = false;

const std::string kPrelude = gui::until_js() + R"JS(
  const { invoke, Channel } = window.__DORV__;
)JS";

std::string model_bytes(char fill) { return std::string(kBigSize, fill); }

void run_app_once() {
  dorv::testing::TempDir files{"dorv-models-gui-files"};
  std::string first = model_bytes('a'), second = model_bytes('b');
  {
    std::ofstream(files.path() / "first.bin", std::ios::binary) << first;
    std::ofstream(files.path() / "second.bin", std::ios::binary) << second;
  }
  dorv::edge::testing::ModelHost host(::dorv::build_tree::source_dir(), files.path());
  auto digest = [](const std::string& bytes) {
    dorv::Sha256 hash;
    hash.update(bytes);
    return hash.hex_digest();
  };
  auto source = std::make_shared<app::commands::ModelSource>();
  const std::string second_url = host.url("/someone/second-repo/resolve/main/second.bin");
  source->catalog.llm_models = {
      {"first", "First model", "first.gguf", host.url("/files/first.bin"), digest(first), kBigSize},
      {"second", "Second model", "second.gguf", second_url, "", kBigSize,
       {dorv::edge::StatedDigestSource::Kind::HubHead, second_url, {}}},
      {"third", "Third model", "third.gguf", host.url("/files/first.bin"), "", kBigSize},
  };
  source->settings.ca_file = host.ca();

  gui::ScopedDataHome data_home{"dorv-models-gui-data"};

  auto builder = gui::page_builder();
  builder.manage(source);
  auto before_load = [](shell::AppHandle& handle) {
    if (auto dir = handle.app_local_data_dir()) data_dir = dir->string();
  };
  ran = gui::run_page_app(
      builder, gui::page_context("modelspaneltest"), "models_panel_gui_tests",
      [](shell::AppHandle& handle, WebKitWebView* view) {
        std::vector<Probe> probes{
            {"ready",
             "await until(() => document.querySelector('#panel-models')?.dataset.loaded === 'true');"
             "const row = (id) => document.querySelector(`[data-model-id=\"${id}\"]`);"
             "return {status: row('first').querySelector('.model-status').textContent,"
             "        readiness: ['first', 'second', 'third'].map("
             "            (id) => row(id).querySelector('.model-download-readiness').textContent),"
             "        disabled: ['first', 'second', 'third'].map((id) => row(id).querySelector('.model-download').disabled),"
             "        record: await invoke('model_status', {id: 'third'})};"},
            // The command as the page calls it: what the channel delivered by the time the
            // answer resolved, in arrival order.
            {"order",
             "const got = []; const ch = new Channel((m) => got.push(m));"
             "const answer = await invoke('download_model', {id: 'first', onProgress: ch});"
             "return {answer, got: got.slice()};"},
            {"present_again",
             "const got = []; const ch = new Channel((m) => got.push(m));"
             "const answer = await invoke('download_model', {id: 'first', onProgress: ch});"
             "return {answer, got: got.slice()};"},
            // The panel's own button.
            {"panel",
             "const row = document.querySelector('[data-model-id=\"second\"]');"
             "row.querySelector('.model-download').click();"
             "await until(() => row.querySelector('.model-result').dataset.finished === 'true' &&"
             "                  row.querySelector('.model-status').textContent === 'present');"
             "const bars = [...row.querySelectorAll('.model-phase')].map((b) => b.dataset);"
             "return {result: row.querySelector('.model-result').textContent,"
             "        status: row.querySelector('.model-status').textContent,"
             "        path: row.querySelector('.model-path').textContent,"
             "        bars: bars.map((d) => ({downloaded: d.downloaded, total: d.total, done: d.done}))};"},
            {"refused",
             "try { return await invoke('download_transcription_model', {id: 'first', onProgress: new Channel(() => {})}); }"
             "catch (e) { return {error: e}; }"},
        };
        run_probes(view, std::move(probes), results, [&handle] { handle.exit(0); }, kPrelude);
      },
      before_load);
  std::ifstream marker(data_dir + "/models/second.gguf.verified");
  second_marker.assign(std::istreambuf_iterator<char>(marker), std::istreambuf_iterator<char>());
}

Json result(const std::string& name) { return gui::probe_result(results, name); }

std::string progress(std::uint64_t downloaded, std::uint64_t total, bool done) {
  return Json{{"downloaded", downloaded}, {"total", total}, {"done", done}}.dump();
}

TEST(ModelsPanelGui, ProgressArrivesInOrderBeforeTheAnswer) {
  ASSERT_TRUE(ran);
  EXPECT_EQ(result("ready")["status"], "absent");
  Json order = result("order");
  const std::string path = data_dir + "/models/first.gguf";
  EXPECT_EQ(order["answer"], path) << order;
  EXPECT_EQ(order["got"], (Json{progress(8 * MiB, kBigSize, false), progress(16 * MiB, kBigSize, false),
                                progress(kBigSize, kBigSize, true)}))
      << order;
  // Present now: no request, one final message. (The page's objects come back with their
  // members in any order, so members are compared one by one.)
  Json again = result("present_again");
  EXPECT_EQ(again["answer"], path);
  EXPECT_EQ(again["got"], Json{progress(kBigSize, kBigSize, true)}) << again;
}

TEST(ModelsPanelGui, PanelShowsWhetherEachDownloadCanRun) {
  Json ready = result("ready");
  EXPECT_EQ(ready["readiness"],
            (Json{"ready (every SHA-256 digest is pinned in this build)",
                  "ready (the host states the SHA-256 digests when the download starts)",
                  "cannot run: third.gguf: no pinned SHA-256 digest in this build"}))
      << ready;
  EXPECT_EQ(ready["disabled"], (Json{false, false, true})) << ready;
  EXPECT_EQ(ready["record"]["download"]["ready"], false);
  EXPECT_EQ(ready["record"]["download"]["detail"], "third.gguf: no pinned SHA-256 digest in this build");
  EXPECT_EQ(ready["record"]["present"], false);
}

TEST(ModelsPanelGui, PanelShowsThePhaseTheAnswerAndTheNewStatus) {
  Json panel = result("panel");
  const std::string path = data_dir + "/models/second.gguf";
  EXPECT_EQ(panel["result"], path) << panel;
  EXPECT_EQ(panel["status"], "present");
  EXPECT_EQ(panel["path"], path);
  const std::string total = std::to_string(kBigSize);
  ASSERT_EQ(panel["bars"].size(), 1u) << panel;  // one phase, finished
  EXPECT_EQ(panel["bars"][0]["downloaded"], total);
  EXPECT_EQ(panel["bars"][0]["total"], total);
  EXPECT_EQ(panel["bars"][0]["done"], "true");
  // Checked against the digest the hub stated, which its marker records.
  EXPECT_TRUE(second_marker.find("\nstated-by https://127.0.0.1:") != std::string::npos) << second_marker;
  EXPECT_EQ(result("refused"), (Json{{"error", "unknown transcription model id: first"}}));
}

}  // namespace

int main(int argc, char** argv) {
  if (gui::init_gui_test(argc, argv)) run_app_once();
  return RUN_ALL_TESTS();
}
