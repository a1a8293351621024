// Long waits do not starve short work: on a machine with few cores the blocking pool has four
// threads, and eight streamed answers plus a stalled download (each waiting on the other end)
// must leave them free, so a status command is still answered.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/models.hpp"
#include "dorv/common/long_wait_pool.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/common/sha256.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/llama/testing/llama_fixture.hpp"
#include "dorv/edge/models/testing/model_host.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "lib/dispatcher.hpp"
#include "recorded_call.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;
using namespace dorv::edge::testing;
using dorv::testing::RecordedCall;
using dorv::testing::TempDir;
using shell::testing::FakeApp;

std::size_t lines_in(const fs::path& file) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

TEST(PoolStarvation, AStatusCommandIsAnsweredWhileStreamsAndADownloadWait) {
  if (!rt::set_blocking_pool_threads(4)) GTEST_SKIP() << "the blocking pool was made before this test";
  TempDir dir("dorv-pools");
  const std::string model_bytes(4096, 'm');
  fs::create_directories(dir.path() / "files");
  std::ofstream(dir.path() / "files" / "m.bin", std::ios::binary) << model_bytes;

  // Streams: the fake sends its headers, then waits for the gate file.
  LlamaScope scope(fake_llama_server());
  const fs::path script = dir.path() / "script.json", record = dir.path() / "record.jsonl",
                 gate = dir.path() / "gate";
  std::ofstream(script) << Json{{"status", 200}, {"chunks", {"data: [DONE]\n\n"}}}.dump();
  EnvOverride script_env("FAKE_LLAMA_SCRIPT", script.string());
  EnvOverride record_env("FAKE_LLAMA_RECORD", record.string());
  EnvOverride gate_env("FAKE_LLAMA_GATE", gate.string());

  auto app = FakeApp::create();
  app->set_data_dir(dir.path() / "data");
  std::optional<ModelHost> host(std::in_place, ::dorv::build_tree::source_dir(), dir.path() / "files");
  auto source = std::make_shared<commands::ModelSource>();
  Sha256 hash;
  hash.update(model_bytes);
  // The download gets a few bytes and then silence.
  source->catalog.llm_models = {{"m", "M", "m.gguf", host->url("/stall/100/m.bin"), hash.hex_digest(), model_bytes.size()}};
  source->settings.ca_file = host->ca();
  source->settings.read_timeout = std::chrono::seconds(300);  // it ends with its host below
  app->manage(source);

  std::vector<std::unique_ptr<RecordedCall>> streams;
  for (int i = 0; i < 8; ++i) {
    Json args = {{"modelPath", tiny_model().string()},
                 {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                 {"tools", Json::parse(R"([{"type":"function","function":{"name":"get"}}])")},
                 {"maxTokens", 32},
                 {"enableThinking", false},
                 {"onToken", "__CHANNEL__:" + std::to_string(100 + i)}};
    streams.push_back(std::make_unique<RecordedCall>(app, "inference_run", args));
    ASSERT_TRUE(invoke_handler(streams.back()->request()));
  }
  RecordedCall download(app, "download_model", Json{{"id", "m"}, {"onProgress", "__CHANNEL__:99"}});
  ASSERT_TRUE(invoke_handler(download.request()));
  // Every stream has reached the server and waits; the download has asked for its file.
  ASSERT_TRUE(eventually([&] { return lines_in(record) == 8; }, std::chrono::seconds(60)))
      << "only " << lines_in(record) << " streams reached the server: the others wait for a thread";
  ASSERT_TRUE(eventually([&] { return host->count("/stall/100/m.bin") >= 1; }, std::chrono::seconds(60)));

  RecordedCall status(app, "model_status", Json{{"id", "m"}});
  ASSERT_TRUE(invoke_handler(status.request()));
  // Not a speed check: with the pool taken the answer would come only after the streams.
  auto answered = status.wait();
  EXPECT_TRUE(answered) << "the status command waited behind the long waits";
  if (answered) EXPECT_TRUE(answered->ok) << answered->body;

  std::ofstream(gate) << "open";
  for (auto& stream : streams) {
    auto answer = stream->wait(std::chrono::seconds(60));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->body;
  }
  host.reset();  // the stalled download ends with its host
  auto downloaded = download.wait(std::chrono::seconds(60));
  ASSERT_TRUE(downloaded);
  EXPECT_FALSE(downloaded->ok);
  edge::llama_unload_server();
}

}  // namespace
}  // namespace dorv::app
