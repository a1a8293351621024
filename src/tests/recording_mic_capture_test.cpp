// The microphone capture thread over a fake host: its setup errors, device choice, the data
// path into the file and the stop. Real devices are exercised in recording_alsa_test.cpp.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/wav.hpp"
#include "recording/mic_capture.hpp"

namespace app = dorv::app;
namespace alsa = dorv::app::alsa;
namespace fs = std::filesystem;

namespace {

// A stream the test drives: it hands the callbacks out and records play, pause and the drop.
struct FakeStreamLog {
  // Guards every field below: the capture thread fills pcm, config and the callbacks through
  // build_stream and appends to calls, while the test thread reads them.
  std::mutex mutex;
  // The data and error callbacks the capture passed to build_stream; the tests call them directly
  // to push buffers and errors into the capture thread.
  alsa::DataCallback data;
  alsa::ErrorCallback error;
  std::string pcm;
  alsa::StreamConfig config;
  // Play, pause and the destructor's drop in the order they happened, so a test can check the
  // stream was started, paused and released in that sequence.
  std::vector<std::string> calls;
};

class FakeStream : public alsa::CaptureStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeStreamLog> log) : log_(std::move(log)) {}
  // Destruction is recorded as drop, which shows the capture thread released the stream after
  // pausing it.
  ~FakeStream() override { note("drop"); }
  dorv::Status play() override { return note("play"); }
  dorv::Status pause() override { return note("pause"); }

 private:
  // Every call succeeds with an empty Status, so play and pause never fail here.
  dorv::Status note(const char* call) {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back(call);
    return {};
  }
  // Shared with FakeHost, so the log outlives the stream and stays readable by the test after the
  // drop.
  std::shared_ptr<FakeStreamLog> log_;
};

// Each field feeds one host callback; an engaged *_error makes that callback fail with its text,
// which the setup test expects to find inside the ready error.
struct FakeHost {
  std::optional<std::string> devices_error;
  // Three hints: one id with a two-line description and one with none, so a match can only go by
  // id, not by description text.
  std::vector<alsa::DeviceHint> devices = {{"default", "Default"}, {"hw:1", "Card\nline"}, {"quiet", std::nullopt}};
  // Answered by default_input_device; resetting it leaves the host with no default.
  std::optional<std::string> fallback = "default";
  std::optional<std::string> configs_error;
  // One I16 mono range from 8 to 48 kHz, which holds 16 kHz, so by default the ready answer is
  // 16000.
  std::vector<alsa::InputConfig> configs = {{8000, 48000, 1, alsa::SampleFormat::I16}};
  std::optional<std::string> build_error;
  std::shared_ptr<FakeStreamLog> stream = std::make_shared<FakeStreamLog>();

  // The lambdas capture this, so the FakeHost must outlive any thread holding the returned host;
  // every test declares it before its Capture.
  alsa::AudioHost host() const {
    alsa::AudioHost h;
    h.input_devices = [this]() -> dorv::Result<std::vector<alsa::DeviceHint>> {
      if (devices_error) return dorv::Err(*devices_error);
      return devices;
    };
    h.default_input_device = [this] { return fallback; };
    // The device name is ignored: every device exposes the same configs.
    h.input_configs = [this](const std::string&) -> dorv::Result<std::vector<alsa::InputConfig>> {
      if (configs_error) return dorv::Err(*configs_error);
      return configs;
    };
    h.build_stream = [this](const std::string& pcm, const alsa::StreamConfig& config, alsa::DataCallback data,
                            alsa::ErrorCallback error) -> dorv::Result<std::unique_ptr<alsa::CaptureStream>> {
      // Fails before anything is stored, so stream->pcm and config stay empty after a build error.
      if (build_error) return dorv::Err(*build_error);
      std::lock_guard lock(stream->mutex);
      stream->pcm = pcm;
      stream->config = config;
      stream->data = std::move(data);
      stream->error = std::move(error);
      // The stream shares the log, so its play, pause and drop land where the test reads them.
      return std::unique_ptr<alsa::CaptureStream>(std::make_unique<FakeStream>(stream));
    };
    return h;
  }
};

