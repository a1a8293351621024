// Model downloads against the stand-in download host (tests/peers/model_host.py, HTTPS on
// loopback with a CA made for the test): progress, skipping what is present, every failure
// path with what it leaves on disk, archives unpacked by the real `tar`, and concurrent calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include "dorv/common/child_process.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/models/download.hpp"
#include "dorv/edge/models/store.hpp"
#include "dorv/edge/models/testing/model_host.hpp"
#include "model_test_helpers.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1024 * 1024;

std::string progress(std::uint64_t downloaded, std::uint64_t total, bool done) {
  return Json{{"downloaded", downloaded}, {"total", total}, {"done", done}}.dump();
}

fs::path with(const fs::path& path, std::string_view suffix) { return fs::path(path.string() + std::string(suffix)); }

// Whether the thread `tid` of this process sleeps on a contended mutex (a private futex wait).
bool waits_on_a_lock(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number, address, op;
  in >> number >> address >> op;
  return number == "202" && op == "0x80";
}

class ModelDownload : public ::testing::Test {
 protected:
  // Runs `call` twice, the two calls overlapping: the first is held by the host at `gate` (in
  // the middle of `gated_path`, so inside the download) until the second is seen waiting on a
  // lock, or has reached the host itself.
  std::pair<Result<fs::path>, Result<fs::path>> overlapping(const std::function<Result<fs::path>()>& call,
                                                            const std::string& gated_path, const std::string& gate) {
    Result<fs::path> first = Err("not run"), second = Err("not run");
    std::atomic<pid_t> second_thread{0};
    {
      std::thread a([&] { first = call(); });
      std::optional<std::thread> b;
      dorv::testing::OnExit finish([&] {
        try {
          host.open_gate(gate);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();  // the calls then end on their read limit
        }
        a.join();
        if (b) b->join();
      });
      EXPECT_TRUE(dorv::testing::eventually([&] { return host.count(gated_path) >= 1; }, dorv::testing::kEventuallyLimit,
                                            20ms))
          << "the first call never reached the host";
      b.emplace([&] {
        second_thread = ::gettid();
        second = call();
      });
      EXPECT_TRUE(dorv::testing::eventually(
          [&] {
            const pid_t tid = second_thread.load();
            return (tid != 0 && waits_on_a_lock(tid)) || host.count(gated_path) >= 2;
          },
          dorv::testing::kEventuallyLimit, 20ms))
          << "the second call neither waited nor asked";
    }
    return {std::move(first), std::move(second)};
  }

  // Puts `bytes` on the host as /files/{name}; answers its URL.
  std::string serve(const std::string& name, std::string_view bytes) {
    write_bytes(files.path() / name, bytes);
    return host.url("/files/" + name);
  }
  // A language model whose file is `bytes`, fetched from `path` on the host.
  void add_llm(const std::string& id, std::string_view bytes, const std::string& path) {
    catalog.llm_models.push_back(LlmModel{id, id, id + ".gguf", host.url(path), sha256_hex(bytes), bytes.size()});
  }
  fs::path llm_path(const std::string& id) { return data.path() / "models" / (id + ".gguf"); }
  fs::path models() { return data.path() / "models"; }

  DownloadSettings settings() {
    DownloadSettings s;
    s.catalog = &catalog;
    s.ca_file = host.ca();
    s.read_timeout = read_timeout;
    return s;
  }
  Result<fs::path> download_llm(const std::string& id) { return download_model(data.path(), id, sink, settings()); }
  Result<fs::path> download_stt(const std::string& id) {
    return download_transcription_model(data.path(), id, sink, settings());
  }

  dorv::testing::TempDir files{"dorv-model-files"};
  dorv::testing::TempDir data{"dorv-model-data"};
  ModelHost host{::dorv::build_tree::source_dir(), files.path()};
  ModelCatalog catalog;
  std::chrono::seconds read_timeout{30};
  std::vector<std::string> messages;
  ProgressSink sink = [this](const std::string& message) { messages.push_back(message); };
};

