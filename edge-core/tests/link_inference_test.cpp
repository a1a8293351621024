// The link inference handler: member reading, admission to the single slot, the failure
// table, and whole requests over a real link to the real llama-server with the tiny model.
// The fake llama-server gives the error chunk mid-stream that the tiny model cannot.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "dorv/common/sha256.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/llama/runtime.hpp"
#include "dorv/edge/llama/testing/llama_fixture.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/edge/ws/client.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/inference.hpp"
#include "dorv/edge/ws/inference_config.hpp"
#include "link_test_helpers.hpp"
#include "router_test_helpers.hpp"

namespace dorv::edge::ws {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dorv::testing::TempDir;
using edge::testing::EnvOverride;
using edge::testing::LlamaScope;
using edge::testing::marked_processes;
using router_testing::CollectedOutbox;
using dorv::testing::eventually;

// Reads the file as raw bytes into one string; a path that cannot be opened gives an empty string
// rather than throwing, so the search in log_inference then simply finds nothing.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Records what the handler tells the host, and whether the edge log already held the record
// when the host heard of it.
class InferenceHost final : public testing::QuietLinkHost {
 public:
  explicit InferenceHost(fs::path data_dir) : data_dir_(std::move(data_dir)) {}
  // The log file is read here, while the host is being told, so each logged_first_ entry says
  // whether the handler had already written this record's compact text to logs.jsonl before it
  // notified the host. Both vectors grow under one lock, so index n of each refers to the same
  // record.
  void log_inference(const Json& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
    logged_first_.push_back(read_all(data_dir_ / "logs.jsonl").find(to_compact(record)) != std::string::npos);
  }
  // Tests read this count to tell whether a request got past its early checks: early errors leave
  // it at 0, and a server that fails to start still counts 1.
  void inference_started() override {
    std::lock_guard lock(mutex_);
    ++started_;
  }
  // Returns a copy made under the lock, so a test can iterate it while the handler's thread keeps
  // appending.
  std::vector<Json> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<bool> logged_first() const {
    std::lock_guard lock(mutex_);
    return logged_first_;
  }
  int started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  // Folder whose logs.jsonl log_inference searches; it must be the same data folder the
  // LinkContext hands to the handler.
  fs::path data_dir_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<Json> records_;
  std::vector<bool> logged_first_;
  int started_ = 0;
};

// A data folder whose models folder holds `file` as catalog entry `id`, with its real size
// and SHA-256; the configuration names it.
struct InstalledModel {
  // Writes `bytes` to models/<id>.gguf, hashes the same bytes, and registers a one-entry catalog
  // with that digest and size. It then sets the process-wide inference configuration to this id,
  // which the destructor clears, so only one instance should be alive at a time.
  InstalledModel(const std::string& id, const std::string& bytes, ServerOpts opts = default_server_opts()) {
    fs::create_directories(data.path() / "models");
    std::ofstream(data.path() / "models" / (id + ".gguf"), std::ios::binary) << bytes;
    Sha256 hash;
    hash.update(bytes);
    // The size and digest come from the bytes actually written, so any later rewrite of the file
    // fails verification. For example, "short bytes" replaced by "other bytes" keeps the length at
    // 11 but changes the hash.
    catalog.llm_models = {{id, id, id + ".gguf", "https://127.0.0.1:9/none", hash.hex_digest(), bytes.size()}};
    set_edge_inference_config({id, opts});
  }
  ~InstalledModel() { clear_edge_inference_config(); }

