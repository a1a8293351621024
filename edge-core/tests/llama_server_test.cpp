// llama-server children: the command line, environment and working folder they get, their
// access keys, and that every failed start leaves no process behind. Real llama-server with
// the tiny model; the fake only for a server that never becomes healthy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/llama/chat.hpp"
#include "dorv/edge/llama/server.hpp"
#include "dorv/edge/llama/testing/llama_fixture.hpp"

namespace dorv::edge {
namespace {

namespace fs = std::filesystem;
using namespace dorv::edge::testing;
using dorv::testing::TempDir;

ServerOpts opts(std::uint32_t ctx, std::string flash, std::string kv) { return ServerOpts{ctx, std::move(flash), std::move(kv)}; }

// When the cache type is exactly "f16", the flash setting is passed as given and no cache flag is
// added. Any other type, even "F16", replaces the flash setting with "on" and appends the type for
// both K and V. For example, "off" with "q8_0" gives "--flash-attn on ... --cache-type-k q8_0
// --cache-type-v q8_0".
TEST(LlamaServerArgs, FollowTheCacheType) {
  struct Case {
    ServerOpts opts;
    std::vector<std::string> tail;  // after "--ctx-size"
  };
  const Case cases[] = {
      {opts(16384, "auto", "f16"), {"16384", "--flash-attn", "auto", "--jinja", "--context-shift", "-lv", "1"}},
      {opts(8192, "off", "q8_0"),
       {"8192", "--flash-attn", "on", "--jinja", "--context-shift", "-lv", "1", "--cache-type-k", "q8_0",
        "--cache-type-v", "q8_0"}},
      {opts(4096, "off", "F16"),
       {"4096", "--flash-attn", "on", "--jinja", "--context-shift", "-lv", "1", "--cache-type-k", "F16",
        "--cache-type-v", "F16"}},
  };
  for (const auto& c : cases) {
    // The head is the same for every case: model, loopback host, port 4242, then "--ctx-size"
    // followed by the case's tail.
    std::vector<std::string> expected = {"--model", "/m.gguf", "--host", "127.0.0.1", "--port", "4242", "--ctx-size"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(llama_server_args("/m.gguf", 4242, c.opts), expected) << c.opts.kv_cache_type;
  }
}

TEST(LlamaServer, ChildGetsItsCommandLineEnvironmentAndFolder) {
  LlamaScope scope(real_llama_server());
  TempDir libs;
  const fs::path our_cwd = fs::current_path();
  struct Case {
    const char* name;
    ServerOpts opts;
    bool libs_dir;
    std::optional<std::string> our_library_path;
  };
  const Case cases[] = {
      {"defaults, no libraries folder", opts(512, "auto", "f16"), false, "/opt/ours"},
      {"quantized cache, libraries folder before ours", opts(512, "off", "q8_0"), true, "/opt/ours"},
      {"libraries folder alone when ours is unset", opts(640, "on", "q4_0"), true, std::nullopt},
      {"libraries folder alone when ours is empty", opts(768, "auto", "f16"), true, ""},
  };
  std::set<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Alternates between no libraries folder and the temporary one; set per case through the
    // shared paths.
    lock_llama_paths()->libs_dir = c.libs_dir ? std::optional<fs::path>(libs.path()) : std::nullopt;
    // A nullopt value leaves the variable unset for this case.
    EnvOverride library_path("LD_LIBRARY_PATH", c.our_library_path);
    // Spawns directly rather than through the cache, so each case gets its own child and key.
    auto server = spawn_llama_server(tiny_model(), c.opts, test_timings());
    ASSERT_TRUE(server) << server.error();
    const pid_t pid = (*server)->pid();

    // The expected argv is the scope's server path followed by the same arguments
    // llama_server_args builds for the child's actual port.
    std::vector<std::string> argv = {real_llama_server().string()};
    auto args = llama_server_args(tiny_model(), (*server)->port(), c.opts);
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(proc_cmdline(pid), argv);

    const std::string key = (*server)->api_key();
    // The key is 48 characters of lowercase hex.
    EXPECT_EQ(key.size(), 48u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    keys.insert(key);
    // The key reaches the child only through its environment; the argv check below rules out the
    // command line.
    EXPECT_EQ(proc_env_value(pid, "LLAMA_API_KEY"), key);
    EXPECT_EQ(proc_env_value(pid, kLlamaOwnerEnv), scope.owner());
    EXPECT_EQ(proc_env_value(pid, "LLAMA_ARG_THREADS"), "2");
    for (const auto& arg : proc_cmdline(pid)) EXPECT_EQ(arg.find(key), std::string::npos) << "key in argv";

    if (c.libs_dir) {
      EXPECT_EQ(proc_cwd(pid), libs.path());
      std::string expected = libs.path().string();
      // With the folder, the child's path is the folder alone or the folder followed by
      // ":/opt/ours"; an unset or empty own value adds nothing.
      if (c.our_library_path && !c.our_library_path->empty()) expected += ":" + *c.our_library_path;
      EXPECT_EQ(proc_env_value(pid, "LD_LIBRARY_PATH"), expected);
    } else {
      EXPECT_EQ(proc_cwd(pid), our_cwd);
      // Without a folder the child keeps our working folder and our LD_LIBRARY_PATH, and an unset
      // one stays unset.
      EXPECT_EQ(proc_env_value(pid, "LD_LIBRARY_PATH"), c.our_library_path);
    }
    server->reset();
    EXPECT_FALSE(process_alive(pid)) << "a released server is killed and reaped";
  }
  // Four starts must give four distinct keys.
  EXPECT_EQ(keys.size(), std::size(cases)) << "every start makes a new key";
}

TEST(LlamaServer, NoLogLineCarriesTheKey) {
  LlamaScope scope(real_llama_server());
  std::vector<std::shared_ptr<spdlog::logger>> loggers = {log::logger("dorv_edge_core::llama::runtime"),
                                                          log::logger("dorv_edge_core::llama::server")};
  // Trace level lets the most verbose lines through to the capture; both loggers go back to info
  // before the checks.
  for (auto& logger : loggers) logger->set_level(spdlog::level::trace);
  dorv::testing::LogCapture capture({"dorv_edge_core::llama::runtime", "dorv_edge_core::llama::server"});

  std::string key;
  ChatRequest request{tiny_model(), opts(512, "auto", "f16"), {Json{{"role", "user"}, {"content", "hi"}}}, {}, 4, false};
  auto streamed = llama_stream_chat(request, [](const StreamEvent&) {}, test_timings());
  ASSERT_TRUE(streamed) << streamed.error().message;
  // Read after the stream, while the cached server exists. The one-off server started below has a
  // key of its own that is not read here, so for it only the "Bearer" check applies.
  key = cached_llama_server()->api_key();
  auto answer = llama_complete_task(tiny_model(), "hello", test_timings());
  ASSERT_TRUE(answer) << answer.error();

  for (auto& logger : loggers) logger->set_level(spdlog::level::info);
  ASSERT_FALSE(capture.lines().empty());
  for (const auto& line : capture.texts()) EXPECT_EQ(line.find(key), std::string::npos) << line;
  for (const auto& line : capture.texts()) EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
}

TEST(LlamaServer, BadInputGivesItsTextAndLeavesNoChild) {
  TempDir dir;
  const fs::path not_model = dir.path() / "notes.txt";
  std::ofstream(not_model) << "this is not a model\n";
  const fs::path not_executable = dir.path() / "llama-server";
  fs::copy_file(real_llama_server(), not_executable);
  // The copy is a real program but has no execute permission.
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  // Executable, but neither an ELF program nor a "#!" script: no shell may run it instead.
  const fs::path not_a_program = dir.path() / "text-server";
  // If any shell ran this file, it would create the marker that the last check requires to be
  // absent.
  std::ofstream(not_a_program) << "touch " << (dir.path() / "ran-by-a-shell").string() << "\n";
  fs::permissions(not_a_program, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::string server;
    fs::path model;
    std::string expected;  // the whole text, or its start when it ends with "…"
  };
  // A folder or a non-model file passes the model's existence check and fails only in the child,
  // so just the start of that text is fixed.
  const Case cases[] = {
      {"missing model", real_llama_server(), dir.path() / "none.gguf",
       "model not found: " + (dir.path() / "none.gguf").string()},
      {"empty model path", real_llama_server(), "", "model not found: no model path was given"},
      {"a folder as the model", real_llama_server(), dir.path(), "llama-server exited before becoming healthy (…"},
      {"a file that is not a model", real_llama_server(), not_model, "llama-server exited before becoming healthy (…"},
      {"server variable empty", "", tiny_model(), "DORV_EDGE_LLAMA_SERVER points at a missing file: "},
      {"server missing", (dir.path() / "nope").string(), tiny_model(),
       "DORV_EDGE_LLAMA_SERVER points at a missing file: " + (dir.path() / "nope").string()},
      {"server not executable", not_executable.string(), tiny_model(),
       "spawn " + not_executable.string() + ": Permission denied"},
      {"server is a folder", dir.path().string(), tiny_model(), "spawn " + dir.path().string() + ": Permission denied"},
      {"server is not a program", not_a_program.string(), tiny_model(),
       "spawn " + not_a_program.string() + ": Exec format error"},
  };
  for (const auto& c : cases) {
    // Each case has its own scope and server path, so the process check below looks only at that
    // case's children.
    LlamaScope scope(c.server);
    auto server = spawn_llama_server(c.model, opts(512, "auto", "f16"), test_timings());
    ASSERT_FALSE(server) << c.name;
    if (c.expected.ends_with("…")) {
      // "…" takes several bytes in UTF-8, so its byte size is stripped rather than one character.
      EXPECT_TRUE(server.error().starts_with(c.expected.substr(0, c.expected.size() - std::string("…").size())))
          << c.name << ": " << server.error();
    } else {
      EXPECT_EQ(server.error(), c.expected) << c.name;
    }
    EXPECT_TRUE(marked_processes(scope.owner()).empty()) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "ran-by-a-shell"));
}

// Another process serves the port the child was given (it took the port first): the start
// fails before any request could hand it the key, and the child with its helpers is gone.
TEST(LlamaServer, APortServedByAnotherProcessFailsTheStart) {
  LlamaScope scope(fake_llama_server());
  EnvOverride mode("FAKE_LLAMA_MODE", "port_thief");
  auto server = spawn_llama_server(tiny_model(), opts(512, "auto", "f16"), test_timings());
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().starts_with("llama-server port ")) << server.error();
  EXPECT_NE(server.error().find("is not held by llama-server (pid "), std::string::npos) << server.error();
  // Waits, because the child and its helpers may take a moment to disappear after the start fails.
  EXPECT_TRUE(eventually([&] { return marked_processes(scope.owner()).empty(); }));
}

TEST(LlamaServer, NeverHealthyIsKilledAtTheDeadline) {
  LlamaScope scope(fake_llama_server());
  EnvOverride mode("FAKE_LLAMA_MODE", "never_healthy");
  LlamaTimings timings = test_timings();
  timings.health_deadline = std::chrono::milliseconds(1500);
  auto started = std::chrono::steady_clock::now();
  auto server = spawn_llama_server(tiny_model(), opts(512, "auto", "f16"), timings);
  ASSERT_FALSE(server);
  // The text gives the deadline in whole seconds: 1500 ms appears as "1s".
  EXPECT_EQ(server.error(), "llama-server did not become healthy within 1s");
  // The start failed no sooner than the deadline, so the child was not given up on early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, timings.health_deadline);
  EXPECT_TRUE(marked_processes(scope.owner()).empty());
}

TEST(LlamaServer, DiesWithTheKeeperThatStartedIt) {
  // The child keeper starts the server on the program's behalf (under a reaper of its own) and
  // ends it when the program ends; should its parent be killed, the kernel kills the server
  // with it (PR_SET_PDEATHSIG), so it never outlives both.
  LlamaScope scope(fake_llama_server());
  auto server = spawn_llama_server(tiny_model(), opts(512, "auto", "f16"), test_timings());
  ASSERT_TRUE(server) << server.error();
  std::ifstream stat("/proc/" + std::to_string((*server)->pid()) + "/stat");
  std::string line;
  std::getline(stat, line);
  // "pid (comm) state ppid ...": the comm may hold spaces, the fields after its ")" do not.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  // A parent pid above 1 shows the server was not left to init, and the next check shows it is not
  // the test process.
  ASSERT_GT(parent, 1);
  ASSERT_NE(parent, ::getpid()) << "the keeper's reaper is the server's parent";
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  // Killing that parent must take the server and every other marked child with it.
  EXPECT_TRUE(eventually([&] { return marked_processes(scope.owner()).empty(); }));
}

}  // namespace
}  // namespace dorv::edge