TEST_F(ModelDownload, LargeFileProgressThenSkippedWhenPresent) {
  const std::string big = pseudo_random_bytes(16 * MiB + 4321, 1);
  serve("big.bin", big);
  add_llm("big", big, "/files/big.bin");
  auto path = download_llm("big");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, llm_path("big"));
  EXPECT_EQ(messages, (std::vector<std::string>{progress(8 * MiB, big.size(), false),
                                                progress(16 * MiB, big.size(), false),
                                                progress(big.size(), big.size(), true)}));
  EXPECT_EQ(read_bytes(*path), big);
  EXPECT_EQ(read_bytes(with(*path, ".verified")), sha256_hex(big));
  EXPECT_TRUE(part_files(models()).empty());

  messages.clear();
  ASSERT_TRUE(download_llm("big"));
  EXPECT_EQ(messages, std::vector<std::string>{progress(big.size(), big.size(), true)});
  EXPECT_EQ(host.count("/files/big.bin"), 1);
}

TEST_F(ModelDownload, MissingDigestIsRefusedBeforeAnyRequest) {
  serve("a.bin", "aaa");
  catalog.llm_models.push_back(LlmModel{"nodigest", "x", "nodigest.gguf", host.url("/files/a.bin"), "", 3});
  EXPECT_EQ(download_llm("nodigest").error(), "nodigest.gguf: no pinned SHA-256 digest in this build");

  SttModel stt;
  stt.id = "half-pinned";
  stt.folder = "half";
  stt.files = {file_entry("first.onnx", "aaa", host.url("/files/a.bin")),
               ModelFile{"second.onnx", host.url("/files/a.bin"), "", 3}};
  catalog.stt_models.push_back(stt);
  catalog.vad = file_entry("silero_vad.onnx", "aaa", host.url("/files/a.bin"));
  EXPECT_EQ(download_stt("half-pinned").error(), "second.onnx: no pinned SHA-256 digest in this build");
  EXPECT_EQ(host.counts(), Json::object());
  EXPECT_TRUE(messages.empty());
}

TEST_F(ModelDownload, FailedListResumesWithPublishedFilesSkipped) {
  const std::string a = pseudo_random_bytes(MiB + 5, 2), b = pseudo_random_bytes(4000, 3), vad = "vad!";
  SttModel stt;
  stt.id = "tiny-stt";
  stt.folder = "tiny-int8";
  stt.files = {file_entry("a.onnx", a, serve("a.bin", a)), file_entry("b.onnx", b, host.url("/status/404"))};
  catalog.stt_models.push_back(stt);
  catalog.vad = file_entry("silero_vad.onnx", vad, serve("vad.bin", vad));

  EXPECT_EQ(download_stt("tiny-stt").error(), "download HTTP 404");
  fs::path folder = data.path() / "models/tiny-int8";
  EXPECT_TRUE(verify_model_file(folder / "a.onnx", a.size(), sha256_hex(a)));
  EXPECT_TRUE(part_files(folder).empty());
  EXPECT_TRUE(messages.empty());  // nothing final after a failure, and no 8 MiB step

  catalog.stt_models[0].files[1].url = serve("b.bin", b);
  auto path = download_stt("tiny-stt");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, folder);
  const std::uint64_t total = a.size() + b.size() + vad.size();
  EXPECT_EQ(messages, std::vector<std::string>{progress(total, total, true)});
  EXPECT_EQ(host.count("/files/a.bin"), 1);
  EXPECT_EQ(host.count("/files/b.bin"), 1);
  EXPECT_EQ(read_bytes(data.path() / "models/silero_vad.onnx"), vad);  // in the models folder itself
  EXPECT_TRUE(installed_transcription_model_dir(data.path(), "tiny-stt", catalog));
}