  // Declared before catalog; only the test's own files live in this folder.
  TempDir data;
  ModelCatalog catalog;
};

// The tiny model's real bytes, so the catalog hash matches what the server will load.
std::string tiny_bytes() { return read_all(edge::testing::tiny_model()); }

// Each call makes a fresh admission object, so tests never share the slot or the line with one
// another or with process_inference_admission.
InferenceSetup setup_for(const ModelCatalog& catalog,
                         std::chrono::steady_clock::duration slot_wait = kInferenceSlotWait) {
  InferenceSetup setup;
  setup.admission = std::make_shared<InferenceAdmission>(slot_wait);
  setup.catalog = &catalog;
  setup.timings = edge::testing::test_timings();
  return setup;
}

// Serves one request to its end; the frames it queued, in order.
std::vector<Json> serve(InferenceSetup setup, const LinkContext& context, const Json& frame) {
  // Collects every frame the handler queues, in order.
  CollectedOutbox outbox;
  // Runs the handler to completion on the runtime before any frame is inspected.
  rt::block_on(serve_inference_request(std::move(setup), context, outbox.sender(), frame));
  // Waits until everything queued has been collected; a false result fails the test without
  // stopping it.
  EXPECT_TRUE(outbox.drain());
  std::vector<Json> frames;
  for (const auto& text : outbox.frames()) frames.push_back(Json::parse(text));
  return frames;
}

// A minimal well-formed request; its max_tokens of 8 shows up again as maxTokens in the records.
Json request(const std::string& id) {
  return Json{{"type", "inference_request"},
              {"request_id", id},
              {"messages", Json::array({Json{{"role", "user"}, {"content", "Say hi."}}})},
              {"max_tokens", 8}};
}

TEST(ReadInferenceRequest, MembersOfOtherTypesGetTheirDefaults) {
  struct Case {
    Json max_tokens;
    std::uint32_t used;
  };
  // Only whole numbers from 0 to 4294967295 are taken as given; anything else falls back to 512.
  // For example, 4294967296 cut down to 32 bits would be 0, so it must take the default instead of
  // wrapping.
  const std::vector<Case> cases = {
      {7, 7},
      {0, 0},
      {4294967295ULL, 4294967295u},
      {4294967296ULL, 512},  // would wrap to 0 tokens
      {4294967297ULL, 512},
      {-1, 512},
      {2.5, 512},
      {"64", 512},
      {nullptr, 512},
  };
  for (const auto& c : cases) {
    // The frame has no messages; reading still succeeds and only max_tokens is checked.
    Json frame = Json{{"request_id", "r"}, {"max_tokens", c.max_tokens}};
    EXPECT_EQ(read_inference_request(frame).max_tokens, c.used) << c.max_tokens.dump();
  }
  auto typed = read_inference_request(Json::parse(
      R"({"request_id":"r","messages":[{"a":1}],"tools":[],"enable_thinking":true,"conversation_id":"c"})"));
  EXPECT_EQ(typed.request_id, "r");
  EXPECT_EQ(typed.messages.size(), 1u);
  ASSERT_TRUE(typed.tools);
  EXPECT_TRUE(typed.tools->empty());
  EXPECT_TRUE(typed.enable_thinking);
  EXPECT_EQ(typed.conversation_id, "c");
  // Each member has the wrong JSON type. Reading must not throw: optionals come back empty, and
  // messages given as an object yields an empty list.
  auto odd = read_inference_request(Json::parse(
      R"({"request_id":5,"messages":{"a":1},"tools":{"t":1},"enable_thinking":"yes","conversation_id":3})"));
  EXPECT_FALSE(odd.request_id);
  EXPECT_TRUE(odd.messages.empty());
  EXPECT_FALSE(odd.tools);
  EXPECT_FALSE(odd.enable_thinking);
  EXPECT_FALSE(odd.conversation_id);
}

TEST(InferenceAdmission, FourWaitInArrivalOrderAndAFifthIsRefused) {
  auto admission = std::make_shared<InferenceAdmission>(std::chrono::seconds(60));
  // A caller joins the line before acquiring; this first entrant takes the free slot at once.
  ASSERT_TRUE(admission->enter_line());
  ASSERT_TRUE(rt::block_on(admission->acquire()));
  // The holder of the slot is not counted as a waiter.
  EXPECT_EQ(admission->waiters(), 0u);

  std::mutex mutex;
  std::vector<int> order;
  // Records n when the slot was granted and -n when acquire gave up, so a timeout would show in
  // `order`.
  auto wait = [](std::shared_ptr<InferenceAdmission> admission, int n, std::mutex* mutex,
                 std::vector<int>* order) -> rt::Task<void> {
    bool got = co_await admission->acquire();
    std::lock_guard lock(*mutex);
    order->push_back(got ? n : -n);
  };
  // Each waiter is spawned only after the previous one is seen queued, which fixes the arrival
  // order the test then expects.
  for (int n = 1; n <= 4; ++n) {
    ASSERT_TRUE(admission->enter_line());
    rt::spawn(wait(admission, n, &mutex, &order));
    ASSERT_TRUE(eventually([&] { return admission->queued() == static_cast<std::size_t>(n); }));
  }
  // The line holds four waiters besides the holder; a fifth entry is refused.
  EXPECT_FALSE(admission->enter_line()) << "a fifth waiter";
  EXPECT_EQ(admission->waiters(), 4u);
  // Each release hands the slot to the next waiter, so `order` grows by exactly one per release.
  for (std::size_t served = 1; served <= 4; ++served) {
    admission->release();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return order.size() == served;
    }));
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(admission->waiters(), 0u);
  // After the fourth hand-off, waiter 4 holds the slot; this release frees it on that waiter's
  // behalf.
  admission->release();
  ASSERT_TRUE(admission->enter_line());
  EXPECT_TRUE(rt::block_on(admission->acquire())) << "the slot is free again";
  admission->release();
}