// A capture thread on a fake host, with the session's ends of its channels.
struct Capture {
  // The session's end of the ready channel: the thread answers once, with the opened rate or with
  // the setup error.
  app::Receiver<app::MicReady> ready;
  app::Sender<app::MicStopRequest> stop;
  // Shared with the thread; setting mic makes later buffers be written as zeros.
  std::shared_ptr<app::MuteFlags> mute = std::make_shared<app::MuteFlags>();
  std::thread thread;

  Capture(const FakeHost& fake, fs::path mic_path, std::optional<std::string> input_device) {
    auto [ready_sender, ready_receiver] = app::make_channel<app::MicReady>();
    auto [stop_sender, stop_receiver] = app::make_channel<app::MicStopRequest>();
    ready = std::move(ready_receiver);
    stop = std::move(stop_sender);
    // The host is copied into the thread's lambda, but its callbacks still reach fake through the
    // captured pointer.
    thread = std::thread([host = fake.host(), request = app::MicCaptureRequest{std::move(ready_sender),
                                                                              std::move(stop_receiver),
                                                                              std::move(mic_path),
                                                                              std::move(input_device), mute}]() mutable {
      app::mic_capture_thread(std::move(request), host);
    });
  }
  // The stop sender is released before the join; every test whose setup succeeds has already sent
  // its stop through stop_now.
  ~Capture() {
    stop.reset();
    if (thread.joinable()) thread.join();
  }
  // Sends a stop carrying a fresh reply channel and blocks until the thread answers with the
  // duration or an error.
  app::MicReply stop_now() {
    auto [reply_sender, reply_receiver] = app::make_channel<app::MicReply>();
    stop.send(app::MicStopRequest{std::move(reply_sender)});
    auto reply = reply_receiver.recv();
    // A reply channel closed without an answer becomes a "no reply" error instead of an empty
    // optional.
    return reply ? *reply : app::MicReply(dorv::Err("no reply"));
  }
};

// Reads the capture's WAV back, checking for 16 kHz mono, and stops at the end of the data or at
// the first read error, returning what came before it.
std::vector<std::int16_t> read_samples(const fs::path& path) {
  auto reader = dorv::wav::Reader::open(path);
  EXPECT_TRUE(reader) << reader.error();
  std::vector<std::int16_t> out;
  if (!reader) return out;
  EXPECT_EQ(reader->format().sample_rate, 16000u);
  EXPECT_EQ(reader->format().channels, 1);
  while (auto next = reader->next()) {
    if (!*next) break;
    out.push_back(**next);
  }
  return out;
}

TEST(RecordingMicCapture, SetupErrorsAnswerOnTheReadyChannel) {
  dorv::testing::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> arrange;
    std::optional<std::string> input_device;
    std::string text;
    // Whether the WAV should exist: only a stream build failure happens after the file is opened,
    // leaving a header-only file.
    bool file_left;
  };
  // Each arrange breaks one host step; the unknown-device case shows that a missing id falls back
  // to the default, so the missing default is the error reported.
  const Case cases[] = {
      {"device list", [](FakeHost& h) { h.devices_error = "no hints"; }, "Alsa:hw:1",
       "enumerate input devices: no hints", false},
      {"no default", [](FakeHost& h) { h.fallback.reset(); }, std::nullopt, "no default input device", false},
      {"unknown device and no default", [](FakeHost& h) { h.fallback.reset(); }, "Alsa:gone",
       "no default input device", false},
      {"configurations", [](FakeHost& h) { h.configs_error = "busy"; }, std::nullopt, "query input configs: busy",
       false},
      {"no accepted configuration", [](FakeHost& h) { h.configs.clear(); }, "Alsa:hw:1",
       "default input device exposes no supported input config", false},
      {"build", [](FakeHost& h) { h.build_error = "Device or resource busy"; h.configs[0].format = alsa::SampleFormat::U8; },
       std::nullopt, "build u8 input stream: Device or resource busy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake;
    c.arrange(fake);
    const auto path = dir.path() / (std::string(c.name) + ".mic.wav");
    // The file name comes from the case name, so cases never collide in the shared directory.
    Capture capture(fake, path, c.input_device);
    auto ready = capture.ready.recv();
    ASSERT_TRUE(ready);
    // The ready answer holds a value, and that value is an error: setup failures answer on the
    // ready channel instead of closing it.
    ASSERT_FALSE(*ready);
    EXPECT_EQ(ready->error(), c.text);
    EXPECT_EQ(fs::exists(path), c.file_left);
    if (c.file_left) {
      // Exactly the header and no samples, since no stream was ever built.
      EXPECT_EQ(fs::file_size(path), dorv::wav::kHeaderBytes);
    }
  }
  // An existing file is never replaced.
  FakeHost fake;
  // A four-byte file already at the path: the open must fail, and the final size check of 4 shows
  // it was left untouched.
  const auto taken = dir.path() / "taken.mic.wav";
  std::ofstream(taken) << "keep";
  Capture capture(fake, taken, std::nullopt);
  auto ready = capture.ready.recv();
  ASSERT_TRUE(ready && !*ready);
  EXPECT_EQ(ready->error().rfind("open mic wav: ", 0), 0u) << ready->error();
  EXPECT_EQ(fs::file_size(taken), 4u);
}