TEST_F(ModelDownload, ErrorStatusCreatesNoPartFile) {
  const std::string bytes = "model";
  serve("m.bin", bytes);
  // A file name that fits, but not with a part file's suffix: creating the part file fails, so
  // a 404 answered as "download HTTP 404" shows that nothing was created before the status
  // was known.
  const std::string gone(245, 'g'), here(245, 'h');
  add_llm(gone, bytes, "/status/404");
  add_llm(here, bytes, "/files/m.bin");
  EXPECT_EQ(download_llm(gone).error(), "download HTTP 404");
  auto refused = download_llm(here).error();
  EXPECT_TRUE(refused.starts_with("create " + llm_path(here).string() + ".")) << refused;
  EXPECT_TRUE(refused.ends_with(".part: File name too long")) << refused;
  catalog.llm_models[0].url = host.url("/status/500");
  EXPECT_EQ(download_llm(gone).error(), "download HTTP 500");
  EXPECT_TRUE(part_files(models()).empty());
}

TEST_F(ModelDownload, MismatchDeletesThePartAndKeepsTheOlderFile) {
  const std::string pinned = "the pinned bytes", served = "other bytes here";
  serve("m.bin", served);
  add_llm("m", pinned, "/files/m.bin");
  write_bytes(llm_path("m"), "an older file");
  EXPECT_EQ(download_llm("m").error(), "checksum mismatch for " + llm_path("m").string() + ": expected " +
                                           sha256_hex(pinned) + ", got " + sha256_hex(served));
  EXPECT_EQ(read_bytes(llm_path("m")), "an older file");
  EXPECT_TRUE(part_files(models()).empty());
  EXPECT_FALSE(fs::exists(with(llm_path("m"), ".verified")));
}

TEST_F(ModelDownload, EndlessBodyStopsOneBytePastTheSize) {
  const std::string pinned = pseudo_random_bytes(3 * MiB, 4);
  add_llm("endless", pinned, "/endless");
  EXPECT_EQ(download_llm("endless").error(), "checksum mismatch for " + llm_path("endless").string() +
                                                 ": expected " + sha256_hex(pinned) + ", got " +
                                                 sha256_hex(std::string(3 * MiB + 1, '\0')));
  EXPECT_TRUE(part_files(models()).empty());
}

TEST_F(ModelDownload, StallsAndResetsEndTheRead) {
  read_timeout = 1s;
  const std::string bytes = pseudo_random_bytes(2 * MiB, 5);
  serve("m.bin", bytes);
  add_llm("body-stall", bytes, "/stall/300000/m.bin");
  add_llm("head-stall", bytes, "/stall-head");
  add_llm("reset", bytes, "/reset/300000/m.bin");
  struct Case {
    std::string id, prefix;
  };
  for (const auto& [id, prefix] : std::vector<Case>{{"body-stall", "read body: no data received for 1 s"},
                                                    {"head-stall", "download transport: no data received for 1 s"},
                                                    {"reset", "read body: "}}) {
    auto started = std::chrono::steady_clock::now();
    auto answer = download_llm(id);
    ASSERT_FALSE(answer) << id;
    EXPECT_TRUE(answer.error().starts_with(prefix)) << id << ": " << answer.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << id;  // bounded, not a speed claim
    EXPECT_TRUE(part_files(models()).empty()) << id;
    EXPECT_FALSE(fs::exists(llm_path(id))) << id;
  }
}

TEST_F(ModelDownload, UntrustedCertificateIsATransportError) {
  serve("m.bin", "model");
  add_llm("m", "model", "/files/m.bin");
  auto s = settings();
  s.ca_file.reset();  // the system's roots do not know the test's CA
  // Loading the system's roots can take seconds on a busy machine under the address sanitizer;
  // the verdict is the certificate's, never the connect limit's.
  s.connect_timeout = std::chrono::minutes(5);
  auto answer = download_model(data.path(), "m", sink, s);
  EXPECT_EQ(answer.error(), "download transport: SSL certificate problem: unable to get local issuer certificate");
  EXPECT_EQ(host.count("/files/m.bin"), 0);
}

