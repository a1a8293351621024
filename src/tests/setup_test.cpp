#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "brand/brand_policy.hpp"
#include "dorv/common/set_once.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "lib/setup.hpp"
#include "recording_helpers.hpp"
#include "upload_journal/upload_journal.hpp"
#include "dorv/edge/llama/locate.hpp"

extern char** environ;

namespace dorv::app {
namespace {

namespace fs = std::filesystem;
using shell::testing::FakeApp;

using testing::ScopedEnv;
using testing::TempDir;

shell::AppConfig config_with_guard(std::optional<Json> guard) {
  shell::AppConfig config;
  if (guard) config.plugins.emplace("brand-guard", *guard);
  return config;
}

TEST(SetupBrandGuard, ReadsHostsAndKeysWithTheirWarnings) {
  struct Case {
    const char* name;
    std::optional<Json> guard;
    std::vector<HostPattern> hosts;
    std::vector<std::string> keys;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"no section", std::nullopt, {}, {}, {}},
      {"no keys in the section", Json::object(), {}, {}, {}},
      {"upper case, wildcard and a number",
       Json{{"allowedHosts", Json::array({"*.Blob.Example.NET", "API.Example.com", 42})}},
       {Suffix{"blob.example.net"}, Exact{"api.example.com"}},
       {},
       {"brand-guard.allowedHosts: 1 of 3 entries are not strings and were dropped"}},
      {"*. alone and a lone asterisk", Json{{"allowedHosts", Json::array({"*.", "*"})}},
       {Suffix{""}, Exact{"*"}}, {}, {}},
      {"not an array", Json{{"allowedHosts", "api.example.com"}, {"secretKeys", Json{{"a", 1}}}},
       {},
       {},
       {"brand-guard.allowedHosts is not an array — ignoring it, nothing is declared",
        "brand-guard.secretKeys is not an array — ignoring it, nothing is declared"}},
      {"keys in order, non-strings dropped",
       Json{{"allowedHosts", Json::array()}, {"secretKeys", Json::array({"brand_zyq_access", nullptr, "brand_zyq_refresh"})}},
       {},
       {"brand_zyq_access", "brand_zyq_refresh"},
       {"brand-guard.secretKeys: 1 of 3 entries are not strings and were dropped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_with_guard(c.guard);
    testing::LogCapture capture({"dorv_desktop_lib", "dorv_desktop_lib::brand"});
    auto policy = brand_net_policy_from(config);
    auto keys = read_brand_guard_list(config.plugins, "secretKeys");
    EXPECT_EQ(policy.hosts, c.hosts);
    EXPECT_FALSE(policy.private_allowed);
    EXPECT_EQ(keys, c.keys);

    std::vector<std::string> warnings;
    std::vector<std::string> infos;
    for (const auto& line : capture.lines()) {
      if (line.level == spdlog::level::warn) {
        EXPECT_EQ(line.target, "dorv_desktop_lib::brand");
        warnings.push_back(line.text);
      } else if (line.level == spdlog::level::info) {
        EXPECT_EQ(line.target, "dorv_desktop_lib");
        infos.push_back(line.text);
      }
    }
    EXPECT_EQ(warnings, c.warnings);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], fmt::format("brand_net policy: {} declared host(s), private destinations refused", c.hosts.size()));
  }
}

TEST(SetupBrandGuard, SecondInstallKeepsTheFirstAndWarns) {
  ScopedBrandGuardRecords before_setup;
  install_brand_net_policy(BrandNetPolicy{{Exact{"first.example"}}, false});
  install_brand_secret_keys({"first_key"});
  const BrandNetPolicy* policy = brand_net_policy();
  const std::vector<std::string>* keys = brand_secret_keys();
  ASSERT_NE(policy, nullptr);
  ASSERT_NE(keys, nullptr);
  auto hosts_before = policy->hosts;
  auto keys_before = *keys;

  testing::LogCapture capture({"dorv_desktop_lib::brand_net", "dorv_desktop_lib::commands"});
  EXPECT_FALSE(install_brand_net_policy(BrandNetPolicy{{Suffix{"second.example"}}, true}));
  EXPECT_FALSE(install_brand_secret_keys({"second_key"}));
  EXPECT_EQ(brand_net_policy(), policy);
  EXPECT_EQ(brand_net_policy()->hosts, hosts_before);
  EXPECT_EQ(*brand_secret_keys(), keys_before);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "dorv_desktop_lib::brand_net");
  EXPECT_EQ(lines[0].text, "brand_net: network policy already installed — ignoring the second one");
  EXPECT_EQ(lines[1].target, "dorv_desktop_lib::commands");
  EXPECT_EQ(lines[1].text, "keychain: brand secret keys already installed — ignoring the second set");
  EXPECT_EQ(lines[1].level, spdlog::level::warn);
}

