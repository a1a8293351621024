// The supervisor script (runner.py) run directly on prepared execution folders, with kits
// written in Python: the output protocol, the outcomes, the gate, cancellation, the lock and
// the survivors of an earlier kit.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "cookbook_kit_helpers.hpp"
#include "dorv/common/testing/processes.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::ws::cookbook {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Every kit starts with this: emit() writes one event line, note() leaves a file for the test
// beside the execution folder (the folder's staging goes at the end), and await_note() waits
// for one the test leaves there.
constexpr const char* kPrelude = R"(import json, os, subprocess, sys, time
JOB = os.path.dirname(os.path.abspath(sys.argv[2]))
def emit(**event):
    event.setdefault("protocol", 1)
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()
def note(name, text=""):
    path = os.path.join(JOB, "..", name)
    with open(path + ".part", "w") as f:
        f.write(str(text))
    os.replace(path + ".part", path)
def await_note(name):
    while not os.path.exists(os.path.join(JOB, "..", name)):
        time.sleep(0.01)
def preview():
    emit(event="preview", plan={"changes": [1, 2]}, digest="a" * 64)
)";

const std::string kPlanDigest(64, 'a');
const std::string kInstallDigest(64, 'd');

std::string kit(const std::string& body) { return std::string(kPrelude) + body + "\n"; }

Json run_runner(const PreparedJob& prepared) {
  auto done = run_child(runner_command(prepared), {.timeout = kPatience});
  EXPECT_TRUE(done && done->status.success()) << (done ? done->status.describe() : done.error());
  return read_json_file(prepared.job / "receipt.json");
}

// Only the receipt, runner.py, "admitted", diagnostics.log (and the test's timing and the
// program's cancel marker) stay.
void expect_staging_gone(const PreparedJob& prepared, const std::string& what) {
  for (const auto& entry : stdfs::directory_iterator(prepared.job)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "receipt.json" || name == "runner.py" || name == "admitted" ||
                name == "diagnostics.log" || name == "runner-timing.json" || name == "cancel")
        << what << ": " << name << " stayed";
  }
}

// Waits for something a kit or the runner does on its own; false only when it never came.
template <class F>
bool eventually(F&& condition) {
  return ::dorv::testing::eventually(std::forward<F>(condition), kPatience, 10ms);
}

// The pid a kit noted in `path`; the kit may still be starting when its receipt says
// "running", so the note is waited for.
pid_t noted_pid(const stdfs::path& path) {
  if (!eventually([&] { return stdfs::exists(path); })) throw std::runtime_error("no note " + path.string());
  return std::stoi(read_file(path));
}

// Whatever of the processes noted in these files still runs when the scope ends is killed, so
// that a test failing halfway leaves no kit or kit child behind (a passing test has seen them
// gone already).
class Leftovers {
 public:
  explicit Leftovers(std::vector<stdfs::path> notes) : notes_(std::move(notes)) {}
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers() {
    for (const auto& note : notes_) {
      std::error_code ec;
      if (!stdfs::exists(note, ec)) continue;
      const pid_t pid = std::atoi(read_file(note).c_str());
      if (pid > 1 && dorv::testing::process_alive(pid)) ::kill(pid, SIGKILL);
    }
  }

 private:
  std::vector<stdfs::path> notes_;
};

// The time the runner measures the installer's deadline on: a file the test rewrites whole.
class KitClock {
 public:
  explicit KitClock(stdfs::path path) : path_(std::move(path)) { set(0); }
  void set(double seconds) {
    write_file(path_.string() + ".part", std::to_string(seconds));
    stdfs::rename(path_.string() + ".part", path_);
  }
  // The runner's timing override that names this clock.
  Json timing() const { return {{"clock", path_.string()}}; }

 private:
  stdfs::path path_;
};

Json receipt_of(const PreparedJob& prepared) { return read_json_file(prepared.job / "receipt.json"); }

bool wait_for_state(const PreparedJob& prepared, const std::string& state) {
  return eventually([&] { return receipt_of(prepared).value("state", "") == state; });
}

// The receipt once `done` holds for it or the runner has reached an outcome (the last one read
// when neither ever happens).
template <class F>
Json receipt_when(const PreparedJob& prepared, F done) {
  Json receipt;
  eventually([&] {
    receipt = receipt_of(prepared);
    if (!receipt.is_object()) return false;
    const std::string state = receipt.value("state", "");
    return done(receipt) || (state != "preparing" && state != "running");
  });
  return receipt;
}