TEST_F(ModelDownload, FiveRedirectsFollowedNotSixNorToHttp) {
  serve("m.bin", "model");
  add_llm("five", "model", "/redirect/5/files/m.bin");
  add_llm("six", "model", "/redirect/6/files/m.bin");
  add_llm("plain", "model", "/http-redirect/files/m.bin");
  ASSERT_TRUE(download_llm("five"));
  EXPECT_EQ(host.count("/files/m.bin"), 1);
  for (std::string id : {"six", "plain"}) {
    auto answer = download_llm(id);
    ASSERT_FALSE(answer) << id;
    EXPECT_TRUE(answer.error().starts_with("download transport: ")) << answer.error();
    EXPECT_TRUE(part_files(models()).empty());
  }
  EXPECT_EQ(host.count("/files/m.bin"), 1);  // neither the sixth hop nor plain http is followed
  EXPECT_EQ(host.count("/redirect/1/files/m.bin"), 2);
}

TEST_F(ModelDownload, ConcurrentCallsForOneModelMakeOneRequest) {
  const std::string big = pseudo_random_bytes(12 * MiB, 6);
  serve("big.bin", big);
  const std::string gated = "/gated/" + std::to_string(4 * MiB) + "/big.bin";
  add_llm("big", big, gated);
  auto s = settings();
  auto [first, second] = overlapping([&] { return download_model(data.path(), "big", {}, s); }, gated, "big.bin");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, llm_path("big"));
  EXPECT_EQ(*second, llm_path("big"));
  EXPECT_EQ(host.count(gated), 1);
  EXPECT_EQ(read_bytes(llm_path("big")), big);
}

TEST_F(ModelDownload, DiarizationPackNeverFetchesTheVoiceActivityModel) {
  catalog.diarization_packs.push_back(DiarizationPack{
      "speaker-diarization", {file_entry("segmentation.onnx", "seg", serve("seg.bin", "seg")),
                              file_entry("embedding.onnx", "emb", serve("emb.bin", "emb"))}});
  catalog.vad = file_entry("silero_vad.onnx", "vad", serve("vad.bin", "vad"));
  auto path = download_stt("speaker-diarization");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, data.path() / "models/speaker-diarization");
  EXPECT_EQ(messages, std::vector<std::string>{progress(6, 6, true)});
  EXPECT_EQ(host.count("/files/vad.bin"), 0);
}

TEST_F(ModelDownload, BadInputAnswersWithTheRightText) {
  serve("m.bin", "model");
  add_llm("m", "model", "/files/m.bin");
  catalog.diarization_packs.push_back(
      DiarizationPack{"speaker-diarization", {file_entry("segmentation.onnx", "model", host.url("/files/m.bin"))}});
  EXPECT_EQ(download_llm("M").error(), "unknown model id: M");
  EXPECT_EQ(download_llm("speaker-diarization").error(), "unknown model id: speaker-diarization");
  EXPECT_EQ(download_stt("m").error(), "unknown transcription model id: m");

  // A folder at the destination: the rename fails and the part file stays for inspection.
  fs::create_directories(llm_path("m"));
  write_bytes(llm_path("m") / "inside", "x");
  EXPECT_EQ(download_llm("m").error(), "publish " + llm_path("m").string() + ": Is a directory");
  auto left = part_files(models());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(read_bytes(models() / left[0]), "model");
  fs::remove_all(llm_path("m"));
  fs::remove(models() / left[0]);

  // A file where a model's folder goes.
  write_bytes(data.path() / "models/speaker-diarization", "x");
  EXPECT_TRUE(download_stt("speaker-diarization").error().starts_with(
      "create " + (data.path() / "models/speaker-diarization").string() + ": "));

  // A file where the models folder goes.
  dorv::testing::TempDir other;
  write_bytes(other.path() / "models", "x");
  auto blocked = download_model(other.path(), "m", sink, settings());
  EXPECT_TRUE(blocked.error().starts_with("create models dir: ")) << blocked.error();
  EXPECT_EQ(host.count("/files/m.bin"), 1);
}

