// The ALSA layer against real alsa-lib: the PCMs come from a test configuration of our own
// (pulse PCMs on the test session's PulseAudio, a hw PCM of a card that does not exist, and
// file PCMs that feed a known signal). ALSA reads its configuration once per process and keeps
// it, so each test has it read anew from this file (`ScopedAlsaConfiguration`), whatever an
// earlier test of the process had it read, and dropped again at its end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <fstream>
#include <map>
#include <unistd.h>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "recording/alsa.hpp"
#include "recording/devices.hpp"
#include "recording/mic_capture.hpp"
#include "recording/mic_samples.hpp"
#include "dorv/common/wav.hpp"
#include "recording_helpers.hpp"

namespace alsa = dorv::app::alsa;
namespace fs = std::filesystem;

namespace {

// A folder with alsa/asoundrc and the signals its file PCMs read, made once per process; the
// answer is the stereo signal's file in that folder.
const fs::path& alsa_config() {
  static dorv::testing::TempDir dir("dorv-alsa");
  static fs::path raw = [] {
    fs::create_directories(dir.path() / "alsa");
    fs::path signal = dir.path() / "signal.raw";
    std::ofstream out(signal, std::ios::binary);
    // 48 kHz stereo i16: left counts up, right counts down.
    for (int i = 0; i < 48000; ++i) {
      std::int16_t frame[2] = {static_cast<std::int16_t>(i % 30000), static_cast<std::int16_t>(-(i % 30000))};
      out.write(reinterpret_cast<const char*>(frame), sizeof frame);
    }
    {
      std::ofstream f32(dir.path() / "signal-f32.raw", std::ios::binary);  // 44.1 kHz mono, ±1.0 included
      for (int i = 0; i < 44100; ++i) {
        float v = i % 100 == 0 ? 1.0f : i % 100 == 50 ? -1.0f : static_cast<float>(std::sin(i * 0.07)) * 0.8f;
        f32.write(reinterpret_cast<const char*>(&v), sizeof v);
      }
      std::ofstream u8(dir.path() / "signal-u8.raw", std::ios::binary);  // 8 kHz mono
      for (int i = 0; i < 8000; ++i) u8.put(static_cast<char>((i * 7) % 256));
    }
    std::ofstream rc(dir.path() / "alsa" / "asoundrc");
    for (const char* kind : {"f32", "u8"}) {
      rc << "pcm.dorv_test_file_" << kind << " {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n infile \""
         << (dir.path() / (std::string("signal-") + kind + ".raw")).string() << "\"\n format \"raw\"\n}\n";
    }
    rc << "pcm.dorv_test_mic {\n type pulse\n device \"dorv_mic\"\n"
          " hint { show on description \"Dorv test mic\nsecond line\" }\n}\n"
          "pcm.dorv_test_nodesc {\n type pulse\n device \"dorv_mic\"\n hint.show on\n}\n"
          "pcm.dorv_test_missing {\n type hw\n card 29\n hint { show on description \"Missing card\" }\n}\n"
          "pcm.dorv_test_jack {\n type jack\n capture_ports { 0 system:capture_1 }\n"
          " hint { show on description \"Dorv test JACK\" }\n}\n"
          "pcm.dorv_test_file {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n infile \""
       << signal.string() << "\"\n format \"raw\"\n}\n";
    return signal;
  }();
  return raw;
}

class RecordingAlsa : public ::testing::Test {
 protected:
  void SetUp() override { alsa_.emplace(alsa_config().parent_path()); }
  void TearDown() override { alsa_.reset(); }

