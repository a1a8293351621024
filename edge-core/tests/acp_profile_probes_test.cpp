// The Claude, Codex and Kimi account probes against fake agent programs (tests/peers/agent_cli)
// on a temporary PATH: exact answers, malformed answers, and abandoned probes that leave no
// process of their group behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "acp_test_helpers.hpp"
#include "dorv/common/child_env.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/profile/claude.hpp"
#include "dorv/edge/acp/profile/codex.hpp"
#include "dorv/edge/acp/profile/kimi.hpp"
#include "dorv/edge/acp/profile/providers.hpp"
#include "dorv/edge/journal/wall_clock.hpp"
#include "dorv/common/testing/build_tree.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::acp {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The fake programs on a PATH of their own, with one script and one record file.
class FakeCli {
 public:
  // Ignores SIGPIPE so the test process survives writing to a fake that has already exited. All
  // three program names link to the one fake script, and the record path is written into the
  // script so every fake appends its records to this instance's file.
  explicit FakeCli(Json script) {
    testing::ignore_sigpipe();
    fs::create_directories(bin());
    const fs::path fake = fs::path(::dorv::build_tree::source_dir()) / "tests" / "peers" / "agent_cli" / "fake_agent_cli.py";
    for (const char* name : {"claude", "codex", "kimi"}) fs::create_symlink(fake, bin() / name);
    script["record"] = record_path().string();
    std::ofstream(script_path()) << to_compact(script);
  }

  // The row's program and arguments, found on the fake PATH, with the script named.
  ChildCommand command(std::string program, std::vector<std::string_view> args) const {
    // The search path holds only the fake bin directory, so a bare program name resolves to the
    // symlinked fake; DORV_FAKE_CLI tells the fake which script to follow.
    ChildCommand command{.program = std::move(program), .search_path = bin().string()};
    for (auto a : args) command.args.emplace_back(a);
    set_child_env(command, "DORV_FAKE_CLI", script_path().string());
    return command;
  }
  ChildCommand claude_usage() const {
    // Dereferences the Claude row's usage_probe without a check, so this helper needs that row to
    // have one.
    const auto& probe = *profile_provider(ProfileKind::Claude).usage_probe;
    return command(std::string(probe.program), probe.args);
  }
  ChildCommand codex() const {
    const auto& row = profile_provider(ProfileKind::Codex);
    return command(std::string(row.status_program), row.status_args);
  }
  ChildCommand kimi() const {
    const auto& row = profile_provider(ProfileKind::Kimi);
    // FORCE_COLOR is set on purpose so the Kimi test can check that the probe's own environment
    // clears it.
    auto c = command(std::string(row.status_program), row.status_args);
    set_child_env(c, "FORCE_COLOR", "1");
    return c;
  }

  // One JSON value per line of the record file; a record file that does not exist yet gives an
  // empty vector.
  std::vector<Json> records() const {
    std::vector<Json> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Waits until a record holds `key`; returns it.
  Json wait_for(std::string_view key, std::size_t nth = 0) const {
    // Returns an empty object on timeout, after ADD_FAILURE, so a caller indexing the result reads
    // nulls instead of crashing.
    Json found = Json::object();
    // Polls every 10ms up to kEventuallyLimit, rereading the whole file each time. Matches are
    // counted in file order: with nth = 2 the first two records holding `key` are skipped and the
    // third is returned.
    const bool seen_it = ::dorv::testing::eventually(
        [&] {
          std::size_t seen = 0;
          for (auto& r : records())
            if (r.contains(std::string(key)) && seen++ == nth) {
              found = r;
              return true;
            }
          return false;
        },
        ::dorv::testing::kEventuallyLimit, 10ms);
    if (!seen_it) ADD_FAILURE() << "no record with " << key;
    return found;
  }
  // Unlike wait_for this reads the file once and does not wait, so it only sees records already
  // written.
  std::vector<Json> with(std::string_view key) const {
    std::vector<Json> out;
    for (auto& r : records())
      if (r.contains(std::string(key))) out.push_back(r);
    return out;
  }
  // Every process the probe started is gone, zombies included.
  void expect_group_gone() const {
    // Each started record carries the process group id of a fake, and the check waits for the
    // whole group to vanish. Grandchild pids are checked directly in /proc, since a grandchild
    // could have left the group.
    for (auto& r : with("started")) EXPECT_TRUE(testing::wait_group_vanished(r["pgid"].get<pid_t>())) << r.dump();
    for (auto& r : with("grandchild"))
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(r["grandchild"].get<pid_t>()))) << r.dump();
  }

  const fs::path& dir() const { return dir_.path(); }

 private:
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path script_path() const { return dir_.path() / "script.json"; }
  fs::path record_path() const { return dir_.path() / "record.jsonl"; }
  dorv::testing::TempDir dir_{"acp-probe"};
};