// The disk filling up, played with the file size limit: the write fails, nothing is left.
TEST_F(ModelDownload, WriteFailureDeletesThePart) {
  const std::string big = pseudo_random_bytes(3 * MiB, 7);
  serve("big.bin", big);
  add_llm("big", big, "/files/big.bin");
  // The process's limit and signal action for this one download, put back however it ends.
  struct SmallFiles {
    rlimit old{};
    void (*old_action)(int) = std::signal(SIGXFSZ, SIG_IGN);
    SmallFiles() {
      ::getrlimit(RLIMIT_FSIZE, &old);
      rlimit small = old;
      small.rlim_cur = 2 * MiB;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~SmallFiles() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, old_action);
    }
  };
  auto answer = [&] {
    SmallFiles small;
    return download_llm("big");
  }();
  EXPECT_TRUE(answer.error().starts_with("write " + llm_path("big").string() + ".")) << answer.error();
  EXPECT_TRUE(answer.error().ends_with(".part: File too large")) << answer.error();
  EXPECT_TRUE(part_files(models()).empty());
  EXPECT_FALSE(fs::exists(llm_path("big")));
}

// A host that closes the connection early without having sent a length: the body looks
// complete to HTTP, so only its size tells; that is what the answer says, not the digest.
TEST_F(ModelDownload, ABodyCutShortWithoutALengthIsASizeError) {
  const std::string bytes = pseudo_random_bytes(3000, 9);
  serve("m.bin", bytes);
  add_llm("short", bytes, "/short/1000/m.bin");
  add_llm("whole", bytes, "/short/3000/m.bin");
  EXPECT_EQ(download_llm("short").error(),
            "size mismatch for " + llm_path("short").string() + ": expected 3000 bytes, got 1000");
  EXPECT_FALSE(fs::exists(llm_path("short")));
  EXPECT_TRUE(part_files(models()).empty());
  auto whole = download_llm("whole");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(read_bytes(*whole), bytes);
}