TEST(RecordingMicCapture, DeviceChoiceMatchesIdsExactlyAndFallsBackOnce) {
  dorv::testing::TempDir dir;
  struct Case {
    std::optional<std::string> input_device;
    std::string pcm;
    int warnings;
  };
  // Only the Alsa: prefix followed by an exact listed id selects a device; a bare id, a word from
  // a description, an empty string or an unlisted id each fall back to default with one warning.
  const Case cases[] = {{std::nullopt, "default", 0}, {"Alsa:hw:1", "hw:1", 0}, {"Alsa:quiet", "quiet", 0},
                        {"hw:1", "default", 1},       {"Card", "default", 1},     {"", "default", 1},
                        {"Alsa:file:'/tmp/x'", "default", 1}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input_device.value_or("(none)"));
    // A fresh capture of only the devices logger for each case, so the warning count belongs to
    // that case alone.
    dorv::testing::LogCapture log({"dorv_desktop_lib::recording::devices"});
    FakeHost fake;
    Capture capture(fake, dir.path() / fmt::format("{}.mic.wav", n++), c.input_device);
    auto ready = capture.ready.recv();
    ASSERT_TRUE(ready && *ready);
    // 16000 because the default configs hold 16 kHz.
    EXPECT_EQ(**ready, 16000u);
    EXPECT_EQ(fake.stream->pcm, c.pcm);
    EXPECT_EQ(static_cast<int>(log.lines().size()), c.warnings);
    if (c.warnings) {
      EXPECT_EQ(log.lines()[0].level, spdlog::level::warn);
      EXPECT_EQ(log.texts()[0], fmt::format("input device '{}' not found, falling back to default", *c.input_device));
    }
    EXPECT_TRUE(capture.stop_now());
  }
}

TEST(RecordingMicCapture, WritesResampledMutedAndMixedSamplesAndStops) {
  dorv::testing::TempDir dir;
  FakeHost fake;
  // The opened config must be this 48 kHz stereo range, so the resampler averages three frames per
  // output sample.
  fake.configs = {{44100, 48000, 2, alsa::SampleFormat::I16}};  // no 16 kHz: opened at 48 kHz
  const auto path = dir.path() / "s.mic.wav";
  Capture capture(fake, path, std::nullopt);
  auto ready = capture.ready.recv();
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ(fake.stream->config.rate, 48000u);
  EXPECT_EQ(fake.stream->config.channels, 2);
  // Three stereo frames per output sample; a buffer may end mid-group.
  const std::vector<std::int16_t> first = {100, 200, 300, 400, 500, 600, 10, 10};
  const std::vector<std::int16_t> second = {20, 20, 30, 30, 9, 9, 9, 9};
  fake.stream->data(first.data(), first.size());
  fake.stream->data(second.data(), second.size());
  capture.mute->mic = true;
  const std::vector<std::int16_t> third(6 * 4, 1000);  // muted: zeros, still counted
  fake.stream->data(third.data(), third.size());
  auto reply = capture.stop_now();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_GE(*reply, 0.0);
  // On stop the thread paused the stream it had started, then destroyed it.
  EXPECT_EQ(fake.stream->calls, (std::vector<std::string>{"play", "pause", "drop"}));
  // frames: 150, 350, 550 | 10, 20, 30 | 9, 9, then 12 muted zeros → 350, 20, 6, 0, 0, 0, 0
  EXPECT_EQ(read_samples(path), (std::vector<std::int16_t>{350, 20, 6, 0, 0, 0}));
}