  std::optional<dorv::test::ScopedAlsaConfiguration> alsa_;
};

TEST_F(RecordingAlsa, ListsCaptureHintsInOrderWithoutUnopenablePcms) {
  auto devices = alsa::input_devices();
  ASSERT_TRUE(devices) << devices.error();
  std::vector<std::string> names;
  for (const auto& device : *devices) names.push_back(device.name);
  auto at = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  ASSERT_LT(at("dorv_test_mic"), static_cast<long>(names.size()));
  ASSERT_LT(at("dorv_test_nodesc"), static_cast<long>(names.size()));
  EXPECT_LT(at("dorv_test_mic"), at("dorv_test_nodesc"));  // the configuration's order
  EXPECT_EQ(at("dorv_test_missing"), static_cast<long>(names.size()));  // no such card
  EXPECT_EQ((*devices)[at("dorv_test_mic")].description, std::optional<std::string>("Dorv test mic\nsecond line"));
  EXPECT_EQ((*devices)[at("dorv_test_nodesc")].description, std::nullopt);
  EXPECT_EQ(alsa::default_input_device(), std::optional<std::string>("default"));
}

// No JACK server runs in the test session: opening a JACK PCM would print libjack's complaint.
TEST_F(RecordingAlsa, ListingLeavesJackPcmsUnopened) {
  ::testing::internal::CaptureStderr();
  auto devices = alsa::input_devices();
  std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(devices) << devices.error();
  for (const auto& device : *devices) {
    EXPECT_NE(device.name, "dorv_test_jack");
    EXPECT_NE(device.name, "jack");
  }
  EXPECT_EQ(printed.find("jack"), std::string::npos) << printed;
}

TEST_F(RecordingAlsa, ConfigurationsCoverAcceptedFormatsAndBoundedChannels) {
  auto configs = alsa::input_configs("dorv_test_mic");
  ASSERT_TRUE(configs) << configs.error();
  ASSERT_FALSE(configs->empty());
  bool f32_mono = false, i16_mono = false;
  for (const auto& config : *configs) {
    EXPECT_GE(config.channels, 1);
    EXPECT_LE(config.channels, 32);
    EXPECT_LE(config.min_rate, config.max_rate);
    f32_mono |= config.format == alsa::SampleFormat::F32 && config.channels == 1;
    i16_mono |= config.format == alsa::SampleFormat::I16 && config.channels == 1;
  }
  EXPECT_TRUE(f32_mono);
  EXPECT_TRUE(i16_mono);
  EXPECT_FALSE(alsa::input_configs("dorv_test_missing"));
}

// Collects samples from a stream until `want` arrived.
struct Collector {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::int16_t> samples;
  std::size_t want = 0;
  void add(const void* data, std::size_t count) {
    std::lock_guard lock(mutex);
    auto begin = static_cast<const std::int16_t*>(data);
    samples.insert(samples.end(), begin, begin + count);
    if (samples.size() >= want) arrived.notify_all();
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, limit, [&] { return samples.size() >= want; });
  }
};

TEST_F(RecordingAlsa, FileStreamDeliversTheKnownSignalInOrder) {
  Collector collector;
  collector.want = 2 * 9600;  // 0.2 s of stereo frames
  std::atomic<int> errors{0};
  auto stream = alsa::InputStream::build(
      "dorv_test_file", {2, 48000, alsa::SampleFormat::I16},
      [&](const void* data, std::size_t count) { collector.add(data, count); }, [&](const std::string&) { ++errors; });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(collector.wait(std::chrono::seconds(20)));
  ASSERT_TRUE((*stream)->pause());
  stream->reset();  // dropped: no callback after this
  std::lock_guard lock(collector.mutex);
  for (std::size_t i = 0; i < collector.want; i += 2) {
    const auto frame = static_cast<int>(i / 2);
    ASSERT_EQ(collector.samples[i], frame % 30000) << "frame " << frame;
    ASSERT_EQ(collector.samples[i + 1], -(frame % 30000)) << "frame " << frame;
  }
}