// A host that sends a byte now and then never trips the read limit; the minimum speed ends it.
// The limits are scaled down (a byte every tenth of a second against 1 KiB in 2 s, as a byte
// every 4 s against the program's 64 KiB a minute), and a fast host under the same limit
// passes through window after window. The slow file is short enough to arrive whole in a few
// seconds: a client without the rule fails the assertion, not the test's time limit.
TEST_F(ModelDownload, AHostThatTricklesFailsTheMinimumSpeed) {
  const std::string slow = pseudo_random_bytes(64, 10), fast = pseudo_random_bytes(4 * MiB, 11);
  serve("slow.bin", slow);
  serve("fast.bin", fast);
  add_llm("slow", slow, "/paced/1/100/slow.bin");
  add_llm("fast", fast, "/paced/131072/100/fast.bin");
  auto s = settings();
  s.read_timeout = 30s;
  s.minimum_speed = {1024, 2s};
  auto started = std::chrono::steady_clock::now();
  auto answer = download_model(data.path(), "slow", sink, s);
  ASSERT_FALSE(answer) << "a trickling host was not stopped";
  EXPECT_EQ(answer.error(), "read body: fewer than 1024 bytes received in 2 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // bounded, not a speed claim
  EXPECT_FALSE(fs::exists(llm_path("slow")));
  EXPECT_TRUE(part_files(models()).empty());

  auto passed = download_model(data.path(), "fast", sink, s);
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(read_bytes(*passed), fast);
}

// With no minimum speed given, a download holds the program's own: 64 KiB a minute. The
// minute is judged on a clock that runs sixty times faster than time, so a host sending 1 KiB
// every tenth of a second (10 KiB a second, 10 KiB a "minute") fails it within a second, while
// one sending 2.5 MiB a second passes minute after minute.
TEST_F(ModelDownload, TheProgramsMinimumSpeedHoldsWhenNoneIsGiven) {
  const std::string slow = pseudo_random_bytes(24 * 1024, 14), fast = pseudo_random_bytes(4 * MiB, 15);
  serve("slow.bin", slow);
  serve("fast.bin", fast);
  add_llm("slow", slow, "/paced/1024/100/slow.bin");
  add_llm("fast", fast, "/paced/262144/100/fast.bin");
  auto s = settings();
  const auto start = std::chrono::steady_clock::now();
  s.clock = [start] { return start + (std::chrono::steady_clock::now() - start) * 60; };
  s.read_timeout = 3600s;  // a minute of time: the host's pauses never trip it
  auto answer = download_model(data.path(), "slow", sink, s);
  ASSERT_FALSE(answer) << "a host below 64 KiB a minute was not stopped";
  EXPECT_EQ(answer.error(), "read body: fewer than 65536 bytes received in 60 s");
  EXPECT_TRUE(part_files(models()).empty());

  auto passed = download_model(data.path(), "fast", sink, s);
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(read_bytes(*passed), fast);
}

// ---- downloads in other processes ----

class DownloadProcesses : public ModelDownload {
 protected:
  // A process downloading language model "m" (model_download_run) from `path` on the host.
  Child start(const std::string& path, std::string_view bytes) {
    ChildCommand command;
    command.program = ::dorv::build_tree::binary_dir() + "/" DORV_MODEL_DOWNLOAD_RUN;
    command.args = {data.path().string(), host.ca().string(), host.url(path), sha256_hex(bytes),
                    std::to_string(bytes.size())};
    command.stderr_mode = Stdio::Inherit;
    auto child = spawn_child(command);
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
  }
  // The part files of the models folder once `child`, downloading, has written one; empty,
  // with a failure, when it ends first or none appears within a minute.
  std::vector<std::string> part_files_written_by(Child& child) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s;;) {
      if (auto written = part_files(models()); !written.empty()) return written;
      if (child.try_wait()) {
        ADD_FAILURE() << "the download ended before it wrote a part file";
        return {};
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no part file appeared";
        return {};
      }
      std::this_thread::sleep_for(20ms);
    }
  }
};

// Two processes fetching one file at the same time, slowly enough to overlap: each writes a
// part file of its own, so the published file is whole whichever rename comes last.
TEST_F(DownloadProcesses, TwoProcessesDownloadingOneFilePublishItWhole) {
  const std::string big = pseudo_random_bytes(6 * MiB, 12);
  serve("big.bin", big);
  Child first = start("/paced/262144/20/big.bin", big);
  Child second = start("/paced/262144/20/big.bin", big);
  EXPECT_TRUE(first.wait().success());
  EXPECT_TRUE(second.wait().success());
  EXPECT_EQ(host.count("/paced/262144/20/big.bin"), 2);
  EXPECT_EQ(sha256_hex(read_bytes(llm_path("m"))), sha256_hex(big));
  EXPECT_TRUE(part_files(models()).empty());
}

