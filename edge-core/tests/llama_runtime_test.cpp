// The cached llama-server over real children: reuse, replacement, a failed start that keeps
// the old server, a replaced server that lives while a request holds it, and the exit path.
#include <gtest/gtest.h>

#include <thread>

#include "dorv/edge/llama/chat.hpp"
#include "dorv/edge/llama/runtime.hpp"
#include "dorv/edge/llama/testing/llama_fixture.hpp"

namespace dorv::edge {
namespace {

using namespace dorv::edge::testing;

ServerOpts ctx(std::uint32_t size) { return ServerOpts{size, "auto", "f16"}; }

TEST(LlamaRuntime, ReusesReplacesAndKeepsTheOldOneOnAFailedStart) {
  LlamaScope scope(real_llama_server());
  auto first = ensure_llama_server(tiny_model(), ctx(512), test_timings());
  ASSERT_TRUE(first) << first.error();
  const pid_t first_pid = (*first)->pid();

  auto again = ensure_llama_server(tiny_model(), ctx(512), test_timings());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->get(), first->get()) << "same model and options reuse the server";
  again->reset();

  // Another context size replaces it; the request that still holds the old one keeps it alive.
  auto second = ensure_llama_server(tiny_model(), ctx(1024), test_timings());
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*second)->pid(), first_pid);
  EXPECT_EQ(cached_llama_server(), *second);
  EXPECT_TRUE(process_alive(first_pid)) << "a replaced server lives while it is held";
  first->reset();
  EXPECT_FALSE(process_alive(first_pid)) << "and is killed and reaped when dropped";

  // A failed start leaves the cached server cached and running.
  auto failed = ensure_llama_server("/no/such/model.gguf", ctx(512), test_timings());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "model not found: /no/such/model.gguf");
  EXPECT_EQ(cached_llama_server(), *second);
  EXPECT_TRUE(process_alive((*second)->pid()));

  // Back to the first options: a third start.
  const pid_t second_pid = (*second)->pid();
  second->reset();
  auto third = ensure_llama_server(tiny_model(), ctx(512), test_timings());
  ASSERT_TRUE(third) << third.error();
  EXPECT_NE((*third)->pid(), second_pid);
  EXPECT_FALSE(process_alive(second_pid)) << "nobody held the replaced server";

  const pid_t third_pid = (*third)->pid();
  third->reset();
  llama_unload_server();
  EXPECT_EQ(cached_llama_server(), nullptr);
  EXPECT_FALSE(process_alive(third_pid));
}

TEST(LlamaRuntime, ExitStopsARunningStreamAndAStartInProgress) {
  LlamaScope scope(real_llama_server());
  // Both requests run on threads that live until the end: a child dies with the thread that
  // started it.
  std::atomic<int> tokens{0};
  std::optional<LlamaError> stream_error;
  std::optional<std::string> start_error;
  std::thread stream, start;
  // However the test leaves, the exit path ends both requests and their threads are joined.
  struct EndBoth {
    std::thread& stream;
    std::thread& start;
    ~EndBoth() {
      if (stream.joinable() || start.joinable()) stop_llama_servers_for_exit();
      if (stream.joinable()) stream.join();
      if (start.joinable()) start.join();
    }
  } end_both{stream, start};
  stream = std::thread([&] {
    ChatRequest request{tiny_model(), ctx(512), {Json{{"role", "user"}, {"content", "go on"}}}, {}, 1'000'000, false};
    auto streamed = llama_stream_chat(request, [&](const StreamEvent&) { ++tokens; }, test_timings());
    if (!streamed) stream_error = streamed.error();
  });
  ASSERT_TRUE(eventually([&] { return tokens.load() > 0; }, std::chrono::seconds(120)));
  const auto streaming = marked_processes(scope.owner());
  ASSERT_EQ(streaming.size(), 1u);

  // A second model that never becomes healthy: its start holds the runtime lock.
  EnvOverride fake(kLlamaServerEnv, fake_llama_server().string());
  EnvOverride mode("FAKE_LLAMA_MODE", "never_healthy");
  start = std::thread([&] {
    auto server = ensure_llama_server(tiny_model(), ctx(2048), test_timings());
    if (!server) start_error = server.error();
  });
  ASSERT_TRUE(eventually([&] { return marked_processes(scope.owner()).size() == 2; }));

  stop_llama_servers_for_exit();
  EXPECT_TRUE(marked_processes(scope.owner()).empty()) << "no child outlives the exit path";
  stream.join();
  start.join();
  ASSERT_TRUE(stream_error);
  EXPECT_TRUE(stream_error->message.starts_with("read stream: ")) << stream_error->message;
  EXPECT_EQ(start_error, "llama-server start cancelled: the application is exiting");
  EXPECT_EQ(cached_llama_server(), nullptr);

  auto refused = spawn_llama_server(tiny_model(), ctx(512), test_timings());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "llama-server start cancelled: the application is exiting");
}

}  // namespace
}  // namespace dorv::edge