Json steps_of(const Json& receipt) { return receipt.value("steps", Json::array()); }

Json running_steps(const std::vector<const char*>& names) {
  Json steps = Json::array();
  for (const char* name : names) steps.push_back({{"step", name}, {"state", "running"}});
  return steps;
}

TEST(CookbookRunner, KitOutputDecidesTheOutcome) {
  struct Row {
    const char* what;
    const char* action;
    std::string body;
    Json expect;  // members the final receipt must have, with these values
    std::vector<const char*> absent = {};
  };
  const std::string long_pad(524288 - std::string(R"({"event": "step", "step": "a", "state": "running", "protocol": 1, "pad": ""})").size() - 1, 'p');
  const std::vector<Row> rows = {
      {"a preview", "preview",
       "emit(event='step', step='fetch', state='running')\nemit(event='step', step='fetch', state='completed')\npreview()",
       {{"state", "completed"},
        {"steps", Json::array({{{"step", "fetch"}, {"state", "completed"}}})},
        {"result", {{"event", "preview"}, {"plan", {{"changes", {1, 2}}}}, {"digest", kPlanDigest}}}},
       {"error"}},
      {"a repeated step moves to the end", "preview",
       "emit(event='step', step='a', state='running')\nemit(event='step', step='b', state='running')\n"
       "emit(event='step', step='a', state='completed')\npreview()",
       {{"state", "completed"},
        {"steps", Json::array({{{"step", "b"}, {"state", "running"}}, {{"step", "a"}, {"state", "completed"}}})}}},
      {"an install", "install", "emit(event='completed', digest='d' * 64, installation_id='inst:1.x')",
       {{"state", "completed"},
        {"result", {{"event", "completed"}, {"installation_id", "inst:1.x"}, {"digest", kInstallDigest}}}}},
      {"a blank line", "preview", "print()\npreview()", {{"state", "failed"}, {"error", "invalid_installer_output"}}},
      {"a line that is not JSON", "preview", "print('working...')\npreview()",
       {{"state", "failed"}, {"error", "invalid_installer_output"}}},
      {"a JSON line that is not an object", "preview", "print('[1]')\npreview()",
       {{"state", "failed"}, {"error", "invalid_installer_output"}}},
      {"a preview during an install", "install", "preview()", {{"state", "failed"}, {"error", "invalid_installer_output"}}},
      {"a completion during a preview", "preview", "emit(event='completed', digest=None, installation_id='i')",
       {{"state", "failed"}, {"error", "invalid_installer_output"}}},
      {"a completion for another digest", "install", "emit(event='completed', digest='e' * 64, installation_id='i')",
       {{"state", "failed"}, {"error", "invalid_installer_output"}}},
      {"a preview digest in upper case", "preview", "emit(event='preview', plan={}, digest='A' * 64)",
       {{"state", "failed"}, {"error", "invalid_installer_output"}}},
      {"protocol 2", "preview", "emit(protocol=2, event='step', step='a', state='running')\npreview()",
       {{"state", "failed"}, {"error", "invalid_installer_output"}}},
      {"protocol true", "preview", "emit(protocol=True, event='step', step='a', state='running')\npreview()",
       {{"state", "failed"}, {"error", "invalid_installer_output"}}},
      {"an unknown event", "preview", "emit(event='progress', value=3)\npreview()",
       {{"state", "failed"}, {"error", "invalid_installer_output"}}},
      {"a step that is no token", "preview", "emit(event='step', step='a/b', state='running')\npreview()",
       {{"state", "failed"}, {"error", "invalid_installer_output"}}},
      {"a step state out of the list", "preview", "emit(event='step', step='a', state='done')\npreview()",
       {{"state", "failed"}, {"error", "invalid_installer_output"}}},
      {"200 steps", "preview", "for i in range(200): emit(event='step', step=f's{i}', state='running')\npreview()",
       {{"state", "completed"}}},
      {"201 steps", "preview", "for i in range(201): emit(event='step', step=f's{i}', state='running')\npreview()",
       {{"state", "failed"}, {"error", "invalid_installer_output"}}},
      {"an error with an unknown code and a cleaned list", "preview",
       "emit(event='error', code='disk on fire', errors=[{'key': 'k', 'path': '/etc/x', 'code': 'c', 'ok': 'v',"
       " 'n': 3, 'p1': '1', 'p2': '2', 'p3': '3', 'p4': '4', 'p5': '5', 'p6': '6'}])",
       {{"state", "failed"},
        {"error", "installation_failed"},
        {"errors", Json::array({{{"key", "k"}, {"code", "c"}, {"ok", "v"}, {"p1", "1"}, {"p2", "2"}, {"p3", "3"},
                                 {"p4", "4"}, {"p5", "5"}}})}}},
      {"an error with a kit code", "preview", "emit(event='error', code='plan_changed')",
       {{"state", "failed"}, {"error", "plan_changed"}}, {"errors"}},
      {"an error with an invalid list", "preview",
       "emit(event='error', code='preflight_failed', errors=[{'key': 'k'}])",
       {{"state", "failed"}, {"error", "preflight_failed"}}, {"errors"}},
      {"an error with an empty list", "preview", "emit(event='error', code='preflight_failed', errors=[])",
       {{"state", "failed"}, {"error", "preflight_failed"}}, {"errors"}},
      {"an error without a code", "preview", "emit(event='error')",
       {{"state", "failed"}, {"error", "invalid_installer_output"}}},
      {"invalid answers", "preview", "emit(event='invalid', errors=[{'key': 'name', 'code': 'required', 'hint': 'a b'}])",
       {{"state", "failed"},
        {"error", "invalid_answers"},
        {"errors", Json::array({{{"key", "name"}, {"code", "required"}}})}}},
      {"invalid answers with a broken list", "preview", "emit(event='invalid', errors=[{'key': 'name', 'code': 7}])",
       {{"state", "failed"}, {"error", "invalid_installer_output"}}},
      {"exit 0 without a result", "preview", "emit(event='step', step='a', state='completed')",
       {{"state", "failed"}, {"error", "installer_failed"}}},
      {"exit 3 after a result", "preview", "preview()\nsys.exit(3)", {{"state", "failed"}, {"error", "installer_failed"}}},
      {"a crash", "preview", "preview()\nos.kill(os.getpid(), 9)", {{"state", "failed"}, {"error", "installer_failed"}}},
      {"an error beside a result", "preview", "preview()\nemit(event='error', code='native_node_not_running')",
       {{"state", "failed"}, {"error", "native_node_not_running"}}},
      {"a line of 524,288 bytes", "preview", "emit(event='step', step='a', state='running', pad='" + long_pad + "')\npreview()",
       {{"state", "completed"}}},
      {"a line of 524,289 bytes", "preview", "emit(event='step', step='a', state='running', pad='" + long_pad + "p')\npreview()",
       {{"state", "failed"}, {"error", "invalid_installer_output"}}},
      {"a lone surrogate", "preview", "emit(event='preview', plan={'x': '\\ud800'}, digest='a' * 64)",
       {{"state", "failed"}, {"error", "invalid_installer_output"}}},
      {"NaN", "preview", "emit(event='preview', plan={'x': float('nan')}, digest='a' * 64)",
       {{"state", "failed"}, {"error", "invalid_installer_output"}}},
  };
  dorv::testing::TempDir dir("dorv-runner");
  int n = 0;
  for (const Row& row : rows) {
    auto prepared = prepare_job(dir.path() / "store", "exec-" + std::to_string(n++), row.action, kit(row.body));
    Json receipt = run_runner(prepared);
    for (const auto& [key, value] : row.expect.items()) {
      EXPECT_EQ(receipt.value(key, Json()), value) << row.what << ": " << key << " in " << receipt;
    }
    for (const char* key : row.absent) EXPECT_FALSE(receipt.contains(key)) << row.what << ": " << key;
    EXPECT_TRUE(receipt["updated_at"].is_number_unsigned()) << row.what;
    EXPECT_EQ(receipt["execution_id"], prepared.job.filename().string()) << row.what;
    expect_staging_gone(prepared, row.what);
  }
}