// A process killed in the middle of a download leaves its part file; the next download call
// deletes it, and any other abandoned one in the models folder, but not a part file that
// another download still holds.
TEST_F(DownloadProcesses, APartFileLeftByAKilledProcessIsRemovedAtTheNextStart) {
  const std::string bytes = pseudo_random_bytes(2 * MiB, 13);
  serve("m.bin", bytes);
  Child killed = start("/stall/300000/m.bin", bytes);
  const std::vector<std::string> left = part_files_written_by(killed);
  ASSERT_FALSE(left.empty());
  killed.kill(SIGKILL);
  killed.wait();
  ASSERT_EQ(part_files(models()), left);

  // A part file in use: a descriptor of its own holds the lock a download holds.
  const fs::path in_use = models() / "other.gguf.0123456789ab.part";
  write_bytes(in_use, "in progress");
  int holder = ::open(in_use.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  // One left in a speech model's folder goes too, whichever model is downloaded next.
  const fs::path speech = models() / "speech-int8";
  write_bytes(speech / "encoder.onnx.ba9876543210.part", "abandoned");

  add_llm("m", bytes, "/files/m.bin");
  auto path = download_llm("m");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_bytes(*path), bytes);
  EXPECT_EQ(part_files(models()), std::vector<std::string>{in_use.filename().string()});
  EXPECT_TRUE(part_files(speech).empty());
  ::close(holder);
}

// A download of another model starts while one is being written: it clears part files that
// nobody holds, and must leave the one in use alone. The first download is held half way by the
// host until the second has finished, then completes and publishes its file.
TEST_F(DownloadProcesses, AnotherModelsDownloadLeavesAPartFileInUseAlone) {
  const std::string big = pseudo_random_bytes(3 * MiB, 16), small = "another model";
  serve("big.bin", big);
  Child first = start("/gated/1048576/big.bin", big);
  const std::vector<std::string> writing = part_files_written_by(first);
  ASSERT_FALSE(writing.empty());

  add_llm("other", small, "/files/other.bin");
  serve("other.bin", small);
  auto other = download_llm("other");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(part_files(models()), writing);

  host.open_gate("big.bin");
  EXPECT_TRUE(first.wait().success());
  EXPECT_EQ(sha256_hex(read_bytes(llm_path("m"))), sha256_hex(big));
  EXPECT_TRUE(part_files(models()).empty());
}

// ---- archives ----

class ArchiveDownload : public ModelDownload {
 protected:
  // An archive with the top folder "pkg-1.0" holding `members`, served as /files/model.tar.bz2.
  std::string make_archive(const std::vector<std::pair<std::string, std::string>>& members) {
    dorv::testing::TempDir staging;
    for (const auto& [name, bytes] : members) write_bytes(staging.path() / "pkg-1.0" / name, bytes);
    fs::path archive = files.path() / "model.tar.bz2";
    auto made = dorv::testing::run_command("tar cjf '" + archive.string() + "' -C '" + staging.path().string() +
                                           "' pkg-1.0");
    EXPECT_EQ(made.status, 0);
    return read_bytes(archive);
  }
  // The archive fetched from `path` on the host.
  void add_model(const std::string& archive_bytes, const std::string& path = "/files/model.tar.bz2") {
    SttModel stt;
    stt.id = "packed";
    stt.folder = "packed-int8";
    stt.files = {file_entry("encoder.onnx", encoder), file_entry("tokens.txt", tokens)};
    for (auto& file : stt.files) file.url = host.url(path);
    stt.archive = ModelArchive{"model.tar.bz2", host.url(path), sha256_hex(archive_bytes),
                               archive_bytes.size()};
    catalog.stt_models.push_back(stt);
    catalog.vad = file_entry("silero_vad.onnx", vad, serve("vad.bin", vad));
  }
  fs::path folder() { return data.path() / "models/packed-int8"; }
  fs::path archive_path() { return folder() / ".model.tar.bz2"; }

  const std::string encoder = pseudo_random_bytes(2 * MiB + 100, 8), tokens = "a\nb\nc\n", vad = "vad model";
};