// A release the instant a waiter has joined the line must still wake it: the slot passes on
// and the waiter has it at once, not at the end of its (hour-long) slot wait. Many rounds, as
// the release lands in a different moment of the waiter's start each time.
TEST(InferenceAdmission, AReleaseRightAfterAWaiterQueuesWakesIt) {
  // The hour-long slot wait turns a lost wake-up into a test timeout instead of a slow success.
  auto admission = std::make_shared<InferenceAdmission>(std::chrono::hours(1));
  auto wait = [](std::shared_ptr<InferenceAdmission> admission,
                 std::shared_ptr<std::promise<bool>> got) -> rt::Task<void> {
    got->set_value(co_await admission->acquire());
  };
  for (int round = 0; round < 20000; ++round) {
    ASSERT_TRUE(admission->enter_line());
    // The test itself holds the slot, so the spawned waiter has to queue.
    ASSERT_TRUE(rt::block_on(admission->acquire()));
    ASSERT_TRUE(admission->enter_line());
    auto got = std::make_shared<std::promise<bool>>();
    auto granted = got->get_future();
    rt::spawn(wait(admission, got));
    while (admission->queued() == 0) std::this_thread::yield();
    admission->release();
    // Not a speed check: a lost wake-up sleeps for the hour.
    ASSERT_EQ(granted.wait_for(::dorv::testing::kEventuallyLimit), std::future_status::ready)
        << "round " << round << ": the waiter holds the slot and sleeps";
    // True means the slot was handed over, not that the wait timed out.
    ASSERT_TRUE(granted.get());
    EXPECT_EQ(admission->waiters(), 0u);
    // Frees the slot the waiter now holds, so the next round starts with it empty.
    admission->release();
  }
}

TEST(InferenceAdmission, AWaiterGivesUpAtTheSlotWaitAndNoLongerCounts) {
  // The bytes never matter here: the request gives up at admission before any model work.
  InstalledModel model("tiny", "not used");
  CollectedOutbox outbox;
  // A 200 ms slot wait, so the request times out quickly while the test holds the slot.
  auto setup = setup_for(model.catalog, 200ms);
  ASSERT_TRUE(setup.admission->enter_line());
  ASSERT_TRUE(rt::block_on(setup.admission->acquire()));
  LinkContext context{model.data.path(), false, std::make_shared<InferenceHost>(model.data.path())};
  auto frames = serve(setup, context, request("late"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], Json::parse(R"({"action":"inference_result","request_id":"late","error":"edge busy: timed out waiting for the inference slot"})"));
  EXPECT_EQ(setup.admission->waiters(), 0u);
  setup.admission->release();
  // The full line refuses at once, without waiting.
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(setup.admission->enter_line());
  frames = serve(setup, context, request("full"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["error"], "edge busy: inference queue full");
}

TEST(LinkInference, EarlyErrorsSendOnlyTheirFrame) {
  InstalledModel model("tiny", "short bytes");
  auto host = std::make_shared<InferenceHost>(model.data.path());
  LinkContext context{model.data.path(), false, host};
  auto setup = setup_for(model.catalog);
  // Returns the error of a single-frame reply, or a marker naming the frame count, so a wrong
  // number of frames shows up in the failure message.
  auto error_of = [&](const Json& frame) {
    auto frames = serve(setup, context, frame);
    return frames.size() == 1 ? frames[0].value("error", "(no error)") : "(" + std::to_string(frames.size()) + " frames)";
  };
  // Silence without a text id.
  EXPECT_EQ(serve(setup, context, Json{{"type", "inference_request"}}).size(), 0u);
  EXPECT_EQ(serve(setup, context, Json{{"type", "inference_request"}, {"request_id", 7}}).size(), 0u);
  // A corrupt file, a missing file, an unknown id, nothing configured.
  std::ofstream(model.data.path() / "models" / "tiny.gguf") << "other bytes";
  EXPECT_EQ(error_of(request("a")), "edge model not downloaded");
  fs::remove(model.data.path() / "models" / "tiny.gguf");
  EXPECT_EQ(error_of(request("b")), "edge model not downloaded");
  // An id missing from the catalog gets the same answer as a missing file.
  set_edge_inference_config({"unknown", default_server_opts()});
  EXPECT_EQ(error_of(request("c")), "edge model not downloaded");
  clear_edge_inference_config();
  EXPECT_EQ(error_of(request("d")), "edge inference not configured");

  // None of these errors started a server, recorded anything, wrote the edge log or left a waiter
  // in the line.
  EXPECT_TRUE(host->records().empty());
  EXPECT_EQ(host->started(), 0);
  EXPECT_FALSE(fs::exists(model.data.path() / "logs.jsonl"));
  EXPECT_EQ(setup.admission->waiters(), 0u);
}

TEST(LinkInference, FailuresAfterTheStartAreAnsweredAndRecorded) {
  LlamaScope scope(edge::testing::real_llama_server());
  {  // A verified file that is not a model: the server cannot start.
    // The bytes match the catalog, so verification passes; the failure has to come from the server
    // itself.
    InstalledModel model("junk", "these bytes are no model");
    auto host = std::make_shared<InferenceHost>(model.data.path());
    auto frames = serve(setup_for(model.catalog), LinkContext{model.data.path(), false, host}, request("s"));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["request_id"], "s");
    EXPECT_TRUE(frames[0].contains("error"));
    // No error_code for a failed start; in these tests only the context overflow carries one.
    EXPECT_FALSE(frames[0].contains("error_code"));
    ASSERT_EQ(host->records().size(), 1u);
    EXPECT_EQ(host->records()[0]["status"], "error");
    EXPECT_EQ(host->records()[0]["error"], frames[0]["error"]);
    EXPECT_EQ(host->started(), 1);
  }
  {  // A prompt longer than the context.
    // A 64-token context: 2000 repetitions of "word " (10000 characters) cannot fit, so the server
    // answers 400.
    ServerOpts small{64, "auto", "f16"};
    InstalledModel model("tiny", tiny_bytes(), small);
    auto host = std::make_shared<InferenceHost>(model.data.path());
    Json frame = request("o");
    std::string long_text;
    for (int n = 0; n < 2000; ++n) long_text += "word ";
    frame["messages"] = Json::array({Json{{"role", "user"}, {"content", long_text}}});
    auto frames = serve(setup_for(model.catalog), LinkContext{model.data.path(), false, host}, frame);
    ASSERT_EQ(frames.size(), 1u) << to_compact(Json(frames));
    EXPECT_EQ(frames[0]["error_code"], "context_overflow");
    EXPECT_TRUE(frames[0]["error"].get<std::string>().starts_with("llama-server returned 400: ")) << frames[0];
    ASSERT_EQ(host->records().size(), 1u);
    // The record carries the configured context size even when the request failed.
    EXPECT_EQ(host->records()[0]["ctxSize"], 64);
    EXPECT_EQ(host->records()[0]["status"], "error");
  }
}

TEST(LinkInference, AnErrorChunkAfterDeltasEndsWithOneErrorFrame) {
  LlamaScope scope(edge::testing::fake_llama_server());
  TempDir script_dir;
  auto script = script_dir.path() / "script.json";
  // Two deltas, one content and one reasoning_content, followed by an error object in place of
  // [DONE].
  std::ofstream(script) << Json{{"status", 200},
                                {"chunks", Json::array({"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
                                                        "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"hm\"}}]}\n\n",
                                                        "data: {\"error\":\"gone\"}\n\n"})}}
                               .dump();
  // Points the fake server at this script for the rest of the test.
  EnvOverride env("FAKE_LLAMA_SCRIPT", script.string());
  InstalledModel model("tiny", tiny_bytes());
  auto host = std::make_shared<InferenceHost>(model.data.path());
  auto setup = setup_for(model.catalog);
  auto frames = serve(setup, LinkContext{model.data.path(), false, host}, request("e"));
  // reasoning_content arrives as thinking_delta, and the error chunk ends the reply with an error
  // frame and no done frame.
  std::vector<Json> expected = {
      Json::parse(R"({"action":"inference_result","request_id":"e","delta":"Hel"})"),
      Json::parse(R"({"action":"inference_result","request_id":"e","thinking_delta":"hm"})"),
      Json::parse(R"({"action":"inference_result","request_id":"e","error":"llama-server error: \"gone\""})"),
  };
  EXPECT_EQ(frames, expected);
  ASSERT_EQ(host->records().size(), 1u);
  EXPECT_EQ(host->records()[0]["error"], "llama-server error: \"gone\"");
  // The permit came back: the next request is admitted at once.
  ASSERT_TRUE(setup.admission->enter_line());
  EXPECT_TRUE(rt::block_on(setup.admission->acquire()));
  setup.admission->release();
}