TEST_F(RecordingAlsa, PulseStreamPlaysPausesAndDropsPromptly) {
  // The pulse PCM on a sound server of the test's own (PULSE_SERVER while it lives), whose
  // microphone is fed a tone: the tone is the device's own clock in what the stream takes.
  dorv::test::PrivatePulse pulse;
  ASSERT_TRUE(pulse.ok()) << "private pulseaudio did not start";
  ASSERT_TRUE(pulse.add_mic_feed());
  constexpr double kTone = 1000;
  pulse.play_tone(kTone, 60, 0.5, "dorv_mic_feed");
  Collector collector;
  collector.want = 1600;  // 0.1 s at 16 kHz mono
  auto stream = alsa::InputStream::build(
      "dorv_test_mic", {1, 16000, alsa::SampleFormat::I16},
      [&](const void* data, std::size_t count) { collector.add(data, count); }, [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(collector.wait(std::chrono::seconds(60)));
  ASSERT_TRUE((*stream)->pause());
  ASSERT_TRUE((*stream)->play());
  std::size_t resumed = 0;
  {
    std::lock_guard lock(collector.mutex);
    resumed = collector.samples.size();
    collector.want = resumed + 1600;
  }
  EXPECT_TRUE(collector.wait(std::chrono::seconds(60)));  // resumes after a pause
  // Keeps to the device's rate: after the resume the stream takes the fed tone at its own pitch
  // (half a second of it, once the player streams), however late the loaded machine runs either
  // side; a stream at another rate would shift it, and it would never come.
  EXPECT_TRUE(dorv::testing::eventually(
      [&] {
        std::lock_guard lock(collector.mutex);
        return dorv::test::best_level(collector.samples, kTone, resumed) > 0.2 * 32767;
      },
      dorv::testing::kEventuallyLimit, std::chrono::milliseconds(50)))
      << "no " << kTone << " Hz tone at 16 kHz in what the stream took";
  stream->reset();
}

TEST_F(RecordingAlsa, BuildRefusesAPcmThatDoesNotOpen) {
  auto stream = alsa::InputStream::build("dorv_test_missing", {1, 16000, alsa::SampleFormat::I16},
                                         [](const void*, std::size_t) {}, [](const std::string&) {});
  EXPECT_FALSE(stream);
}

TEST_F(RecordingAlsa, InputDeviceListGivesIdsFirstDescriptionLinesAndTheDefault) {
  auto list = dorv::app::list_input_devices();
  ASSERT_TRUE(list) << list.error();
  std::map<std::string, dorv::Json> by_id;
  int defaults = 0;
  for (const auto& entry : *list) {
    ASSERT_EQ(entry.size(), 3u);
    auto key = entry.begin();
    EXPECT_EQ(key.key(), "id");
    EXPECT_EQ((++key).key(), "name");
    EXPECT_EQ((++key).key(), "is_default");
    by_id[entry["id"].get<std::string>()] = entry;
    defaults += entry["is_default"].get<bool>();
  }
  ASSERT_TRUE(by_id.count("Alsa:dorv_test_mic"));
  EXPECT_EQ(by_id["Alsa:dorv_test_mic"]["name"], "Dorv test mic");
  EXPECT_EQ(by_id["Alsa:dorv_test_nodesc"]["name"], "dorv_test_nodesc");
  EXPECT_EQ(by_id["Alsa:dorv_test_mic"]["is_default"], false);
  EXPECT_FALSE(by_id.count("Alsa:dorv_test_missing"));
  ASSERT_TRUE(by_id.count("Alsa:default"));
  EXPECT_EQ(by_id["Alsa:default"]["is_default"], true);
  EXPECT_EQ(defaults, 1);
}

// Without a sound server "default" does not open: the list carries no default mark. ALSA keeps
// its configuration per process, so this runs in a child of this test program.
TEST_F(RecordingAlsa, InputDeviceListWithoutADefaultDevice) {
  if (std::getenv("DORV_ALSA_CHILD")) {
    auto list = dorv::app::list_input_devices();
    ASSERT_TRUE(list) << list.error();
    for (const auto& entry : *list) EXPECT_EQ(entry["is_default"], false) << entry.dump();
    EXPECT_EQ(dorv::app::alsa::default_input_device(), std::nullopt);
    return;
  }
  dorv::testing::TempDir dir;
  // Without GoogleTest's own settings: a sharded run would leave the one test out of the child's
  // shard (and an output file would be written twice).
  auto child = dorv::testing::run_command(
      "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_SHARD_STATUS_FILE -u GTEST_OUTPUT"
      " DORV_ALSA_CHILD=1 PULSE_SERVER=unix:" + (dir.path() / "no-server").string() +
      " /proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=RecordingAlsa.InputDeviceListWithoutADefaultDevice"
      " 2>&1");
  EXPECT_EQ(child.status, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

// The capture thread on real ALSA at a forced configuration: what reaches the file is, bit for
// bit, what the pure mix-down and resampler make of the PCM's known signal.
TEST_F(RecordingAlsa, ForcedConfigurationsWriteExactlyThePureResamplerOutput) {
  const fs::path folder = alsa_config().parent_path();
  struct Case {
    const char* pcm;
    dorv::app::alsa::InputConfig config;
    const char* signal;
  };
  const Case cases[] = {
      {"dorv_test_file", {48000, 48000, 2, dorv::app::alsa::SampleFormat::I16}, "signal.raw"},
      {"dorv_test_file_f32", {44100, 44100, 1, dorv::app::alsa::SampleFormat::F32}, "signal-f32.raw"},
      {"dorv_test_file_u8", {8000, 8000, 1, dorv::app::alsa::SampleFormat::U8}, "signal-u8.raw"},
  };
  dorv::testing::TempDir out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcm);
    std::ifstream in(folder / c.signal, std::ios::binary);
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t samples = raw.size() / dorv::app::alsa::sample_bytes(c.config.format);
    std::vector<std::int16_t> expected;
    dorv::app::MicResampler resampler(c.config.max_rate);
    for (auto v : dorv::app::mix_down(raw.data(), samples, c.config.format, c.config.channels, false)) {
      resampler.deliver(v, [&](std::int16_t s) { expected.push_back(s); });
    }
    ASSERT_GT(expected.size(), 3000u);

    dorv::app::alsa::AudioHost host;
    host.default_input_device = [&] { return std::optional<std::string>(c.pcm); };
    host.input_configs = [&](const std::string&) -> dorv::Result<std::vector<dorv::app::alsa::InputConfig>> {
      return std::vector<dorv::app::alsa::InputConfig>{c.config};
    };
    auto [ready_sender, ready_receiver] = dorv::app::make_channel<dorv::app::MicReady>();
    auto [stop_sender, stop_receiver] = dorv::app::make_channel<dorv::app::MicStopRequest>();
    const fs::path path = out.path() / (std::string(c.pcm) + ".mic.wav");
    std::thread thread([&, request = dorv::app::MicCaptureRequest{std::move(ready_sender), std::move(stop_receiver), path,
                                                                  std::nullopt,
                                                                  std::make_shared<dorv::app::MuteFlags>()}]() mutable {
      dorv::app::mic_capture_thread(std::move(request), host);
    });
    // However the case ends, the capture is told to stop (its stop channel closes) and joined.
    struct StopAndJoin {
      dorv::app::Sender<dorv::app::MicStopRequest>& stop;
      std::thread& thread;
      ~StopAndJoin() {
        if (!thread.joinable()) return;
        stop.reset();
        thread.join();
      }
    } stop_and_join{stop_sender, thread};
    auto ready = ready_receiver.recv();
    ASSERT_TRUE(ready && *ready);
    EXPECT_TRUE(dorv::testing::eventually([&] { return fs::file_size(path) >= dorv::wav::kHeaderBytes + 2 * expected.size(); }))
        << "the capture never wrote the whole signal";
    auto [reply_sender, reply_receiver] = dorv::app::make_channel<dorv::app::MicReply>();
    stop_sender.send(dorv::app::MicStopRequest{std::move(reply_sender)});
    auto reply = reply_receiver.recv();
    thread.join();
    ASSERT_TRUE(reply && *reply);
    auto reader = dorv::wav::Reader::open(path);
    ASSERT_TRUE(reader) << reader.error();
    std::vector<std::int16_t> written(expected.size());
    auto got = reader->read(written);
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, expected.size());
    EXPECT_EQ(written, expected);
  }
}

}  // namespace