TEST_F(ArchiveDownload, UnpacksWithoutTheTopFolderThenFetchesTheVoiceActivityModel) {
  const std::string archive = make_archive({{"encoder.onnx", encoder}, {"tokens.txt", tokens}, {"README", "x"}});
  add_model(archive);
  auto path = download_stt("packed");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, folder());
  EXPECT_EQ(read_bytes(folder() / "encoder.onnx"), encoder);
  EXPECT_EQ(read_bytes(folder() / "tokens.txt.verified"), sha256_hex(tokens));
  EXPECT_FALSE(fs::exists(archive_path()));
  EXPECT_FALSE(fs::exists(with(archive_path(), ".verified")));
  EXPECT_FALSE(fs::exists(folder() / "pkg-1.0"));

  // A message per chunk written of the archive, its final one, then the second phase.
  std::vector<std::string> expected;
  for (std::uint64_t at = MiB; at < archive.size(); at += MiB) expected.push_back(progress(at, archive.size(), false));
  expected.push_back(progress(archive.size(), archive.size(), false));
  expected.push_back(progress(archive.size(), archive.size(), true));
  expected.push_back(progress(vad.size(), vad.size(), true));
  EXPECT_EQ(messages, expected);

  messages.clear();
  ASSERT_TRUE(download_stt("packed"));
  EXPECT_EQ(messages, (std::vector<std::string>{progress(archive.size(), archive.size(), true),
                                                progress(vad.size(), vad.size(), true)}));
  EXPECT_EQ(host.count("/files/model.tar.bz2"), 1);
  EXPECT_EQ(host.count("/files/vad.bin"), 1);
}

TEST_F(ArchiveDownload, FileMissingAfterExtraction) {
  add_model(make_archive({{"encoder.onnx", encoder}}));
  EXPECT_EQ(download_stt("packed").error(), "tarball is missing 'tokens.txt' after extraction");
  EXPECT_FALSE(fs::exists(archive_path()));  // the next call fetches it again
  EXPECT_EQ(host.count("/files/vad.bin"), 0);
}

TEST_F(ArchiveDownload, FailingTarKeepsTheArchiveForTheNextCall) {
  const std::string archive = make_archive({{"encoder.onnx", encoder}, {"tokens.txt", tokens}});
  add_model(archive);
  dorv::testing::TempDir bin;
  write_bytes(bin.path() / "tar", "#!/bin/sh\nexit 2\n");
  fs::permissions(bin.path() / "tar", fs::perms::owner_all);
  {
    dorv::testing::ScopedEnv path("PATH", bin.path().string());
    EXPECT_EQ(download_stt("packed").error(), "tar extraction failed: exit status 2");
  }
  EXPECT_EQ(read_bytes(archive_path()), archive);
  EXPECT_EQ(read_bytes(with(archive_path(), ".verified")), sha256_hex(archive));
  {
    dorv::testing::ScopedEnv path("PATH", (bin.path() / "empty").string());
    EXPECT_EQ(download_stt("packed").error(), "run tar: No such file or directory");
  }

  messages.clear();
  auto path = download_stt("packed");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(messages, (std::vector<std::string>{progress(archive.size(), archive.size(), false),
                                                progress(archive.size(), archive.size(), true),
                                                progress(vad.size(), vad.size(), true)}));
  EXPECT_EQ(host.count("/files/model.tar.bz2"), 1);
  EXPECT_FALSE(fs::exists(archive_path()));
}

TEST_F(ArchiveDownload, ConcurrentCallsShareOneDownload) {
  make_archive({{"encoder.onnx", encoder}, {"tokens.txt", tokens}});
  const std::string gated = "/gated/4096/model.tar.bz2";
  add_model(read_bytes(files.path() / "model.tar.bz2"), gated);
  auto s = settings();
  auto [first, second] =
      overlapping([&] { return download_transcription_model(data.path(), "packed", {}, s); }, gated, "model.tar.bz2");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, folder());
  EXPECT_EQ(*second, folder());
  EXPECT_EQ(host.count(gated), 1);
  EXPECT_EQ(host.count("/files/vad.bin"), 1);
}

}  // namespace
}  // namespace dorv::edge