// A kit that never ends fails at its action's time limit, measured from its start on the clock
// the test moves: a quarter second short of the limit the runner still applies the kit's
// events, a quarter second past it the execution fails and the kit is killed.
TEST(CookbookRunner, TheKitHasThreeMinutesForAPreviewAndAnHourForAnInstall) {
  const std::string body = R"(
note("kit.pid", os.getpid())
emit(event="step", step="a", state="running")
await_note("go")
emit(event="step", step="b", state="running")
emit(event="step", step="c", state="running")
time.sleep(3600)
)";
  struct Row {
    const char* action;
    double limit;  // seconds
  };
  for (const Row& row : {Row{"preview", 180}, Row{"install", 3600}}) {
    dorv::testing::TempDir dir("dorv-runner");
    KitClock clock(dir.path() / "clock");
    auto prepared = prepare_job(dir.path() / "store", "exec-1", row.action, kit(body), clock.timing());
    const stdfs::path notes = prepared.job.parent_path();
    Leftovers leftovers({notes / "kit.pid"});
    auto runner = spawn_child(runner_command(prepared));
    ASSERT_TRUE(runner) << row.action;

    // The deadline is set before the kit's first event is read, with the clock at 0.
    Json receipt = receipt_when(prepared, [](const Json& r) { return !steps_of(r).empty(); });
    ASSERT_EQ(receipt["steps"], running_steps({"a"})) << row.action << ": " << receipt;
    clock.set(row.limit - 0.25);
    write_file(notes / "go", "");
    // "b" went through after the clock moved; the runner looked at the clock again before it
    // took "c".
    receipt = receipt_when(prepared, [](const Json& r) { return steps_of(r).size() == 3; });
    EXPECT_EQ(receipt["state"], "running") << row.action << ": " << receipt;
    ASSERT_EQ(receipt["steps"], running_steps({"a", "b", "c"})) << row.action << ": " << receipt;

    clock.set(row.limit + 0.25);
    auto ended = runner->wait_for(kPatience);
    ASSERT_TRUE(ended && ended->success()) << row.action;
    receipt = receipt_of(prepared);
    EXPECT_EQ(receipt["state"], "failed") << row.action << ": " << receipt;
    EXPECT_EQ(receipt["error"], "installer_timeout") << row.action;
    EXPECT_EQ(receipt["steps"], running_steps({"a", "b", "c"})) << row.action;
    EXPECT_TRUE(receipt["updated_at"].is_number_unsigned()) << row.action;
    EXPECT_EQ(receipt["execution_id"], "exec-1") << row.action;
    expect_staging_gone(prepared, row.action);
    EXPECT_TRUE(wait_gone(noted_pid(notes / "kit.pid"))) << row.action;
  }
}