TEST(LinkInference, AServiceThatStopsReadingCostsFramesNotThePermit) {
  LlamaScope scope(edge::testing::fake_llama_server());
  TempDir script_dir;
  auto script = script_dir.path() / "script.json";
  Json chunks = Json::array();
  // Six more deltas than the whole outbox holds, so sending must run out of room.
  for (std::size_t n = 0; n < kOutboxCapacity + 6; ++n) chunks.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n");
  chunks.push_back("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":70}}\n\n");
  chunks.push_back("data: [DONE]\n\n");
  std::ofstream(script) << Json{{"status", 200}, {"chunks", chunks}}.dump();
  EnvOverride env("FAKE_LLAMA_SCRIPT", script.string());
  InstalledModel model("tiny", tiny_bytes());
  auto host = std::make_shared<InferenceHost>(model.data.path());
  auto setup = setup_for(model.catalog);
  // No writer drains this outbox: once the stream has filled its half (the rest is for replies
  // that cannot wait) every blocking send waits its limit, gives up and marks the outbox; the
  // stream still reads to its end.
  OutboxTimings timings;
  // Each send that finds no room gives up after 100 ms instead of blocking the stream.
  timings.blocking_send_wait = 100ms;
  auto outbox = Outbox::create(timings);
  rt::block_on(serve_inference_request(setup, LinkContext{model.data.path(), false, host}, outbox.sender, request("q")));
  EXPECT_TRUE(outbox.sender.overflowed());
  // A stream may fill only half of the outbox, so exactly half stays queued.
  EXPECT_EQ(outbox.sender.queued_frames(), kOutboxCapacity / 2);
  ASSERT_EQ(host->records().size(), 1u);
  EXPECT_EQ(host->records()[0]["status"], "ok");
  // The usage chunk still arrived after the dropped frames, so the record holds its 70 completion
  // tokens.
  EXPECT_EQ(host->records()[0]["completionTokens"], 70);
  ASSERT_TRUE(setup.admission->enter_line());
  EXPECT_TRUE(rt::block_on(setup.admission->acquire())) << "the permit came back";
  setup.admission->release();
}

// A fake stream script (FAKE_LLAMA_SCRIPT) in its own folder, for as long as the test runs.
struct FakeStream {
  // Writes the script and sets FAKE_LLAMA_SCRIPT to its path for this object's lifetime.
  explicit FakeStream(const Json& script) : env("FAKE_LLAMA_SCRIPT", (dir.path() / "script.json").string()) {
    std::ofstream(dir.path() / "script.json") << script.dump();
  }
  // Must be declared before env: members are built in declaration order, and env's initializer
  // already uses dir.path().
  TempDir dir;
  EnvOverride env;
};

// One SSE line carrying a single content delta.
std::string delta_chunk(const std::string& text) {
  return "data: " + to_compact(Json{{"choices", Json::array({Json{{"delta", Json{{"content", text}}}}})}}) + "\n\n";
}