TEST(SetOnce, KeepsTheFirstValue) {
  SetOnce<std::string> slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_TRUE(slot.set("first"));
  EXPECT_FALSE(slot.set("second"));
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_EQ(*slot.get(), "first");

  // What tests use to start from an empty slot and put back what they found: the earlier value
  // stays where it was, for whoever still reads it.
  const std::string* first = slot.get();
  {
    SetOnce<std::string>::EmptiedForTesting emptied(slot);
    EXPECT_EQ(slot.get(), nullptr);
    EXPECT_TRUE(slot.set("third"));
    EXPECT_EQ(*slot.get(), "third");
    EXPECT_EQ(*first, "first");
  }
  EXPECT_EQ(slot.get(), first);
  EXPECT_FALSE(slot.set("fourth"));
}

TEST(SetupLlama, LibrariesFolderOnlyWhenItIsADirectory) {
  TempDir dir;
  EXPECT_EQ(llama_libraries_dir(std::nullopt), std::nullopt);
  EXPECT_EQ(llama_libraries_dir(dir.path()), std::nullopt);
  fs::create_directories(dir.path() / "binaries");
  std::ofstream(dir.path() / "binaries" / "llama-libs").put('x');
  EXPECT_EQ(llama_libraries_dir(dir.path()), std::nullopt);
  fs::remove(dir.path() / "binaries" / "llama-libs");
  fs::create_directories(dir.path() / "binaries" / "llama-libs");
  EXPECT_EQ(llama_libraries_dir(dir.path()), dir.path() / "binaries" / "llama-libs");
}

// Starts `program 300` with our environment plus `extra_env` entries.
pid_t start_sleeper(const fs::path& program, std::vector<std::string> extra_env = {}) {
  std::string path = program.string();
  char* argv[] = {path.data(), const_cast<char*>("300"), nullptr};
  std::vector<char*> env;
  for (char** entry = environ; *entry; ++entry) env.push_back(*entry);
  for (auto& entry : extra_env) env.push_back(entry.data());
  env.push_back(nullptr);
  // SIGUSR1 as the default makes it (see `killed_before`): one we ignore must not be inherited.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGUSR1);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv, env.data()), 0);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// Starts `program 300` like start_sleeper, through a shell that exits at once: the sleeper
// is then nobody's child here, as a server an earlier run left behind is.
pid_t start_orphan(const fs::path& program, std::vector<std::string> extra_env) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);  // only the shell's standard output holds the pipe
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string path = program.string();
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                  const_cast<char*>("\"$0\" 300 </dev/null >/dev/null 2>&1 & echo $!"), path.data(), nullptr};
  std::vector<char*> env;
  for (char** entry = environ; *entry; ++entry) env.push_back(*entry);
  for (auto& entry : extra_env) env.push_back(entry.data());
  env.push_back(nullptr);
  pid_t shell = -1;
  EXPECT_EQ(posix_spawn(&shell, "/bin/sh", &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[64];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  waitpid(shell, nullptr, 0);
  return static_cast<pid_t>(std::atol(text.c_str()));
}

// True once `pid` runs `program` (its start has replaced the starter's image, and with it the
// environment that /proc shows); false when that does not happen within a minute.
bool runs_program(pid_t pid, const fs::path& program) {
  return dorv::testing::eventually([&] {
    std::error_code ec;
    return fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec) == fs::canonical(program);
  });
}

// True once `pid` has ended (gone, or a zombie its new parent has not reaped yet).
bool ended_within(pid_t pid, std::chrono::milliseconds wait) {
  return ::dorv::testing::eventually(
      [pid] {
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string line;
        if (!std::getline(stat, line)) return true;
        auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
      },
      wait, std::chrono::milliseconds(10));
}