TEST(CookbookRunner, TheKitStartsThroughTheGateAsItsOwnRecordedGroup) {
  // The kit checks everything it can see of its start and reports what was wrong.
  const std::string body = R"(
problems = []
active = json.load(open(os.path.join(JOB, "..", "..", "active.json")))
if active.get("group") != os.getpgrp() or os.getpgrp() != os.getpid() or os.getsid(0) != os.getpid():
    problems.append("group")
if active.get("supervisor") != os.getppid():
    problems.append("supervisor")
if json.load(open(os.path.join(JOB, "admitted"))) != {"ready": True}:
    problems.append("admitted")
if sys.argv[1:] != ["--native-request", os.path.join(JOB, "kit-request.json")]:
    problems.append("argv")
request = json.load(open(sys.argv[2]))
if request["action"] != "preview" or request["answers"] != {"colour": "blue"}:
    problems.append("request")
if os.getcwd() != os.path.join(JOB, "package", "Kit-1.0"):
    problems.append("cwd")
locks = [fd for fd in os.listdir("/proc/self/fd") if os.path.realpath("/proc/self/fd/" + fd).endswith("installer.lock")]
if len(locks) != 1:
    problems.append("lock")
if os.read(0, 1) != b"":
    problems.append("stdin")
if sys.flags.isolated:
    problems.append("isolated")
if os.umask(0) != 0o077:
    problems.append("umask")
sys.stderr.write("x" * 100000)
note("problems", ",".join(problems))
preview()
)";
  dorv::testing::TempDir dir("dorv-runner");
  auto prepared = prepare_job(dir.path() / "store", "exec-1", "preview", kit(body));
  Json receipt = run_runner(prepared);
  EXPECT_EQ(read_file(prepared.job.parent_path() / "problems"), "");
  EXPECT_EQ(receipt["state"], "completed") << receipt;
  EXPECT_EQ(read_json_file(prepared.job / "admitted"), Json({{"ready", true}}));
  EXPECT_EQ(read_file(prepared.job / "diagnostics.log"), std::string(65536, 'x'));
  // The receipt is written the way the runner writes every file.
  EXPECT_EQ(read_file(prepared.job / "receipt.json").find("{\"protocol\": 1, \"execution_id\": \"exec-1\", "), 0u);
  Json active = read_json_file(prepared.root / "active.json");
  EXPECT_TRUE(active["group"].is_number_integer());
  EXPECT_TRUE(active["supervisor"].is_number_integer());
  expect_staging_gone(prepared, "gate");
}