// Admission through the whole handler: one request streams while held at the fake server's
// gate, four wait in arrival order, a fifth is refused at once; when the gate opens the four
// are served one after another, in the order they came.
TEST(LinkInference, GatedStreamsAreServedOneAtATimeInArrivalOrder) {
  LlamaScope scope(edge::testing::fake_llama_server());
  FakeStream stream(Json{{"status", 200},
                         {"chunks", Json::array({delta_chunk("a"), "data: [DONE]\n\n"})}});
  // The gate file does not exist yet; creating it further down is what lets the held stream go on.
  const fs::path gate = stream.dir.path() / "open";
  EnvOverride gate_env("FAKE_LLAMA_GATE", gate.string());
  InstalledModel model("tiny", tiny_bytes());
  auto host = std::make_shared<InferenceHost>(model.data.path());
  LinkContext context{model.data.path(), false, host};
  auto setup = setup_for(model.catalog);
  CollectedOutbox outbox;
  std::atomic<int> finished{0};
  // The coroutine lambda captures nothing and takes its inputs as parameters, which are copied
  // into the coroutine frame; captures would belong to the temporary lambda object and would
  // dangle once the coroutine outlived it.
  auto serve_one = [&](const std::string& id) {
    rt::spawn([](InferenceSetup setup, LinkContext context, OutboxSender outbox, Json frame,
                 std::atomic<int>* finished) -> rt::Task<void> {
      co_await serve_inference_request(std::move(setup), std::move(context), std::move(outbox), std::move(frame));
      ++*finished;
    }(setup, context, outbox.sender(), request(id), &finished));
  };

  serve_one("holder");
  // A started count of 1 means the holder is past admission; 60 s allows for starting the server.
  ASSERT_TRUE(eventually([&] { return host->started() == 1; }, 60s)) << "the first request streams";
  for (std::size_t n = 1; n <= 4; ++n) {
    serve_one("w" + std::to_string(n));
    // Each waiter must be queued before the next is spawned, so arrival order matches the names.
    ASSERT_TRUE(eventually([&] { return setup.admission->queued() == n; }));
  }
  EXPECT_EQ(setup.admission->waiters(), 4u);
  serve_one("refused");
  // While the gate is shut, the refusal is the only frame any of the six can produce.
  auto first = outbox.wait_for(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Json::parse(first[0]), Json::parse(R"({"action":"inference_result","request_id":"refused","error":"edge busy: inference queue full"})"));
  EXPECT_EQ(host->started(), 1) << "nothing else started while the gate was shut";

  // Creating the file opens the fake server's gate.
  std::ofstream(gate).put('\n');
  // Six includes the refused request, which finishes right away.
  ASSERT_TRUE(eventually([&] { return finished.load() == 6; }, 60s));
  ASSERT_TRUE(outbox.drain());
  std::vector<std::string> done_order;
  for (const auto& text : outbox.frames()) {
    Json frame = Json::parse(text);
    if (frame.contains("done")) done_order.push_back(frame["request_id"]);
  }
  EXPECT_EQ(done_order, (std::vector<std::string>{"holder", "w1", "w2", "w3", "w4"}));
  // Five records: the refused request is answered but never recorded.
  EXPECT_EQ(host->records().size(), 5u);
  EXPECT_EQ(setup.admission->waiters(), 0u);
  ASSERT_TRUE(setup.admission->enter_line());
  EXPECT_TRUE(rt::block_on(setup.admission->acquire())) << "the permit came back";
  setup.admission->release();
}

// A stream whose answer called tools: the deltas, then one end frame that carries the calls
// (fragments joined per index, in index order), and the record counts them.
TEST(LinkInference, AnAnswerThatCalledToolsEndsWithItsCalls) {
  LlamaScope scope(edge::testing::fake_llama_server());
  // One SSE chunk with a single tool-call fragment; the id is set only when given, as in a
  // continuation fragment.
  auto call_chunk = [](int index, Json function, const char* id) {
    Json fragment{{"index", index}, {"function", std::move(function)}};
    if (id) fragment["id"] = id;
    return "data: " + to_compact(Json{{"choices", Json::array({Json{{"delta", Json{{"tool_calls", Json::array({fragment})}}}}})}}) + "\n\n";
  };
  // Call 0's arguments are split across two chunks with call 1 in between, so joining has to go by
  // index, not by arrival.
  FakeStream stream(Json{{"status", 200},
                         {"chunks", Json::array({delta_chunk("Looking"),
                                                 call_chunk(0, Json{{"name", "search"}, {"arguments", "{\"q\":"}}, "call_a"),
                                                 call_chunk(1, Json{{"name", "clock"}, {"arguments", "{}"}}, "call_b"),
                                                 call_chunk(0, Json{{"arguments", "\"x\"}"}}, nullptr),
                                                 "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":9}}\n\n",
                                                 "data: [DONE]\n\n"})}});
  InstalledModel model("tiny", tiny_bytes());
  auto host = std::make_shared<InferenceHost>(model.data.path());
  auto frames = serve(setup_for(model.catalog), LinkContext{model.data.path(), false, host}, request("t"));
  // The arguments joined for index 0 give {"q":"x"}; the calls ride on the done frame itself, with
  // no separate end frame.
  std::vector<Json> expected = {
      Json::parse(R"({"action":"inference_result","request_id":"t","delta":"Looking"})"),
      Json::parse(R"({"action":"inference_result","request_id":"t","done":true,"tool_calls":[
        {"id":"call_a","name":"search","arguments":"{\"q\":\"x\"}"},
        {"id":"call_b","name":"clock","arguments":"{}"}]})"),
  };
  EXPECT_EQ(frames, expected);
  ASSERT_EQ(host->records().size(), 1u);
  EXPECT_EQ(host->records()[0]["status"], "ok");
  EXPECT_EQ(host->records()[0]["toolsCalled"], 2);
  EXPECT_EQ(host->records()[0]["completionTokens"], 9);
}