// A probe run on a strand of its own that the test can abandon.
template <class T>
struct Abandonable {
  // The probe runs on its own strand of the shared io_context, and abandon() emits on that same
  // strand, so the signal and the task never run at the same time.
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(rt::io());
  asio::cancellation_signal signal;
  std::future<T> done;

  // use_future turns the coroutine's result, or its exception, into `done`, and the bound slot
  // lets `signal` cancel the task.
  explicit Abandonable(rt::Task<T> task)
      : done(asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal.slot(), asio::use_future))) {}
  // A test that stops early abandons a probe still running: its task must not outlive `signal`.
  ~Abandonable() {
    // Nothing to do if get() has already consumed the future or the task has already finished.
    // Otherwise the task is cancelled and awaited, so it never touches `signal` after it is
    // destroyed.
    if (!done.valid() || done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
    abandon();
    done.wait();
  }
  // Emission is posted to the strand rather than done from the test thread.
  void abandon() {
    std::promise<void> emitted;
    asio::post(strand, [&] {
      signal.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    // Blocks until the posted lambda has run: the lambda captures the local promise by reference,
    // so returning earlier would leave it dangling.
    emitted.get_future().wait();
  }
};

// Formats now plus `seconds` as a UTC timestamp such as 2099-01-01T00:00:00Z. A negative value
// gives a time already past. The 20 characters plus the terminator fit in the 32-byte buffer.
std::string in_seconds(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(journal::unix_time_ms() / 1000 + seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// ---------------- Claude ----------------

TEST(AcpClaudeUsageProbe, AGoodAnswerGivesTheExactSnapshot) {
  // A reset time written with a +00:00 offset; reset_ms below is the same instant in milliseconds.
  const std::string reset = "2099-01-01T00:00:00+00:00";
  // The three lines under "before" (broken JSON, plain words, a system init message) come ahead of
  // the answer and must be skipped. The grandchild makes the group check at the end meaningful.
  FakeCli fake(Json{
      {"before", {"{ this is not JSON", "plain words", R"({"type":"system","subtype":"init"})"}},
      {"grandchild", true},
      {"usage",
       {{"rate_limits_available", true},
        {"rate_limits",
         {{"five_hour", {{"utilization", 130}}},
          {"seven_day", {{"utilization", 40}, {"resets_at", in_seconds(-1)}}},
          {"seven_day_opus", {{"utilization", 12.5}, {"resets_at", reset}}},
          {"seven_day_sonnet", {{"locked_reason", "weekly"}}},
          {"model_scoped",
           {{{"display_name", "Claude Opus 4.1"}, {"utilization", 10}, {"resets_at", reset}},
            {{"display_name", "Opus"}, {"utilization", 99}},
            {{"display_name", std::string(40, 'a')}, {"utilization", 1}},
            {{"display_name", "!!!"}, {"utilization", 1}}}},
          {"extra_usage", {{"is_enabled", true}, {"utilization", 150}, {"spend_limit_reached", false}}},
          {"limits",
           {{{"severity", "warning"}, {"kind", "weekly_scoped"}, {"scope", {{"model", {{"display_name", "Claude Opus 4.1"}}}}}},
            {{"severity", "normal"}, {"kind", "session"}},
            {{"kind", "weekly_all"}},
            {{"severity", "warning"}, {"kind", "session"}}}}}}}}});
  const auto before = journal::unix_time_ms();
  auto snapshot = rt::block_on(claude_usage_probe(fake.claude_usage()));
  const auto after = journal::unix_time_ms();
  ASSERT_TRUE(snapshot);
  EXPECT_GE(snapshot->observed_at_ms, before);
  EXPECT_LE(snapshot->observed_at_ms, after);
  // The `reset` string converted to Unix milliseconds.
  const std::uint64_t reset_ms = 4070908800000;
  // Reading the expected list against the script: five_hour's 130 is capped to 100 and Blocked.
  // seven_day is absent because its reset time in_seconds(-1) has passed. seven_day_sonnet has a
  // locked_reason, so it is Blocked with no percent. Only the first model_scoped entry survives,
  // with an id and label derived from its display name, and it is Warning because of the
  // weekly_scoped warning naming that model. extra_usage becomes "overage", with 150 capped to 100
  // and no duration.
  const std::vector<UsageLimit> expected = {
      {.id = "five_hour", .label = "5-hour", .used_percent = 100.0, .duration_mins = 300, .state = LimitState::Blocked},
      {.id = "seven_day_opus", .label = "weekly (Opus)", .used_percent = 12.5, .resets_at_ms = reset_ms,
       .duration_mins = 10080, .state = LimitState::Ok},
      {.id = "seven_day_sonnet", .label = "weekly (Sonnet)", .duration_mins = 10080, .state = LimitState::Blocked},
      {.id = "seven_day_claude_opus_4_1", .label = "weekly (claude opus 4 1)", .used_percent = 10.0,
       .resets_at_ms = reset_ms, .duration_mins = 10080, .state = LimitState::Warning},
      {.id = "overage", .label = "extra usage", .used_percent = 100.0, .state = LimitState::Ok},
  };
  EXPECT_EQ(snapshot->limits, expected);
  EXPECT_EQ(snapshot->credits, std::nullopt);
  EXPECT_EQ(snapshot->limits_source, "probe");

  auto seen = fake.wait_for("stdin");
  // The fake's stdin must hold exactly the initialize request and the usage request, in that
  // order.
  EXPECT_EQ(seen["stdin"], (Json{std::string(kClaudeInitializeRequest), std::string(kClaudeUsageRequest)}));
  auto started = fake.wait_for("started");
  EXPECT_EQ(started["env"]["DISABLE_AUTOUPDATER"], "1");
  // Checks the exact number of arguments the fake was started with, so an added or dropped
  // argument fails here.
  EXPECT_EQ(started["argv"].size(), 10u);
  fake.expect_group_gone();  // the grandchild ignoring SIGTERM went with the group
}

TEST(AcpClaudeUsageProbe, MalformedAnswersGiveNoSnapshot) {
  // The smallest answer that passes, checked by the control at the end. Each case below removes or
  // breaks one part of it, so a case fails only for its own defect.
  const Json usable = {{"rate_limits_available", true}, {"rate_limits", {{"five_hour", {{"utilization", 5}}}}}};
  struct Case {
    const char* name;
    Json script;
  };
  const std::vector<Case> cases = {
      {"exits without output", {{"exit_at_once", true}}},
      {"non-UTF-8 line first", {{"before_hex", "ff0a"}, {"usage", usable}}},
      {"output over the cap", {{"fill_bytes", 1'048'576}, {"usage", usable}}},
      {"unsuccessful reply", {{"usage_subtype", "error"}, {"usage", usable}}},
      {"limits not available", {{"usage", {{"rate_limits_available", false}, {"rate_limits", usable["rate_limits"]}}}}},
      {"no rate limits", {{"usage", {{"rate_limits_available", true}}}}},
      {"rate limits not an object", {{"usage", {{"rate_limits_available", true}, {"rate_limits", 3}}}}},
      {"usage not an object", {{"usage", "five hours"}}},
      {"nothing usable", {{"usage", {{"rate_limits_available", true}, {"rate_limits", {{"five_hour", 1}}}}}}},
  };
  // A fresh fake for each case, so one case's records never mix with another's.
  for (const auto& c : cases) {
    FakeCli fake(c.script);
    EXPECT_EQ(rt::block_on(claude_usage_probe(fake.claude_usage())), std::nullopt) << c.name;
    fake.expect_group_gone();
  }
  FakeCli control(Json{{"usage", usable}});
  EXPECT_TRUE(rt::block_on(claude_usage_probe(control.claude_usage()))) << "the usable document itself passes";
}

TEST(AcpClaudeUsageProbe, AnAbandonedProbeLeavesNothingOfItsGroup) {
  // The fake never answers and its grandchild ignores SIGTERM, so ending the group must not depend
  // on a polite signal.
  FakeCli fake(Json{{"silent", true}, {"grandchild", true}, {"ignore_sigterm", true}});
  Abandonable<std::optional<UsageSnapshot>> probe(claude_usage_probe(fake.claude_usage()));
  fake.wait_for("grandchild");
  // The child is silent for good: nothing can end the probe but its abandonment, whose exception
  // below says the probe was still reading then.
  EXPECT_EQ(probe.done.wait_for(0s), std::future_status::timeout) << "a silent child keeps the probe reading";
  probe.abandon();
  // Cancellation surfaces as an exception from the future, not as nullopt.
  EXPECT_ANY_THROW(probe.done.get());
  fake.expect_group_gone();
}

TEST(AcpClaudeUsageProbe, AProgramThatCannotStartGivesNothing) {
  // No fake directory on this search path, so the program cannot be found; the probe must return
  // nullopt rather than throw.
  ChildCommand command{.program = "claude", .search_path = "/nonexistent"};
  EXPECT_EQ(rt::block_on(claude_usage_probe(command)), std::nullopt);
}

// ---------------- Codex ----------------

Json chatgpt(Json plan, Json email = "user@example.test") {
  // An account/read result for a subscription account that requires auth, with plan and email as
  // given. Null may be passed for either.
  return Json{{"requiresOpenaiAuth", true}, {"account", {{"type", "chatgpt"}, {"email", email}, {"planType", plan}}}};
}

TEST(AcpCodexStatusProbe, AGoodAnswerGivesTheExactStatus) {
  // Plan, email and balance are padded with spaces, and the plan has an underscore. The expected
  // status shows them trimmed and the plan as "team plus". ask_client makes the fake send its own
  // request to the probe.
  FakeCli fake(Json{{"account", chatgpt(" team_plus ", "  user@example.test ")},
                    {"ask_client", true},
                    {"grandchild", true},
                    {"rate_limits",
                     {{"ordinaryUsageAllowed", false},
                      {"rateLimits",
                       {{"primary", {{"usedPercent", 42}, {"windowDurationMins", 300}, {"resetsAt", 1767323045}}},
                        {"secondary", {{"usedPercent", 95.5}, {"windowDurationMins", 60}}},
                        {"credits", {{"hasCredits", true}, {"unlimited", false}, {"balance", " 12.50 "}}}}}}}});
  const auto before = journal::unix_time_ms();
  auto status = rt::block_on(codex_status_probe(fake.codex()));
  ASSERT_TRUE(status.usage);
  EXPECT_GE(status.usage->observed_at_ms, before);
  // The expected status shows how the windows are mapped. The primary window becomes five_hour,
  // with resetsAt 1767323045 seconds turned into 1767323045000 ms. The secondary window keeps the
  // id "secondary", takes the label "1-hour" from its 60 minutes, and is Blocked at 95.5%.
  ProfileStatus expected{.state = "authenticated", .email = "user@example.test", .plan = "team plus"};
  expected.usage = UsageSnapshot{
      .limits = {{.id = "five_hour", .label = "5-hour", .used_percent = 42, .resets_at_ms = 1767323045000,
                  .duration_mins = 300, .state = LimitState::Ok},
                 {.id = "secondary", .label = "1-hour", .used_percent = 95.5, .duration_mins = 60,
                  .state = LimitState::Blocked}},
      .credits = Credits{.has_credits = true, .unlimited = false, .balance = "12.50"},
      .observed_at_ms = status.usage->observed_at_ms};
  // The comparison reuses the observed time, which was bounded from below against `before`.
  EXPECT_EQ(status, expected);

  std::vector<std::string> lines;
  for (auto& r : fake.with("line")) lines.push_back(r["line"]);
  // The second line is the probe's answer to the fake's own request. It refuses it with
  // method-not-found, under the fake's id "srv-1", before sending `initialized`.
  ASSERT_EQ(lines.size(), 5u) << "four messages and the answer to the program's own request";
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"dorv_edge","title":"Dorv Edge","version":"0.26.0"}}})"
            "\n");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":"srv-1","error":{"code":-32601,"message":"Method not found"}})" "\n");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","method":"initialized","params":{}})" "\n");
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":2,"method":"account/read","params":{"refreshToken":false}})" "\n");
  EXPECT_EQ(lines[4],
            R"({"jsonrpc":"2.0","id":3,"method":"account/rateLimits/read","params":{"excludeResetCreditDetails":true}})"
            "\n");
  fake.expect_group_gone();
}