TEST(RecordingMicCapture, StopBeforeAnyBufferLeavesAnEmptyValidFile) {
  dorv::testing::TempDir dir;
  FakeHost fake;
  const auto path = dir.path() / "e.mic.wav";
  Capture capture(fake, path, std::nullopt);
  ASSERT_TRUE(capture.ready.recv());
  auto reply = capture.stop_now();
  ASSERT_TRUE(reply) << reply.error();
  // A loose upper bound: the duration counts from the start, and the stop follows at once.
  EXPECT_LT(*reply, 5.0);
  EXPECT_TRUE(read_samples(path).empty());
  EXPECT_EQ(fs::file_size(path), dorv::wav::kHeaderBytes);
}

TEST(RecordingMicCapture, StreamErrorsAreLoggedAndCaptureGoesOn) {
  dorv::testing::TempDir dir;
  dorv::testing::LogCapture log({"dorv_desktop_lib::recording::wav"});
  FakeHost fake;
  // 16 kHz mono I16 needs no resampling or mixing, so the file must equal the two buffers back to
  // back.
  fake.configs = {{16000, 16000, 1, alsa::SampleFormat::I16}};
  const auto path = dir.path() / "r.mic.wav";
  Capture capture(fake, path, std::nullopt);
  ASSERT_TRUE(capture.ready.recv());
  const std::vector<std::int16_t> samples = {1, -2, 3};
  fake.stream->data(samples.data(), samples.size());
  // The error arrives between two buffers; the second buffer must still be written.
  fake.stream->error("capture overrun: Broken pipe");
  fake.stream->data(samples.data(), samples.size());
  ASSERT_TRUE(capture.stop_now());
  EXPECT_EQ(read_samples(path), (std::vector<std::int16_t>{1, -2, 3, 1, -2, 3}));
  bool logged = false;
  // Looks for an err-level line carrying exactly the stream's error text.
  for (const auto& line : log.lines()) logged |= line.level == spdlog::level::err && line.text == "capture overrun: Broken pipe";
  EXPECT_TRUE(logged);
}

// A full disk (here: the file size limit) loses samples but logs one line per session. Runs in
// a child process so the limit and the ignored SIGXFSZ stay there.
TEST(RecordingMicCapture, WriteErrorsAreLoggedOncePerSession) {
  // The fork keeps the file-size limit and the ignored signal out of the test process.
  dorv::testing::TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit fails instead of killing the child.
    std::signal(SIGXFSZ, SIG_IGN);
    // 20000 bytes per file: each session writes 3 × 16000 samples × 2 bytes = 96000 bytes, and the
    // limit applies to each new file, so both sessions run into it.
    rlimit limit{20000, 20000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int failures = 0;
    // Two sessions check that the silencing is reset for each session rather than once per
    // process.
    for (int session = 0; session < 2; ++session) {
      dorv::testing::LogCapture log({"dorv_desktop_lib::recording::wav"});
      FakeHost fake;
      fake.configs = {{16000, 16000, 1, alsa::SampleFormat::I16}};
      Capture capture(fake, dir.path() / fmt::format("{}.mic.wav", session), std::nullopt);
      auto ready = capture.ready.recv();
      // Exit code 10 marks a setup failure, apart from the 0 to 2 count of sessions that logged
      // wrongly.
      if (!ready || !*ready) ::_exit(10);
      const std::vector<std::int16_t> second(16000, 5);
      for (int i = 0; i < 3; ++i) fake.stream->data(second.data(), second.size());
      (void)capture.stop_now();
      int lines = 0;
      for (const auto& line : log.lines()) {
        lines += line.level == spdlog::level::err &&
                 line.text.rfind("mic WAV write failed (further write errors this session silenced): ", 0) == 0;
      }
      // A session counts as failed with zero matching lines or with more than one.
      failures += lines != 1;
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "sessions without exactly one write-error line";
}

}  // namespace