// The connection ends while a stream is running (its outbox closes under the handler): the
// remaining sends give up at once, the stream reads on to its end, the record says what the
// server did, and the permit comes back.
TEST(LinkInference, AConnectionThatEndsMidStreamCostsFramesNotThePermit) {
  LlamaScope scope(edge::testing::fake_llama_server());
  Json chunks = Json::array();
  // Forty deltas at 20 ms each keep the stream running long enough to end the connection partway
  // through.
  for (int n = 0; n < 40; ++n) chunks.push_back(delta_chunk("t" + std::to_string(n)));
  chunks.push_back("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":40}}\n\n");
  chunks.push_back("data: [DONE]\n\n");
  FakeStream stream(Json{{"status", 200}, {"chunks", chunks}, {"delay_ms", 20}});
  InstalledModel model("tiny", tiny_bytes());
  auto host = std::make_shared<InferenceHost>(model.data.path());
  auto setup = setup_for(model.catalog);
  OutboxTimings timings;
  // With an hour-long wait, any send that waited for room would keep `served` false and fail the
  // wait below.
  timings.blocking_send_wait = 1h;  // a send that waited for room would not end within the test
  // Held in an optional so the outbox can be destroyed while the handler keeps its sender copy.
  auto outbox = std::make_optional(Outbox::create(timings));
  OutboxSender sender = outbox->sender;
  auto served = std::make_shared<std::atomic<bool>>(false);
  rt::spawn([](InferenceSetup setup, LinkContext context, OutboxSender outbox, Json frame,
               std::shared_ptr<std::atomic<bool>> served) -> rt::Task<void> {
    co_await serve_inference_request(std::move(setup), std::move(context), std::move(outbox), std::move(frame));
    served->store(true);
  }(setup, LinkContext{model.data.path(), false, host}, sender, request("m"), served));

  ASSERT_TRUE(eventually([&] { return sender.queued_frames() >= 3; })) << "the stream is under way";
  // Destroying the outbox ends the connection for the handler; later sends give up at once.
  outbox.reset();  // the connection ends: its writer (here: the receiver) is gone
  ASSERT_TRUE(eventually([&] { return served->load(); })) << "a send waited for room";
  EXPECT_TRUE(sender.overflowed());
  // Closing also dropped the frames that were queued.
  EXPECT_EQ(sender.queued_frames(), 0u);
  ASSERT_EQ(host->records().size(), 1u);
  EXPECT_EQ(host->records()[0]["status"], "ok");
  // The record reflects what the server sent, not what reached the service.
  EXPECT_EQ(host->records()[0]["completionTokens"], 40);
  ASSERT_TRUE(setup.admission->enter_line());
  EXPECT_TRUE(rt::block_on(setup.admission->acquire())) << "the permit came back";
  setup.admission->release();
}