TEST(CookbookRunner, NothingOfTheKitOutlivesItsExecution) {
  dorv::testing::TempDir dir("dorv-runner");
  const stdfs::path notes = dir.path() / "store" / "ident";
  Leftovers leftovers({notes / "quiet.pid", notes / "holding.pid"});
  // A background process that lets go of standard output: killed, and the kit still completes.
  auto quiet = prepare_job(dir.path() / "store", "quiet", "preview", kit(R"(
child = subprocess.Popen(["sleep", "3600"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
note("quiet.pid", child.pid)
preview()
)"));
  EXPECT_EQ(run_runner(quiet)["state"], "completed");
  EXPECT_TRUE(wait_gone(noted_pid(notes / "quiet.pid")));

  // One that keeps standard output open holds the loop past the kit's own end, until the
  // deadline; then it is killed. It writes a step once the kit has ended, which the runner
  // still reads.
  KitClock clock(dir.path() / "clock");
  auto holding = prepare_job(dir.path() / "store", "holding", "preview", kit(R"(
late = """
import json, os, sys, time
while os.getppid() == int(sys.argv[1]):
    time.sleep(0.01)
print(json.dumps({"protocol": 1, "event": "step", "step": "late", "state": "running"}), flush=True)
time.sleep(3600)
"""
child = subprocess.Popen([sys.executable, "-c", late, str(os.getpid())])
note("holding.pid", child.pid)
preview()
)"),
                             clock.timing());
  auto runner = spawn_child(runner_command(holding));
  ASSERT_TRUE(runner);
  Json receipt = receipt_when(holding, [](const Json& r) { return !steps_of(r).empty(); });
  EXPECT_EQ(receipt["state"], "running") << receipt;
  EXPECT_EQ(receipt["steps"], running_steps({"late"})) << receipt;
  EXPECT_TRUE(receipt.contains("result")) << receipt;
  clock.set(180.25);
  auto ended = runner->wait_for(kPatience);
  ASSERT_TRUE(ended && ended->success());
  receipt = receipt_of(holding);
  EXPECT_EQ(receipt["state"], "failed");
  EXPECT_EQ(receipt["error"], "installer_timeout");
  EXPECT_TRUE(wait_gone(noted_pid(notes / "holding.pid")));
}

TEST(CookbookRunner, CancelBeforeAndDuringTheKit) {
  dorv::testing::TempDir dir("dorv-runner");
  Leftovers leftovers({dir.path() / "store" / "ident" / "started"});
  const std::string body = R"(
note("started", os.getpid())
emit(event="step", step="work", state="running")
time.sleep(3600)
)";
  auto before = prepare_job(dir.path() / "store", "before", "preview", kit(body));
  write_file(before.job / "cancel", "cancel");
  Json receipt = run_runner(before);
  EXPECT_EQ(receipt["state"], "cancelled");
  EXPECT_FALSE(receipt.contains("error"));
  EXPECT_FALSE(stdfs::exists(before.job.parent_path() / "started"));
  EXPECT_FALSE(stdfs::exists(before.job / "admitted"));
  expect_staging_gone(before, "cancel before");

  auto during = prepare_job(dir.path() / "store", "during", "preview", kit(body));
  auto runner = spawn_child(runner_command(during));
  ASSERT_TRUE(runner);
  // Cancelled once the kit's step has gone through the runner.
  receipt = receipt_when(during, [](const Json& r) { return !steps_of(r).empty(); });
  ASSERT_EQ(receipt["state"], "running") << receipt;
  ASSERT_EQ(receipt["steps"], Json::array({{{"step", "work"}, {"state", "running"}}}));
  write_file(during.job / "cancel", "cancel");
  auto ended = runner->wait_for(kPatience);
  ASSERT_TRUE(ended && ended->success());
  receipt = receipt_of(during);
  EXPECT_EQ(receipt["state"], "cancelled");
  EXPECT_EQ(receipt["steps"], Json::array({{{"step", "work"}, {"state", "running"}}}));
  EXPECT_TRUE(wait_gone(noted_pid(during.job.parent_path() / "started")));
  expect_staging_gone(during, "cancel during");
}

TEST(CookbookRunner, OneKitAtATimeAlsoAgainstSurvivorsOfAnEarlierRunner) {
  dorv::testing::TempDir dir("dorv-runner");
  const stdfs::path store = dir.path() / "store";
  const stdfs::path notes = store / "ident";
  Leftovers leftovers({notes / "first.pid", notes / "lockfree.pid", notes / "survivor.pid"});
  const std::string lingering = R"(
note(os.path.basename(JOB) + ".pid", os.getpid())
emit(event="step", step="work", state="running")
time.sleep(3600)
)";
  // A second runner while the first kit runs.
  auto first = prepare_job(store, "first", "preview", kit(lingering));
  auto runner = spawn_child(runner_command(first));
  ASSERT_TRUE(runner);
  ASSERT_TRUE(wait_for_state(first, "running"));
  auto second = prepare_job(store, "second", "preview", kit("preview()"));
  Json receipt = run_runner(second);
  EXPECT_EQ(receipt["state"], "failed");
  EXPECT_EQ(receipt["error"], "installer_busy");
  expect_staging_gone(second, "busy");

  // The first runner dies; its kit still holds the lock. Not before the kit's event has gone
  // through the runner: a kit writing to a dead runner's pipe ends, and lets go of the lock.
  ASSERT_TRUE(eventually([&] { return receipt_of(first)["steps"].size() == 1; }));
  runner->kill_and_reap();
  const pid_t first_kit = noted_pid(first.job.parent_path() / "first.pid");
  EXPECT_FALSE(process_gone(first_kit));
  auto third = prepare_job(store, "third", "preview", kit("preview()"));
  EXPECT_EQ(run_runner(third)["error"], "installer_busy");
  ::killpg(first_kit, SIGKILL);
  ASSERT_TRUE(wait_gone(first_kit));

  // A kit whose processes let go of the lock: its runner dies, a survivor of its group lives on.
  auto lock_free = prepare_job(store, "lockfree", "preview", kit(R"(
for fd in os.listdir("/proc/self/fd"):
    if os.path.realpath("/proc/self/fd/" + fd).endswith("installer.lock"):
        os.close(int(fd))
survivor = subprocess.Popen(["sleep", "3600"], stdout=subprocess.DEVNULL)
note("survivor.pid", survivor.pid)
note("lockfree.pid", os.getpid())
emit(event="step", step="work", state="running")
time.sleep(3600)
)"));
  runner = spawn_child(runner_command(lock_free));
  ASSERT_TRUE(runner);
  ASSERT_TRUE(wait_for_state(lock_free, "running"));
  ASSERT_TRUE(eventually([&] { return stdfs::exists(lock_free.job.parent_path() / "survivor.pid"); }));
  runner->kill_and_reap();
  const pid_t kit_leader = noted_pid(lock_free.job.parent_path() / "lockfree.pid");
  const pid_t survivor = noted_pid(lock_free.job.parent_path() / "survivor.pid");
  ::kill(kit_leader, SIGKILL);  // only the survivor of the group is left
  auto fourth = prepare_job(store, "fourth", "preview", kit("preview()"));
  EXPECT_EQ(run_runner(fourth)["error"], "installer_busy");
  ::kill(survivor, SIGKILL);
  ASSERT_TRUE(wait_gone(survivor));
  ASSERT_TRUE(wait_gone(kit_leader));
  // The recorded group is gone: the next kit runs.
  auto fifth = prepare_job(store, "fifth", "preview", kit("preview()"));
  EXPECT_EQ(run_runner(fifth)["state"], "completed");
}

TEST(CookbookRunner, AnUnreadableStartLeavesTheReceiptAlone) {
  dorv::testing::TempDir dir("dorv-runner");
  auto prepared = prepare_job(dir.path() / "store", "exec-1", "preview", kit("preview()"));
  write_file(prepared.job / "kit-request.json", "{broken");
  auto done = run_child(runner_command(prepared), {.timeout = kPatience});
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->status.success());
  EXPECT_EQ(receipt_of(prepared)["state"], "preparing");

  // An unreadable record of the earlier kit is a fault of the run.
  auto damaged = prepare_job(dir.path() / "store", "exec-2", "preview", kit("preview()"));
  write_file(damaged.root / "active.json", R"({"group": "many"})");
  Json receipt = run_runner(damaged);
  EXPECT_EQ(receipt["state"], "failed");
  EXPECT_EQ(receipt["error"], "invalid_installer_output");
}

}  // namespace
}  // namespace dorv::edge::ws::cookbook
