// The `op` runner against the fake `op` (tests/peers/op/op), a real child process each time:
// lookup, argv, PATH, caps, exit statuses, deadlines, cancellation, and that no process of a
// run outlives it.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>
#include <vector>

#include "dorv/edge/tool_path.hpp"
#include "op_test_helpers.hpp"

namespace dorv::edge {
namespace {

using namespace std::chrono_literals;
using op_testing::FakeOp;
using op_testing::wait_no_process;
namespace stdfs = std::filesystem;

// Blocks on run_op_command and folds its result into one string: "output:" plus the child's output
// on success, otherwise the error text alone. The prefix keeps an empty output ("output:") apart
// from any error.
std::string run(std::vector<std::string> args, std::optional<std::string> account, std::size_t cap,
                OpRunOptions options) {
  auto result = rt::block_on(run_op_command(std::move(args), std::move(account), cap, std::move(options)));
  return result ? "output:" + *result : result.error();
}

// The cap includes its last byte: 1000 bytes under a cap of 1000 is output, while 1001 is
// kOpOutputTooLarge, even when the exit status is 1. Any nonzero exit, or death by a signal, gives
// kOpRequestFailed even when the output was valid.
TEST(OpRunner, EndsInItsOutputOrExactlyOneText) {
  struct Row {
    const char* what;
    Json plan;  // for "read"
    std::size_t cap;
    std::string expect;
  };
  const std::string cap_bytes(1000, 'x');
  const std::vector<Row> rows = {
      {"the answer", {{"text", "abc\n"}}, 1000, "output:abc\n"},
      {"exactly the cap", {{"bytes", 1000}}, 1000, "output:" + cap_bytes},
      {"one byte over", {{"bytes", 1001}}, 1000, std::string(kOpOutputTooLarge)},
      {"one byte over and exit 1", {{"bytes", 1001}, {"exit", 1}}, 1000, std::string(kOpOutputTooLarge)},
      {"far over", {{"bytes", 3'000'000}}, 1000, std::string(kOpOutputTooLarge)},
      {"exit 1 with valid output", {{"text", "value"}, {"exit", 1}}, 1000, std::string(kOpRequestFailed)},
      {"exit 2 without output", {{"text", ""}, {"exit", 2}}, 1000, std::string(kOpRequestFailed)},
      {"killed by a signal", {{"text", "value"}, {"signal", 9}}, 1000, std::string(kOpRequestFailed)},
      {"empty output", {{"text", ""}}, 1000, "output:"},
  };
  FakeOp op;
  for (const Row& row : rows) {
    // Each row replaces the plan for "read" before its run.
    op.scenario({{"read", row.plan}});
    EXPECT_EQ(run({"read", "--no-newline", "op://v/i/f"}, std::nullopt, row.cap, op.options()), row.expect) << row.what;
  }
  // Once all rows have run, each logged child must be gone, including those cut off at the cap.
  for (const auto& logged : op.runs()) EXPECT_TRUE(wait_no_process(logged["pid"].get<pid_t>())) << logged;
}

TEST(OpRunner, FindsOpOnlyInTheSearchPathAndPassesItsArgumentsAsGiven) {
  FakeOp op;
  // Nowhere to be found.
  OpRunOptions nowhere;
  nowhere.search_path = [] { return std::string("/nonexistent-dorv:/also-not-here"); };
  EXPECT_EQ(run({"--version"}, std::nullopt, 1024, nowhere), kOpUnavailable);
  OpRunOptions empty;
  empty.search_path = [] { return std::string(); };
  EXPECT_EQ(run({"--version"}, std::nullopt, 1024, empty), kOpUnavailable);
  EXPECT_TRUE(op.runs().empty());

  // Only in HOME/.local/bin, found through the real search path; the child's PATH is exactly it.
  stdfs::create_directories(op.home() / ".local" / "bin");
  // The fake is copied to HOME/.local/bin while PATH lists only /usr/bin and /bin. The runner with
  // default options must still find it there.
  stdfs::copy_file(op.bin() / "op", op.home() / ".local" / "bin" / "op");
  dorv::testing::ScopedEnv home("HOME", op.home().string());
  dorv::testing::ScopedEnv path("PATH", "/usr/bin:/bin");
  dorv::testing::ScopedEnv shell("SHELL", "/bin/false");
  const std::string expected_path = tool_search_path();
  // With no plan for a command, the fake prints "2.30.0\n" for --version and "s3cr3t-value" for
  // read.
  EXPECT_EQ(run({"--version"}, std::nullopt, 1024, {}), "output:2.30.0\n");
  EXPECT_EQ(run({"read", "--no-newline", "op://Work/Mail/section one/pass word"}, std::string("my team é"), 65536, {}),
            "output:s3cr3t-value");
  auto runs = op.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["argv"], Json::array({"--version"}));
  EXPECT_EQ(runs[0]["path"], expected_path);
  EXPECT_NE(expected_path.find((op.home() / ".local" / "bin").string()), std::string::npos);
  // The account comes before the command as two argv elements. Spaces and non-ASCII bytes are
  // passed as given, one element each, with no splitting.
  EXPECT_EQ(runs[1]["argv"],
            Json::array({"--account", "my team é", "read", "--no-newline", "op://Work/Mail/section one/pass word"}));
}

// The rows show the selector rules. A selector must be 1 to 1024 bytes and must not start with
// '-'. It may hold no tab, line feed, DEL, or UTF-8 encoded C1 controls (U+0085, U+009F), while
// U+00A0, spaces and accents are allowed. Each row is checked both through check_op_selector and
// through a run, which must refuse with kOpSelectorInvalid.
TEST(OpRunner, SelectorsAreCheckedBeforeAnySpawn) {
  struct Row {
    std::string selector;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"", false},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {"-account", false},
      {"--account", false},
      {"a-b", true},
      {"tab\there", false},
      {"new\nline", false},
      {"del\x7f", false},
      {"nel\xc2\x85", false},       // U+0085
      {"c1 end\xc2\x9f", false},    // U+009F
      {"nbsp\xc2\xa0ok", true},     // U+00A0 is not a control
      {"with spaces", true},
      {"accent \xc3\xa9t\xc3\xa9", true},
      {"my.1password.com", true},
  };
  FakeOp op;
  for (const Row& row : rows) {
    EXPECT_EQ(check_op_selector(row.selector).has_value(), row.valid) << row.selector;
    std::string got = run({"--version"}, row.selector, 1024, op.options());
    EXPECT_EQ(got, row.valid ? "output:2.30.0\n" : std::string(kOpSelectorInvalid)) << row.selector;
  }
  std::size_t valid = std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.valid; });
  // Only accepted selectors add a logged run, so a refusal happens before any child is started.
  EXPECT_EQ(op.runs().size(), valid);  // no spawn on refusal
}