// Whether our child `pid` (a sleeper) was killed before this call; it is ended and reaped
// either way. No waiting on a window: a kill of a process without a handler marks it as
// ending, with that signal as its end, before the kill returns, and a later fatal signal
// changes nothing. So the probe's own SIGUSR1 is how it ends only when nothing killed it first.
bool killed_before(pid_t pid) {
  ::kill(pid, SIGUSR1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return !(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1);
}

TEST(SetupLlama, KillsOnlyOurMarkedOrphansAtTheLocatedPath) {
  TempDir dir;
  fs::path located = dir.path() / "llama-server";
  fs::path other = dir.path() / "other" / "llama-server";
  fs::create_directories(other.parent_path());
  fs::copy_file("/bin/sleep", located);
  fs::copy_file("/bin/sleep", other);
  ScopedEnv env(edge::kLlamaServerEnv, located.string());
  const std::string owner = (dir.path() / "data").string();
  edge::lock_llama_paths()->owner = owner;
  const std::string mark = std::string(edge::kLlamaOwnerEnv) + "=" + owner;

  pid_t first = start_orphan(located, {mark});
  pid_t second = start_orphan(located, {mark});
  pid_t ours = start_sleeper(located, {mark});  // a server this run started itself
  pid_t by_hand = start_sleeper(located);  // the user's own server from the same file
  pid_t someone_elses = start_sleeper(located, {std::string(edge::kLlamaOwnerEnv) + "=/home/other/data"});
  pid_t elsewhere = start_sleeper(other, {mark});
  // The environment a process starts with is readable once it runs.
  for (pid_t pid : {first, second, ours, by_hand, someone_elses}) EXPECT_TRUE(runs_program(pid, located)) << pid;
  EXPECT_TRUE(runs_program(elsewhere, other));

  testing::LogCapture capture({"dorv_edge_core::llama::runtime"});
  kill_orphaned_llama_server();
  edge::lock_llama_paths()->owner.reset();

  for (pid_t pid : {first, second}) {
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ended_within(pid, std::chrono::seconds(60))) << "pid " << pid << " still runs";
    ::kill(pid, SIGKILL);  // a sleeper left by a failed check would otherwise outlive the test
  }
  for (pid_t survivor : {ours, by_hand, someone_elses, elsewhere}) {
    EXPECT_FALSE(killed_before(survivor)) << "pid " << survivor << " was killed";
  }

  auto lines = capture.texts();
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected = {fmt::format("killing orphaned llama-server (pid {})", first),
                                       fmt::format("killing orphaned llama-server (pid {})", second)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

TEST(SetupLlama, NothingIsKilledWithoutALocatedServerOrAMark) {
  TempDir dir;
  fs::path located = dir.path() / "llama-server";
  fs::copy_file("/bin/sleep", located);
  pid_t unmarked = start_sleeper(located);
  EXPECT_TRUE(runs_program(unmarked, located));
  testing::LogCapture capture({"dorv_edge_core::llama::runtime"});
  {
    ScopedEnv env(edge::kLlamaServerEnv, "/no/such/llama-server");
    edge::lock_llama_paths()->owner = "/some/data";
    kill_orphaned_llama_server();
    edge::lock_llama_paths()->owner.reset();
  }
  {
    ScopedEnv env(edge::kLlamaServerEnv, located.string());
    kill_orphaned_llama_server();  // no mark recorded
  }
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_FALSE(killed_before(unmarked));
}

TEST(SetupLlama, TheOwnerMarkIsTheCanonicalDataFolder) {
  TempDir dir;
  auto app = FakeApp::create();
  EXPECT_EQ(llama_owner_mark(*app), std::nullopt);
  fs::create_directories(dir.path() / "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  app->set_data_dir(dir.path() / "link" / "not-yet");
  EXPECT_EQ(llama_owner_mark(*app), (fs::canonical(dir.path()) / "real" / "not-yet").string());
}

TEST(SetupDataDir, ResolvesAndCreates) {
  TempDir dir;
  auto app = FakeApp::create();
  auto unresolved = resolve_app_data_dir(*app);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "resolve app data dir: no data folder in this test");
  EXPECT_EQ(ensure_app_local_data_dir(*app).error(), "app local data dir: no data folder in this test");

  app->set_data_dir(dir.path() / "a" / "b");
  EXPECT_EQ(resolve_app_data_dir(*app).value(), dir.path() / "a" / "b");
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  EXPECT_EQ(ensure_app_local_data_dir(*app).value(), dir.path() / "a" / "b");
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));

  std::ofstream(dir.path() / "file").put('x');
  app->set_data_dir(dir.path() / "file" / "sub");
  auto blocked = ensure_app_local_data_dir(*app);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("create data dir: ")) << blocked.error();
}

// Setup makes what a process keeps for its life (the tray icon, the upload queue and journal,
// the running meeting detector): run alone (see `passes_in_own_process`).
TEST(SetupHookAlone, SucceedsWithoutBrandGuardAndReplacesTheStaleHandlerEntry) {
  EXPECT_TRUE(dorv::test::passes_in_own_process("SetupHook", "SucceedsWithoutBrandGuardAndReplacesTheStaleHandlerEntry"));
}

TEST(SetupHook, DISABLED_SucceedsWithoutBrandGuardAndReplacesTheStaleHandlerEntry) {
  // Setup builds the tray icon, which needs GTK as the shell has it when setup runs.
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  ScopedBrandGuardRecords before_setup;  // setup installs the brand guard's records
  TempDir dir;
  ScopedEnv data(("XDG_DATA_HOME"), (dir.path() / "data").string());
  ScopedEnv llama(edge::kLlamaServerEnv, "/no/such/llama-server");
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path stale = dir.path() / "data" / "applications" / (exe.filename().string() + "-handler.desktop");
  fs::create_directories(stale.parent_path());
  std::ofstream(stale) << "[Desktop Entry]\n";

  auto app = FakeApp::create();
  app->set_data_dir(dir.path() / "app-data");
  testing::LogCapture capture({"dorv_desktop_lib"});
  auto status = setup_app(*app);
  ASSERT_TRUE(status) << status.error();
  desktop_work_done().wait();
  EXPECT_FALSE(fs::exists(stale));  // no deep-link extension here writes it anew
  // The upload queue was loaded (its start-up purge writes the fresh file) and the journal set.
  EXPECT_TRUE(fs::exists(dir.path() / "app-data" / "upload_queue.json"));
  EXPECT_EQ(upload_journal_path(), dir.path() / "app-data" / "upload_journal.jsonl");
  auto lines = capture.texts();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "brand_net policy: 0 declared host(s), private destinations refused");
}

}  // namespace
}  // namespace dorv::app