TEST(AcpCodexStatusProbe, AccountsAndMalformedAnswersTable) {
  struct Case {
    const char* name;
    Json script;
    ProfileStatus expected;
    bool asks_rate_limits;
  };
  // The last column says whether the probe went on to send account/rateLimits/read. Per the table,
  // it does so only for subscription accounts, even when the status comes out unknown.
  const ProfileStatus authenticated{.state = "authenticated"};
  // Reading the table: no account means login required. Not requiring auth gives unknown, whatever
  // the account. An apiKey account is authenticated without an email. The plan "unknown" is
  // dropped and "prolite" becomes "Pro Lite". Rate limits without windows leave no usage. Errors,
  // a non-object result, or output that is too long (70,000 bytes here) give unknown.
  const std::vector<Case> cases = {
      {"logged out", {{"account", {{"requiresOpenaiAuth", true}, {"account", nullptr}}}}, ProfileStatus::login_required(),
       false},
      {"auth not required", {{"account", {{"requiresOpenaiAuth", false}, {"account", {{"type", "apiKey"}}}}}},
       ProfileStatus::unknown(), false},
      {"api key", {{"account", {{"requiresOpenaiAuth", true}, {"account", {{"type", "apiKey"}, {"email", "x"}}}}}},
       authenticated, false},
      {"auth not required, subscription account",
       {{"account", {{"requiresOpenaiAuth", false}, {"account", {{"type", "chatgpt"}, {"email", "a@b.c"}, {"planType", "plus"}}}}}},
       ProfileStatus::unknown(), true},
      {"other account type", {{"account", {{"requiresOpenaiAuth", true}, {"account", {{"type", "sso"}}}}}},
       ProfileStatus::unknown(), false},
      {"plan missing",
       {{"account", {{"requiresOpenaiAuth", true}, {"account", {{"type", "chatgpt"}, {"email", "a@b.c"}}}}}},
       ProfileStatus::unknown(), true},
      {"plan and email null", {{"account", chatgpt(nullptr, nullptr)}}, authenticated, true},
      {"plan unknown", {{"account", chatgpt("unknown")}}, ProfileStatus{.state = "authenticated", .email = "user@example.test"},
       true},
      {"plan prolite, limits without windows",
       {{"account", chatgpt("prolite")}, {"rate_limits", {{"rateLimits", {{"credits", {{"hasCredits", true}}}}}}}},
       ProfileStatus{.state = "authenticated", .email = "user@example.test", .plan = "Pro Lite"}, true},
      {"account error", {{"account_error", "boom"}}, ProfileStatus::unknown(), false},
      {"result not an object", {{"account", "chatgpt"}}, ProfileStatus::unknown(), false},
      {"output over the cap", {{"fill_bytes", 70'000}, {"account", chatgpt("plus")}}, ProfileStatus::unknown(), false},
      {"exits at once", {{"exit_at_once", true}}, ProfileStatus::unknown(), false},
  };
  for (const auto& c : cases) {
    FakeCli fake(c.script);
    auto status = rt::block_on(codex_status_probe(fake.codex()));
    EXPECT_EQ(status, c.expected) << c.name;
    bool asked = false;
    for (auto& r : fake.with("line"))
      asked = asked || r["line"].get<std::string>().find("account/rateLimits/read") != std::string::npos;
    EXPECT_EQ(asked, c.asks_rate_limits) << c.name;
    fake.expect_group_gone();
  }
}

TEST(AcpCodexStatusProbe, ASlowAccountAnswerLeavesNoTimeForRateLimits) {
  // A manual clock lets the test spend the probe's time budget without really waiting.
  auto clock = std::make_shared<testing::ManualAcpClock>();
  dorv::testing::TempDir gate_dir("acp-gate");
  const fs::path gate = gate_dir.path() / "answer";
  FakeCli fake(Json{{"account", chatgpt("plus")},
                    {"hold_account_until", gate.string()},
                    {"rate_limits", {{"rateLimits", {{"primary", {{"usedPercent", 1}}}}}}}});
  Abandonable<ProfileStatus> probe(codex_status_probe(fake.codex(), CodexProbeOptions{.clock = clock}));
  // The third line the fake records is account/read, after initialize and initialized.
  fake.wait_for("line", 2);  // account/read has arrived
  // Nine seconds pass on the manual clock while the answer is held. The expected result shows the
  // probe then skips the rate-limits request and returns the account alone.
  clock->advance(9s);
  // Creating the gate file releases the fake's held account answer.
  std::ofstream(gate) << "go";
  auto status = probe.done.get();
  EXPECT_EQ(status, (ProfileStatus{.state = "authenticated", .email = "user@example.test", .plan = "plus"}));
  // Exactly three lines, so account/rateLimits/read was never sent.
  EXPECT_EQ(fake.with("line").size(), 3u) << "no rate-limits request";
  fake.expect_group_gone();
}

TEST(AcpCodexStatusProbe, AnAbandonedProbeLeavesNothingOfItsGroup) {
  FakeCli fake(Json{{"silent", true}, {"grandchild", true}, {"ignore_sigterm", true}});
  Abandonable<ProfileStatus> probe(codex_status_probe(fake.codex()));
  fake.wait_for("grandchild");
  // Silent for good: only the abandonment ends the probe (its exception below says so).
  EXPECT_EQ(probe.done.wait_for(0s), std::future_status::timeout);
  probe.abandon();
  EXPECT_ANY_THROW(probe.done.get());
  fake.expect_group_gone();
}

TEST(AcpCodexStatusProbe, TheRealAppServerWithoutAnAccountAsksForALogin) {
  // The real program installed under the test peers; the test is skipped when it is not installed.
  const fs::path codex = fs::path(::dorv::build_tree::source_dir()) / "tests" / "peers" / "codex_cli" / "node_modules" / ".bin" / "codex";
  if (!fs::exists(codex))
    GTEST_SKIP() << "npm @openai/codex is not installed in tests/peers/codex_cli (scripts/install-deps.sh)";
  testing::ignore_sigpipe();
  dorv::testing::TempDir home("acp-codex-home");
  ChildCommand command{.program = codex.string(), .args = {"app-server", "--listen", "stdio://"}};
  // A fresh, empty home directory, so no stored login is found and the expected answer is login
  // required.
  set_child_env(command, "CODEX_HOME", home.path().string());
  // Whatever it might try to reach goes to a closed port of this machine.
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    set_child_env(command, proxy, "http://127.0.0.1:9");
  // Clearing NO_PROXY in both cases means no host bypasses the proxy settings above.
  remove_child_env(command, "NO_PROXY");
  remove_child_env(command, "no_proxy");
  EXPECT_EQ(rt::block_on(codex_status_probe(command)), ProfileStatus::login_required());
}

// ---------------- Kimi ----------------

Json ok_userinfo(Json info) { return Json{200, {{"code", 0}, {"data", {{"kind", "ok"}, {"userInfo", std::move(info)}}}}}; }

TEST(AcpKimiStatusProbe, AGoodAnswerAfterBadLinesGivesTheStatus) {
  // Every printed line before the good address is rejected. They are progress text, port 0, port
  // 99999 (above 65535), an empty token, a token with a dot, and a port with a letter. "split"
  // makes the fake break its output across writes, so the probe must join partial lines.
  FakeCli fake(Json{{"lines",
                     {"starting…", "http://127.0.0.1:0/#token=abc", "http://127.0.0.1:99999/#token=abc",
                      "http://127.0.0.1:{port}/#token=", "http://127.0.0.1:{port}/#token=bad.token",
                      "http://127.0.0.1:12x/#token=abc"}},
                    {"split", true},
                    {"grandchild", true},
                    {"userinfo", ok_userinfo({{"userId", "u-1"}, {"email", "k@example.test"}, {"userLevelName", " Pro "}})}});
  auto status = rt::block_on(kimi_status_probe(fake.kimi()));
  // The plan " Pro " comes back trimmed.
  EXPECT_EQ(status, (ProfileStatus{.state = "authenticated", .email = "k@example.test", .plan = "Pro"}));
  auto requests = fake.with("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["request"], "/api/v1/oauth/userinfo");
  // Only the token from the one accepted address is sent, as a bearer credential.
  EXPECT_EQ(requests[0]["authorization"], "Bearer tok_ABC-123");
  EXPECT_TRUE(requests[0]["host"].get<std::string>().starts_with("127.0.0.1:"));
  auto started = fake.wait_for("started");
  EXPECT_EQ(started["env"]["KIMI_CODE_NO_AUTO_UPDATE"], "1");
  EXPECT_EQ(started["env"]["NO_COLOR"], "1");
  // The command from kimi() had FORCE_COLOR=1. The probe removes it and sets NO_COLOR and
  // KIMI_CODE_NO_AUTO_UPDATE.
  EXPECT_EQ(started["env"]["FORCE_COLOR"], nullptr);
  fake.expect_group_gone();
}

TEST(AcpKimiStatusProbe, LoginAnswersTable) {
  struct Case {
    const char* name;
    Json userinfo;
    Json auth;
    ProfileStatus expected;
    std::size_t requests;
  };
  // An error answer without a status. The table shows that only this answer leads to a second
  // request, to the auth endpoint.
  const Json no_status_error = {200, {{"code", 0}, {"data", {{"kind", "error"}}}}};
  // Reading the table: a 401 reply, or an error status of 500, gives unknown, while error status
  // 403 means login required. Without a status, the auth answer decides: no managed provider, or
  // managed:kimi-code revoked, means login required; an active or other provider gives unknown. A
  // 600-character user id gives unknown, while an email with a line feed is dropped and the status
  // stays authenticated. An oversized body, code 1, code written as 0.0, or a non-JSON body give
  // unknown.
  const std::vector<Case> cases = {
      {"userinfo refused", {401, {{"code", 0}, {"data", {{"kind", "ok"}}}}}, nullptr, ProfileStatus::unknown(), 1},
      {"error 403", {200, {{"code", 0}, {"data", {{"kind", "error"}, {"status", 403}}}}}, nullptr,
       ProfileStatus::login_required(), 1},
      {"error 500", {200, {{"code", 0}, {"data", {{"kind", "error"}, {"status", 500}}}}}, nullptr,
       ProfileStatus::unknown(), 1},
      {"no provider", no_status_error, {200, {{"code", 0}, {"data", {{"managed_provider", nullptr}}}}},
       ProfileStatus::login_required(), 2},
      {"provider revoked", no_status_error,
       {200, {{"code", 0}, {"data", {{"managed_provider", {{"name", "managed:kimi-code"}, {"status", "revoked"}}}}}}},
       ProfileStatus::login_required(), 2},
      {"provider active", no_status_error,
       {200, {{"code", 0}, {"data", {{"managed_provider", {{"name", "managed:kimi-code"}, {"status", "active"}}}}}}},
       ProfileStatus::unknown(), 2},
      {"other provider", no_status_error,
       {200, {{"code", 0}, {"data", {{"managed_provider", {{"name", "openai"}, {"status", "revoked"}}}}}}},
       ProfileStatus::unknown(), 2},
      {"user id too long", ok_userinfo({{"userId", std::string(600, 'u')}}), nullptr, ProfileStatus::unknown(), 1},
      {"email with a line feed", ok_userinfo({{"userId", "u-1"}, {"email", "a@b\nc"}}), nullptr,
       ProfileStatus{.state = "authenticated"}, 1},
      {"body of 70,000 bytes", {200, "raw:{\"code\":0,\"data\":{},\"pad\":\"" + std::string(70'000, 'p') + "\"}"}, nullptr,
       ProfileStatus::unknown(), 1},
      {"code 1", {200, {{"code", 1}, {"data", {{"kind", "ok"}}}}}, nullptr, ProfileStatus::unknown(), 1},
      {"code 0.0", {200, "raw:{\"code\":0.0,\"data\":{\"kind\":\"error\",\"status\":401}}"}, nullptr,
       ProfileStatus::unknown(), 1},
      {"not JSON", {200, "raw:<html>"}, nullptr, ProfileStatus::unknown(), 1},
  };
  for (const auto& c : cases) {
    Json script = {{"userinfo", c.userinfo}};
    // The auth answer goes into the script only for the rows that have one; a null auth leaves the
    // fake without it.
    if (!c.auth.is_null()) script["auth"] = c.auth;
    FakeCli fake(script);
    EXPECT_EQ(rt::block_on(kimi_status_probe(fake.kimi())), c.expected) << c.name;
    // The request count shows whether the probe asked the auth endpoint after userinfo.
    EXPECT_EQ(fake.with("request").size(), c.requests) << c.name;
    fake.expect_group_gone();
  }
}

TEST(AcpKimiStatusProbe, AnAddressWithoutItsLineFeedIsNotUsed) {
  {
    // The output ends right after the address: a probe that is done has read all of it.
    FakeCli fake(Json{{"no_newline", true}, {"end_output", true}, {"userinfo", ok_userinfo({{"userId", "u"}})}});
    EXPECT_EQ(rt::block_on(kimi_status_probe(fake.kimi())), ProfileStatus::unknown());
    EXPECT_TRUE(fake.with("request").empty());
    fake.expect_group_gone();
  }
  // A probe waiting for the rest of the line is abandoned.
  FakeCli fake(Json{{"no_newline", true}, {"grandchild", true}, {"userinfo", ok_userinfo({{"userId", "u"}})}});
  Abandonable<ProfileStatus> probe(kimi_status_probe(fake.kimi()));
  fake.wait_for("grandchild");
  EXPECT_EQ(probe.done.wait_for(0s), std::future_status::timeout);
  probe.abandon();
  EXPECT_ANY_THROW(probe.done.get());
  EXPECT_TRUE(fake.with("request").empty());
  fake.expect_group_gone();
  // The abandoned probe let go of the process-wide lock.
  FakeCli next(Json{{"exit_at_once", true}});
  EXPECT_EQ(rt::block_on(kimi_status_probe(next.kimi())), ProfileStatus::unknown());
}

TEST(AcpKimiStatusProbe, ProbesRunOneAtATime) {
  // The first program prints its address only once the test lets it, so its probe is in flight
  // for as long as the test looks: a second probe started meanwhile must stand behind it.
  dorv::testing::TempDir gate("acp-probe-gate");
  const fs::path go = gate.path() / "go";
  // The first fake withholds its address until the `go` file exists; the second answers at once.
  FakeCli first(Json{{"hold_address_until", go.string()}, {"userinfo", ok_userinfo({{"userId", "a"}})}});
  FakeCli second(Json{{"userinfo", ok_userinfo({{"userId", "b"}})}});
  Abandonable<ProfileStatus> a(kimi_status_probe(first.kimi()));
  first.wait_for("started");
  Abandonable<ProfileStatus> b(kimi_status_probe(second.kimi()));
  // Either the second probe queues for the lock, or, not kept apart, it starts its program.
  ASSERT_TRUE(testing::wait_until([&] { return kimi_probe_lock().waiting() == 1 || !second.with("started").empty(); }));
  EXPECT_TRUE(second.with("started").empty()) << "the second program started while the first probe ran";
  // Releases the first fake, which lets the first probe finish and then the second.
  std::ofstream(go) << "go\n";
  auto first_status = testing::result_within(a.done);
  auto second_status = testing::result_within(b.done);
  ASSERT_TRUE(first_status && second_status) << "a probe did not end";
  EXPECT_EQ(first_status->state, "authenticated");
  EXPECT_EQ(second_status->state, "authenticated");
  // The lock is held from before the first program starts until it has been ended, so the second
  // program starts only after the first one's server was asked.
  EXPECT_LE(first.wait_for("request")["time"].get<double>(), second.wait_for("started")["time"].get<double>());
}

TEST(AcpKimiStatusProbe, AProgramThatPrintsNothingGivesUnknown) {
  // A fake that exits without output, and then a program that cannot be found, must both give
  // unknown.
  FakeCli fake(Json{{"exit_at_once", true}});
  EXPECT_EQ(rt::block_on(kimi_status_probe(fake.kimi())), ProfileStatus::unknown());
  EXPECT_EQ(rt::block_on(kimi_status_probe(ChildCommand{.program = "kimi", .search_path = "/nonexistent"})),
            ProfileStatus::unknown());
}

}  // namespace
}  // namespace dorv::edge::acp
