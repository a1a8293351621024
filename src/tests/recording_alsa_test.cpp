// The ALSA layer against real alsa-lib: the PCMs come from a test configuration of our own
// (pulse PCMs on the test session's PulseAudio, a hw PCM of a card that does not exist, and
// file PCMs that feed a known signal). ALSA reads its configuration once per process, so every
// test here uses the same configuration, installed before the first ALSA call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <unistd.h>
#include <mutex>
#include <thread>
#include <vector>

#include "dorv/common/testing/scoped.hpp"
#include "recording/alsa.hpp"
#include "recording/devices.hpp"

namespace alsa = dorv::app::alsa;
namespace fs = std::filesystem;

namespace {

// A folder with alsa/asoundrc, pointed at by XDG_CONFIG_HOME for the rest of the process.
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
    std::ofstream rc(dir.path() / "alsa" / "asoundrc");
    rc << "pcm.dorv_test_mic {\n type pulse\n device \"dorv_mic\"\n"
          " hint { show on description \"Dorv test mic\nsecond line\" }\n}\n"
          "pcm.dorv_test_nodesc {\n type pulse\n device \"dorv_mic\"\n hint.show on\n}\n"
          "pcm.dorv_test_missing {\n type hw\n card 29\n hint { show on description \"Missing card\" }\n}\n"
          "pcm.dorv_test_file {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n infile \""
       << signal.string() << "\"\n format \"raw\"\n}\n";
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    return signal;
  }();
  return raw;
}

class RecordingAlsa : public ::testing::Test {
 protected:
  void SetUp() override { alsa_config(); }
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
  Collector collector;
  collector.want = 1600;  // 0.1 s at 16 kHz mono
  auto stream = alsa::InputStream::build(
      "dorv_test_mic", {1, 16000, alsa::SampleFormat::I16},
      [&](const void* data, std::size_t count) { collector.add(data, count); }, [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(collector.wait(std::chrono::seconds(20)));
  ASSERT_TRUE((*stream)->pause());
  ASSERT_TRUE((*stream)->play());
  {
    std::lock_guard lock(collector.mutex);
    collector.want = collector.samples.size() + 1600;
  }
  EXPECT_TRUE(collector.wait(std::chrono::seconds(20)));  // resumes after a pause
  // Keeps up with the device: a second of capture brings about a second of samples.
  std::size_t before = 0;
  {
    std::lock_guard lock(collector.mutex);
    before = collector.samples.size();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stream->reset();
  std::lock_guard lock(collector.mutex);
  EXPECT_GT(collector.samples.size() - before, 14000u);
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
  auto child = dorv::testing::run_command(
      "DORV_ALSA_CHILD=1 PULSE_SERVER=unix:" + (dir.path() / "no-server").string() +
      " /proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=RecordingAlsa.InputDeviceListWithoutADefaultDevice"
      " 2>&1");
  EXPECT_EQ(child.status, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace
