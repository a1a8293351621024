// Added latency per streamed token: this program's link inference path (the handler, the chat
// client on the blocking pool, `outbox_send_blocking`, the writer) between llama-server and
// the service stand-in (bench/inference_bench_service.mjs), which times each delta frame
// against the moment the stamping proxy (bench/llama_stamp_proxy.py, started in
// llama-server's place through DORV_EDGE_LLAMA_SERVER) passed its SSE line on. The stand-in
// prints the figures; bench/run.sh runs the Node relay the same way beside it.
// Usage: bench_inference_tokens <service port> <model.gguf>
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>

#include "dorv/common/sha256.hpp"
#include "dorv/edge/llama/runtime.hpp"
#include "dorv/edge/models/catalog.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/inference.hpp"
#include "dorv/edge/ws/inference_config.hpp"
#include "dorv/edge/ws/router.hpp"
#include "dorv/edge/ws/testing/quiet_host.hpp"

namespace fs = std::filesystem;
namespace edge = dorv::edge;
namespace ws = dorv::edge::ws;

namespace {

// Waits for the stand-in's {"type":"bench_done"}, forwarded to the host.
class BenchHost final : public ws::testing::QuietLinkHost {
 public:
  void forward_event(const dorv::Json& frame) override {
    if (frame.value("type", "") != "bench_done") return;
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  bool wait_done() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(10), [&] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

edge::ModelCatalog g_catalog;  // the bench's one model, verified like a downloaded one

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_inference_tokens <service port> <model.gguf>\n";
    return 2;
  }
  // A data folder whose models folder holds the model as a catalog entry with its real digest.
  char folder_template[] = "/tmp/dorv-token-bench-XXXXXX";
  if (!mkdtemp(folder_template)) return 1;
  const fs::path data_dir = folder_template;
  fs::create_directories(data_dir / "models");
  std::ifstream in(argv[2], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(data_dir / "models" / "bench.gguf", std::ios::binary) << bytes;
  dorv::Sha256 hash;
  hash.update(bytes);
  g_catalog.llm_models = {{"bench", "bench", "bench.gguf", "https://127.0.0.1:9/none", hash.hex_digest(), bytes.size()}};
  edge::set_edge_inference_config({"bench", edge::default_server_opts()});

  // The program's own router and handlers; only the catalog is the bench's.
  ws::LinkHandlers handlers = ws::default_link_handlers();
  auto admission = std::make_shared<ws::InferenceAdmission>();
  handlers.handle_inference_request = [admission](ws::LinkContext context, ws::OutboxSender outbox, dorv::Json frame) {
    ws::InferenceSetup setup;
    setup.admission = admission;
    setup.catalog = &g_catalog;
    return ws::serve_inference_request(std::move(setup), std::move(context), std::move(outbox), std::move(frame));
  };
  auto host = std::make_shared<BenchHost>();
  ws::LinkContext context;
  context.data_dir = data_dir;
  context.host = host;
  ws::LinkOptions options;
  options.router = ws::router_factory(std::move(handlers));
  ws::ws_connect(context, fmt::format("ws://127.0.0.1:{}/ws?client_type=desktop", argv[1]), "bench-token",
                 std::move(options));
  const bool done = host->wait_done();
  ws::ws_disconnect();
  edge::stop_llama_servers_for_exit();
  std::error_code ignored;
  fs::remove_all(data_dir, ignored);
  if (!done) std::cerr << "bench_inference_tokens: the stand-in never finished\n";
  return done ? 0 : 1;
}