TEST(LinkInference, StreamsOverTheRealLinkAndReusesTheServer) {
  LlamaScope scope(edge::testing::real_llama_server());
  // A 1024-token context, large enough for the short prompt.
  InstalledModel model("tiny", tiny_bytes(), ServerOpts{1024, "auto", "f16"});
  Json first = request("r1");
  first["conversation_id"] = "conv";
  Json second = request("r2");
  second["tools"] = Json::array();
  // The scripted peer sends both requests over the link; r1 carries a conversation id and r2 an
  // empty tools list.
  testing::ServicePeer peer({.script = Json::array({Json{{"send", Json::array({first, second})}}})});
  auto host = std::make_shared<InferenceHost>(model.data.path());

  // The test's catalog reaches the handler through its own router.
  static const ModelCatalog* catalog = nullptr;
  catalog = &model.catalog;
  LinkHandlers handlers = default_link_handlers();
  handlers.handle_inference_request = [](LinkContext context, OutboxSender outbox, Json frame) {
    InferenceSetup setup;
    // The process-wide admission, as the link's own handler would use.
    setup.admission = process_inference_admission();
    setup.catalog = catalog;
    setup.timings = edge::testing::test_timings();
    return serve_inference_request(std::move(setup), std::move(context), std::move(outbox), std::move(frame));
  };
  LinkOptions options;
  options.timings = testing::fast_timings();
  options.timings.heartbeat_period = std::chrono::seconds(30);
  options.timings.silence_limit = std::chrono::seconds(120);
  options.router = router_factory(handlers);
  ws_connect(LinkContext{model.data.path(), false, host}, peer.url(), "token", options);

  std::vector<Json> replies;
  // Rebuilds `replies` from every frame the peer has seen on each poll; counts done or error
  // frames as ends and succeeds once both requests ended and both records arrived.
  auto ended = [&] {
    replies.clear();
    int ends = 0;
    for (const auto& event : peer.events("frame")) {
      if (!event.contains("text")) continue;
      Json value = Json::parse(event["text"].get<std::string>());
      if (value.value("action", "") != "inference_result") continue;
      if (value.contains("done") || value.contains("error")) ++ends;
      replies.push_back(std::move(value));
    }
    return ends == 2 && host->records().size() == 2;
  };
  // Up to 180 s, since the real server loads and runs the model.
  ASSERT_TRUE(eventually(ended, 180s));
  ws_disconnect();

  // end_last is reset on every reply of this id, so it stays true only if that id's last reply was
  // its done frame.
  for (const std::string id : {"r1", "r2"}) {
    int deltas = 0, ends = 0, errors = 0;
    bool end_last = false;
    for (const auto& reply : replies) {
      if (reply["request_id"] != id) continue;
      end_last = false;
      if (reply.contains("delta")) ++deltas;
      if (reply.contains("error")) ++errors;
      if (reply.contains("done")) {
        ++ends;
        end_last = true;
        // The done frame of a plain answer carries nothing beyond its id, since neither request
        // called tools.
        EXPECT_EQ(reply, (Json{{"action", "inference_result"}, {"request_id", id}, {"done", true}}));
      }
    }
    EXPECT_GT(deltas, 0) << id;
    EXPECT_EQ(ends, 1) << id;
    EXPECT_EQ(errors, 0) << id;
    EXPECT_TRUE(end_last) << id;
  }
  auto records = host->records();
  // Both records were already in the edge log when the host was told.
  EXPECT_EQ(host->logged_first(), (std::vector<bool>{true, true}));
  EXPECT_EQ(host->started(), 2);
  std::vector<std::string> keys;
  // Compares keys in iteration order, so both the set of keys and their order are pinned.
  for (auto it = records[0].begin(); it != records[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "model", "messageCount", "toolCount", "maxTokens", "ctxSize",
                                            "durationMs", "conversationId", "status", "toolsCalled", "promptTokens",
                                            "completionTokens"}));
  EXPECT_EQ(records[0]["source"], "backend");
  EXPECT_EQ(records[0]["maxTokens"], 8);
  EXPECT_EQ(records[0]["ctxSize"], 1024);
  EXPECT_GT(records[0]["promptTokens"].get<int>(), 0);
  EXPECT_GT(records[0]["completionTokens"].get<int>(), 0);
  // r2 had no conversation_id, so the key is left out rather than set to null.
  EXPECT_FALSE(records[1].contains("conversationId"));
  // An empty tools array counts as zero tools.
  EXPECT_EQ(records[1]["toolCount"], 0);
  auto logged = read_edge_logs(model.data.path(), std::string("inference"), 10);
  ASSERT_EQ(logged.size(), 2u);
  // The edge log entry equals what the host received.
  EXPECT_EQ(logged[0]["entry"], records[0]);
  // Only one marked server process exists, so the second request reused the first one's server.
  EXPECT_EQ(marked_processes(scope.owner()).size(), 1u) << "both requests used one server";
}

}  // namespace
}  // namespace dorv::edge::ws