// Each plan outlives the deadline in a different way: hanging after partial output, closing its
// output while still alive, sleeping silently, or starting a grandchild and then hanging. Each
// must end in kOpTimedOut, and afterwards no logged child or grandchild may remain.
TEST(OpRunner, DeadlinesAndStuckOutputLeaveNoProcess) {
  FakeOp op;
  struct Row {
    const char* what;
    Json plan;
  };
  const std::vector<Row> rows = {
      {"never exits", {{"text", "partial"}, {"hang", true}}},
      {"closes its output and lives on", {{"text", "value"}, {"close_stdout", true}}},
      {"silent past the deadline", {{"sleep", 600}}},  // longer than any wait for it to go
      {"a grandchild, then hangs", {{"grandchild", true}, {"hang", true}}},
  };
  for (const Row& row : rows) {
    op.scenario({{"vault list", row.plan}});
    // A run whose deadline passed before the fake even logged its start (a slow interpreter
    // start on a loaded machine) shows nothing about what a run leaves: run it again, with
    // more time.
    const std::size_t logged_before = op.runs().size();
    auto limit = std::chrono::milliseconds(2s);
    for (int attempt = 0; attempt < 4 && op.runs().size() == logged_before; ++attempt, limit *= 2) {
      EXPECT_EQ(run({"vault", "list", "--format", "json"}, std::nullopt, kOpListingCap, op.options(limit)), kOpTimedOut)
          << row.what;
    }
  }
  // After a successful command too, nothing the command started lives on.
  op.scenario({{"vault list", {{"grandchild", true}}}});
  // Only the "output:" prefix matters here; the content of a successful run is not checked.
  EXPECT_EQ(run({"vault", "list", "--format", "json"}, std::nullopt, kOpListingCap, op.options()).substr(0, 7), "output:");
  auto runs = op.runs();
  ASSERT_EQ(runs.size(), rows.size() + 1);
  for (const auto& logged : runs) {
    EXPECT_TRUE(wait_no_process(logged["pid"].get<pid_t>())) << logged;
    if (logged.contains("grandchild")) {
      EXPECT_TRUE(wait_no_process(logged["grandchild"].get<pid_t>())) << logged;
    }
  }
}