namespace {

// Runs a capture on ALSA's own host until it is ready, then stops it; the number of capture
// PCMs opened meanwhile.
std::uint64_t opens_of_a_capture(std::optional<std::string> input_device, const fs::path& path) {
  const std::uint64_t before = alsa::capture_opens();
  auto [ready_sender, ready_receiver] = dorv::app::make_channel<dorv::app::MicReady>();
  auto [stop_sender, stop_receiver] = dorv::app::make_channel<dorv::app::MicStopRequest>();
  std::thread thread([request = dorv::app::MicCaptureRequest{std::move(ready_sender), std::move(stop_receiver), path,
                                                             std::move(input_device),
                                                             std::make_shared<dorv::app::MuteFlags>()}]() mutable {
    dorv::app::mic_capture_thread(std::move(request), alsa::AudioHost{});
  });
  auto ready = ready_receiver.recv();
  EXPECT_TRUE(ready && *ready) << (ready ? ready->error() : "no answer");
  auto [reply_sender, reply_receiver] = dorv::app::make_channel<dorv::app::MicReply>();
  stop_sender.send(dorv::app::MicStopRequest{std::move(reply_sender)});
  auto reply = reply_receiver.recv();
  thread.join();
  EXPECT_TRUE(reply && *reply);
  return alsa::capture_opens() - before;
}

}  // namespace

// Each open of a sound server's PCM is a connection to the server: a capture's setup opens
// its device once for the probe, the configurations and the stream. A requested device costs
// the list's opens and at most one more.
TEST_F(RecordingAlsa, CaptureSetupOpensItsDeviceOnce) {
  dorv::testing::TempDir out;
  EXPECT_EQ(opens_of_a_capture(std::nullopt, out.path() / "default.mic.wav"), 1u);

  const std::uint64_t before = alsa::capture_opens();
  ASSERT_TRUE(alsa::input_devices());
  const std::uint64_t list = alsa::capture_opens() - before;
  EXPECT_LE(opens_of_a_capture("Alsa:dorv_test_mic", out.path() / "requested.mic.wav"), list + 1);
  // Outside a capture's setup nothing stays open: the next list opens as many again.
  const std::uint64_t again = alsa::capture_opens();
  ASSERT_TRUE(alsa::input_devices());
  EXPECT_EQ(alsa::capture_opens() - again, list);
}