// The run raced against a short timer, so that the run is the side cancelled. The timer side
// ends once `op` has started (its log line is there), so a slow start cannot win the race; the
// minute's bound only ends a run that never starts.
rt::Task<void> until_started(const FakeOp& op) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Polls every 20 ms, at most 3000 times (60 s), until the fake has logged its start.
  for (int i = 0; i < 3000 && op.runs().empty(); ++i) {
    timer.expires_after(20ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // The extra 100 ms lets the started run get into its hang before the race ends.
  timer.expires_after(100ms);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

rt::Task<bool> run_loses_the_race(const FakeOp& op) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<std::string> args = {"item", "list", "--vault", "v", "--format", "json"};
  auto running = run_op_command(std::move(args), std::nullopt, kOpListingCap, op.options());
  auto started = until_started(op);
  // The `||` operator ends when either side does and cancels the other. Index 1 means the timer
  // side finished, so the run was the side cancelled.
  auto first = co_await (std::move(running) || std::move(started));
  co_return first.index() == 1;
}

TEST(OpRunner, ACancelledRunLeavesNoProcess) {
  FakeOp op;
  // With a grandchild and a hang, nothing but cancellation can end this run.
  op.scenario({{"item list", {{"grandchild", true}, {"hang", true}}}});
  EXPECT_TRUE(rt::block_on(run_loses_the_race(op)));
  auto runs = op.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(wait_no_process(runs[0]["pid"].get<pid_t>()));
  EXPECT_TRUE(wait_no_process(runs[0]["grandchild"].get<pid_t>()));
}

// op_read_secret joins the alias's locator and the field with "/" into the reference. It adds
// --account only when the alias has one and keeps the value as read, a trailing line feed
// included. Per the rows, 65,536 bytes pass and 65,537 do not. Non-UTF-8 text gives
// kOpNonTextSecret, and empty output gives kOpEmptySecret.
TEST(OpReadSecret, ReturnsTheValueAsReadOrOneText) {
  struct Row {
    const char* what;
    Json plan;
    std::string expect;
  };
  std::string full(65535, 'x');
  // 65,535 'x' bytes and a line feed make exactly 65,536 bytes, the largest value accepted.
  full += "\n";
  const std::vector<Row> rows = {
      {"a trailing line feed is kept", {{"text", "value\n"}}, "output:value\n"},
      {"65,536 bytes", {{"bytes", 65536}, {"newline", true}}, "output:" + full},
      {"65,537 bytes", {{"bytes", 65537}}, std::string(kOpOutputTooLarge)},
      {"not UTF-8", {{"non_utf8", true}}, std::string(kOpNonTextSecret)},
      {"empty", {{"text", ""}}, std::string(kOpEmptySecret)},
      {"a failure", {{"exit", 1}}, std::string(kOpRequestFailed)},
  };
  FakeOp op;
  SecretAlias alias;
  alias.locator = "op://Work/Mail";
  alias.account = "team";
  for (const Row& row : rows) {
    op.scenario({{"read", row.plan}});
    auto value = rt::block_on(op_read_secret(alias, "add more/password", op.options()));
    EXPECT_EQ(value ? "output:" + *value : value.error(), row.expect) << row.what;
  }
  // The first run checks that --account and its value come before read, and that a field with a
  // space stays one argument.
  EXPECT_EQ(op.runs().front()["argv"],
            Json::array({"--account", "team", "read", "--no-newline", "op://Work/Mail/add more/password"}));
  // Without an account and with no plan, the fake's default answer comes back and the argv has no
  // --account.
  alias.account.reset();
  op.scenario(Json::object());
  EXPECT_EQ(rt::block_on(op_read_secret(alias, "password", op.options())).value_or("(error)"), "s3cr3t-value");
  EXPECT_EQ(op.runs().back()["argv"], Json::array({"read", "--no-newline", "op://Work/Mail/password"}));
}

}  // namespace
}  // namespace dorv::edge
