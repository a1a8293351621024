// Decoding real files made at test time by ffmpeg, sox and espeak-ng (and a few WAV files
// written here byte by byte where exact sample values matter).
#include "dorv/stt/audio_decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <sys/resource.h>
#include <unistd.h>

#include <random>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/stt/sherpa_onnx_c_api.hpp"

namespace dorv::stt {
namespace {

namespace fs = std::filesystem;

std::vector<std::byte> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

std::span<const std::byte> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// A PCM s16 WAV file with interleaved `samples`.
std::vector<std::byte> wav_s16(int rate, int channels, const std::vector<std::int16_t>& samples) {
  std::string out;
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
  out += "RIFF";
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(static_cast<std::uint16_t>(channels));
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(rate) * channels * 2));
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out += "data";
  u32(data);
  out.append(reinterpret_cast<const char*>(samples.data()), data);
  std::vector<std::byte> bytes(out.size());
  std::memcpy(bytes.data(), out.data(), out.size());
  return bytes;
}

class AudioFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("dorv-audio");
    const std::string d = dir_->path().string();
    // Three seconds of a 440 Hz tone in stereo at 44.1 kHz, in each accepted codec.
    const std::string tone = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -ac 2 ";
    const std::string commands[] = {
        tone + "'" + d + "/tone.flac'",
        tone + "-c:a libmp3lame -b:a 128k '" + d + "/tone.mp3'",
        tone + "-c:a libvorbis '" + d + "/tone.ogg'",
        tone + "-c:a aac '" + d + "/tone.m4a'",
        tone + "-c:a flac '" + d + "/tone.mka'",
        tone + "-c:a adpcm_ima_wav '" + d + "/tone-adpcm.wav'",
        tone + "-c:a libopus '" + d + "/tone.opus'",
        // Speech from espeak-ng, made 48 kHz stereo by sox.
        "espeak-ng -w '" + d + "/speech.wav' 'one bad packet never costs the rest of the file'",
        "sox '" + d + "/speech.wav' -r 48000 -c 2 '" + d + "/speech48.flac'",
        // Two MP3 files of other rates joined byte for byte, as a careless concatenation does.
        "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -write_xing 0 -c:a libmp3lame '" +
            d + "/a44.mp3'",
        "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=22050:duration=2 -write_xing 0 -c:a libmp3lame '" +
            d + "/b22.mp3'",
        "cat '" + d + "/a44.mp3' '" + d + "/b22.mp3' > '" + d + "/joined.mp3'",
        "ffmpeg -v error -y -i '" + d + "/joined.mp3' -ar 16000 -ac 1 -f f32le '" + d + "/joined.f32'",
        // Two seconds of FLAC.
        "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000:duration=2 '" + d + "/short.flac'",
    };
    for (const auto& command : commands) {
      auto result = testing::run_command(command + " 2>&1");
      ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path file(const char* name) { return dir_->path() / name; }
  static float seconds_of(const fs::path& path) {
    auto result = testing::run_command("soxi -D '" + path.string() + "'");
    return std::stof(result.output);
  }

  static testing::TempDir* dir_;
};
testing::TempDir* AudioFiles::dir_ = nullptr;

TEST(DecodeToMono16k, Mono16kWavPassesThroughAsSampleOver32768) {
  const std::vector<std::int16_t> pcm = {0, 1, -1, 16384, -16384, 32767, -32768, 1234};
  auto signal = decode_to_mono_16k(wav_s16(16000, 1, pcm), "live.wav");
  ASSERT_TRUE(signal) << signal.error();
  ASSERT_EQ(signal->samples.size(), pcm.size());
  for (std::size_t i = 0; i < pcm.size(); ++i) EXPECT_EQ(signal->samples[i], pcm[i] / 32768.0f) << i;
  EXPECT_FLOAT_EQ(signal->duration_s, pcm.size() / 16000.0f);
}

TEST(DecodeToMono16k, OppositeChannelsAverageToSilence) {
  std::vector<std::int16_t> pcm;
  for (int i = 0; i < 32000; ++i) {
    auto x = static_cast<std::int16_t>(std::lround(20000 * std::sin(i * 0.05)));
    pcm.push_back(x);
    pcm.push_back(static_cast<std::int16_t>(-x));
  }
  auto signal = decode_to_mono_16k(wav_s16(16000, 2, pcm), "stereo.wav");
  ASSERT_TRUE(signal) << signal.error();
  ASSERT_EQ(signal->samples.size(), 32000u);
  for (float s : signal->samples) ASSERT_EQ(s, 0.0f);
  EXPECT_FLOAT_EQ(signal->duration_s, 2.0f);
}

TEST_F(AudioFiles, EveryAcceptedCodecDecodesToTheSourceDuration) {
  struct Case {
    const char* name;
    float seconds;
    float tolerance;  // encoder padding of the lossy codecs
  } cases[] = {
      {"tone.flac", 3.0f, 0.001f},     {"tone.mp3", 3.0f, 0.06f},  {"tone.ogg", 3.0f, 0.03f},
      {"tone.m4a", 3.0f, 0.06f},       {"tone.mka", 3.0f, 0.001f}, {"tone-adpcm.wav", 3.0f, 0.03f},
      {"speech48.flac", seconds_of(file("speech.wav")), 0.001f},
  };
  for (const auto& c : cases) {
    auto signal = decode_to_mono_16k(read_file(file(c.name)), c.name);
    ASSERT_TRUE(signal) << c.name << ": " << signal.error();
    EXPECT_NEAR(signal->duration_s, c.seconds, c.tolerance) << c.name;
    EXPECT_FLOAT_EQ(signal->duration_s, signal->samples.size() / 16000.0f);
    // The tone survives down-mixing and resampling: loud, and never past full scale.
    float peak = 0.0f;
    for (float s : signal->samples) peak = std::max(peak, std::abs(s));
    EXPECT_GT(peak, 0.05f) << c.name;
    EXPECT_LT(peak, 1.2f) << c.name;
  }
}

// A file is read as it is decoded, with the same outcome as its bytes in memory.
TEST_F(AudioFiles, AFileDecodesAsItsBytesDo) {
  for (const char* name : {"tone.m4a", "speech48.flac", "tone.mp3"}) {
    auto from_file = decode_file_to_mono_16k(file(name), name);
    auto from_bytes = decode_to_mono_16k(read_file(file(name)), name);
    ASSERT_TRUE(from_file && from_bytes) << name;
    EXPECT_EQ(from_file->samples, from_bytes->samples) << name;
  }
  auto missing = decode_file_to_mono_16k(file("nowhere.wav"), "nowhere.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read " + file("nowhere.wav").string() + ": No such file or directory");
  auto folder = decode_file_to_mono_16k(dir_->path(), "x.wav");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "read " + dir_->path().string() + ": Is a directory");
}

TEST_F(AudioFiles, TheContentDecidesNotTheName) {
  auto wav_as_mp3 = decode_to_mono_16k(read_file(file("speech.wav")), "recording.mp3");
  ASSERT_TRUE(wav_as_mp3) << wav_as_mp3.error();
  EXPECT_NEAR(wav_as_mp3->duration_s, seconds_of(file("speech.wav")), 0.001f);
  auto no_name = decode_to_mono_16k(read_file(file("tone.flac")), "");
  ASSERT_TRUE(no_name) << no_name.error();
  auto odd_name = decode_to_mono_16k(read_file(file("tone.flac")), "a/b.\xFF\xFE");
  ASSERT_TRUE(odd_name) << odd_name.error();
}

TEST_F(AudioFiles, AFileCutShortEndsAtItsLastCompletePacket) {
  for (const char* name : {"tone.mp3", "tone.flac", "tone.ogg", "speech.wav", "tone-adpcm.wav"}) {
    auto bytes = read_file(file(name));
    bytes.resize(bytes.size() * 6 / 10);
    auto signal = decode_to_mono_16k(bytes, name);
    ASSERT_TRUE(signal) << name << ": " << signal.error();
    EXPECT_GT(signal->duration_s, 0.3f) << name;
  }
}

TEST_F(AudioFiles, ACorruptPacketInTheMiddleCostsOnlyItself) {
  for (const char* name : {"tone.mp3", "tone.flac", "tone.mka"}) {
    const auto clean_bytes = read_file(file(name));
    auto clean = decode_to_mono_16k(clean_bytes, name);
    ASSERT_TRUE(clean) << clean.error();
    auto bytes = clean_bytes;
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 300; ++i) bytes[i] = std::byte{0x5A};
    auto damaged = decode_to_mono_16k(bytes, name);
    ASSERT_TRUE(damaged) << name << ": " << damaged.error();
    EXPECT_GT(damaged->duration_s, clean->duration_s - 0.15f) << name;
    EXPECT_LE(damaged->duration_s, clean->duration_s + 0.001f) << name;
    // What came before the damage is untouched.
    const std::size_t before = clean->samples.size() / 3;
    ASSERT_GT(damaged->samples.size(), before);
    for (std::size_t i = 0; i < before; i += 97) ASSERT_NEAR(damaged->samples[i], clean->samples[i], 1e-6) << name << " " << i;
  }
  // Ogg loses the damaged page and resynchronises at a later one: more than one packet,
  // never the rest of the file.
  auto ogg = read_file(file("tone.ogg"));
  for (std::size_t i = ogg.size() / 2; i < ogg.size() / 2 + 300; ++i) ogg[i] = std::byte{0x5A};
  auto damaged = decode_to_mono_16k(ogg, "tone.ogg");
  ASSERT_TRUE(damaged) << damaged.error();
  EXPECT_GT(damaged->duration_s, 1.5f);
}

TEST_F(AudioFiles, WhatIsNotAcceptedAudioGetsItsText) {
  struct Case {
    std::string bytes;
    const char* name;
    std::string_view error_prefix;
  } cases[] = {
      {"", "empty.wav", "probe audio: "},
      {"just some words, nothing audible\n", "notes.txt", "probe audio: "},
      // Containers that would open other files or addresses are not even probed.
      {"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile:///etc/passwd\n#EXT-X-ENDLIST\n", "list.m3u8", "probe audio: "},
      {"ffconcat version 1.0\nfile /etc/passwd\n", "list.ffconcat", "probe audio: "},
      {std::string(reinterpret_cast<const char*>(wav_s16(16000, 1, {}).data()), 44), "empty-data.wav", "decoded zero samples"},
  };
  for (const auto& c : cases) {
    auto signal = decode_to_mono_16k(as_bytes(c.bytes), c.name);
    ASSERT_FALSE(signal) << c.name;
    EXPECT_TRUE(signal.error().starts_with(c.error_prefix)) << c.name << ": " << signal.error();
  }
  auto opus = decode_to_mono_16k(read_file(file("tone.opus")), "tone.opus");
  ASSERT_FALSE(opus);
  EXPECT_TRUE(opus.error().starts_with("make decoder: ")) << opus.error();
}

// A rate that changes inside the stream is converted stretch by stretch: the joined file lasts
// as long as its two halves, as ffmpeg decodes it, never a stretched or squeezed time.
TEST_F(AudioFiles, ARateChangeInsideTheFileKeepsTheTime) {
  auto signal = decode_to_mono_16k(read_file(file("joined.mp3")), "joined.mp3");
  ASSERT_TRUE(signal) << signal.error();
  const auto ffmpeg_samples = fs::file_size(file("joined.f32")) / sizeof(float);
  EXPECT_NEAR(static_cast<double>(signal->samples.size()), static_cast<double>(ffmpeg_samples), 0.03 * 16000)
      << "ffmpeg: " << ffmpeg_samples / 16000.0 << " s, ours: " << signal->duration_s << " s";
  EXPECT_NEAR(signal->duration_s, 4.0f, 0.15f);
  // The second half is still a 440 Hz tone at 16 kHz: its zero crossings say so.
  const std::size_t from = signal->samples.size() * 5 / 8, to = signal->samples.size() * 7 / 8;
  int crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i)
    crossings += (signal->samples[i - 1] < 0.0f) != (signal->samples[i] < 0.0f);
  const double hz = crossings / 2.0 / (static_cast<double>(to - from) / 16000.0);
  EXPECT_NEAR(hz, 440.0, 10.0);
}

// The source rate a header claims decides the resampler's table and the signal's length, so
// it is checked before anything is decoded: 4 kHz to 384 kHz are converted, anything else is
// refused. A 64 KB file claiming 2147483647 Hz would otherwise build a table of over 100 GB,
// and one claiming 1 Hz would become hours of signal.
TEST(DecodeToMono16k, SourceRatesOutsideFourTo384KilohertzAreRefused) {
  struct Case {
    int rate;
    bool accepted;
  } cases[] = {{1, false},    {3999, false},   {4000, true},
               {384000, true}, {384001, false}, {2147483647, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // 32768 samples (64 KB): a tenth of a second at the top bound, eight seconds at the bottom.
    std::vector<std::int16_t> pcm(32768);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>((i % 64) * 256);
    auto signal = decode_to_mono_16k(wav_s16(c.rate, 1, pcm), "claimed.wav");
    if (!c.accepted) {
      ASSERT_FALSE(signal);
      EXPECT_EQ(signal.error(), "unsupported source sample rate: " + std::to_string(c.rate));
      continue;
    }
    ASSERT_TRUE(signal) << signal.error();
    EXPECT_NEAR(signal->duration_s, static_cast<double>(pcm.size()) / c.rate, 1.0 / 16000);
  }
}

// The linear resampler is created with cutoff min(rate, 16000) x 0.495 and 6 zeros: the
// decoded signal is exactly what the library gives for those settings.
TEST(DecodeToMono16k, TheResamplerSettingsAreTheLibrarysWithTheFixedCutoff) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> pcm_value(-20000, 20000);
  for (int rate : {8000, 22050, 44100, 48000}) {
    SCOPED_TRACE(rate);
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(rate));  // one second of noise
    for (auto& v : pcm) v = static_cast<std::int16_t>(pcm_value(random));
    auto signal = decode_to_mono_16k(wav_s16(rate, 1, pcm), "noise.wav");
    ASSERT_TRUE(signal) << signal.error();

    std::vector<float> input(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) input[i] = pcm[i] / 32768.0f;
    const float cutoff = static_cast<float>(std::min(rate, 16000)) * 0.495f;
    const SherpaOnnxLinearResampler* resampler = SherpaOnnxCreateLinearResampler(rate, 16000, cutoff, 6);
    ASSERT_NE(resampler, nullptr);
    const SherpaOnnxResampleOut* out =
        SherpaOnnxLinearResamplerResample(resampler, input.data(), static_cast<std::int32_t>(input.size()), 1);
    ASSERT_NE(out, nullptr);
    const std::vector<float> expected(out->samples, out->samples + out->n);
    SherpaOnnxLinearResamplerResampleFree(out);
    SherpaOnnxDestroyLinearResampler(resampler);
    EXPECT_EQ(signal->samples, expected);
  }
}

// Exits 0 when `bytes` decode to 2 s within an address space of what the process already
// maps plus 1 GiB.
[[noreturn]] void decode_in_a_small_address_space(const std::vector<std::byte>& bytes, const char* name) {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  const auto limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
  const rlimit address_space{limit, limit};
  ::setrlimit(RLIMIT_AS, &address_space);
  auto signal = decode_to_mono_16k(bytes, name);
  std::_Exit(signal && std::abs(signal->duration_s - 2.0f) < 0.01f ? 0 : 1);
}

// A header may claim any length. Decoding reserves by what the input really holds, so a 2 s
// file that claims a day decodes within an address space far smaller than a day of audio
// (about 5.5 GB at 16 kHz). Run in a child process with its address space limited.
TEST_F(AudioFiles, AHeaderThatClaimsADayReservesNoMoreThanTheFileHolds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves its own shadow memory beyond any limit set here";
#else
  // FLAC: STREAMINFO's 36-bit sample count (bytes 18-25 of the file, after "fLaC" and the block
  // header) says 24 hours.
  auto flac = read_file(file("short.flac"));
  ASSERT_GE(flac.size(), 26u);
  std::uint64_t field = 0;
  for (int i = 0; i < 8; ++i) field = (field << 8) | std::to_integer<std::uint64_t>(flac[18 + i]);
  field = (field & ~((std::uint64_t{1} << 36) - 1)) | (std::uint64_t{24} * 3600 * 16000);
  for (int i = 7; i >= 0; --i, field >>= 8) flac[18 + i] = static_cast<std::byte>(field & 0xff);
  // WAV: a data chunk of 0xFFFFFFF0 bytes, 37 hours at 16 kHz mono, holding 2 s.
  auto wav = wav_s16(16000, 1, std::vector<std::int16_t>(32000, 1000));
  for (int i = 0; i < 4; ++i) wav[40 + i] = std::byte{i == 0 ? std::uint8_t{0xF0} : std::uint8_t{0xFF}};

  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
  } cases[] = {{"liar.flac", flac}, {"liar.wav", wav}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(decode_in_a_small_address_space(c.bytes, c.name), ::testing::ExitedWithCode(0), "");
  }
#endif
}

TEST(ResampleTo16k, AnyPieceSizeGivesTheOneCallOutput) {
  std::vector<float> input(100'003);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(std::sin(i * 0.01));
  const std::span<const float> whole[] = {input};
  auto reference = resample_to_16k(whole, 44100, input.size());
  ASSERT_TRUE(reference) << reference.error();
  EXPECT_NEAR(static_cast<double>(reference->size()), input.size() * 16000.0 / 44100.0, 1.0);

  const std::span<const float> split[] = {std::span<const float>(input).first(33'333),
                                          std::span<const float>(input).subspan(33'333)};
  for (std::size_t piece : {std::size_t{1000}, std::size_t{4097}, std::size_t{65536}}) {
    auto pieces = resample_to_16k(whole, 44100, piece);
    ASSERT_TRUE(pieces);
    EXPECT_EQ(*pieces, *reference) << piece;
    auto blocks = resample_to_16k(split, 44100, piece);
    ASSERT_TRUE(blocks);
    EXPECT_EQ(*blocks, *reference) << piece;
  }
  auto refused = resample_to_16k(whole, -5, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unsupported source sample rate: -5");
}

TEST_F(AudioFiles, ASmallResamplePieceGivesTheSameSignal) {
  auto bytes = read_file(file("speech48.flac"));
  auto normal = decode_to_mono_16k(bytes, "speech48.flac");
  auto small = decode_to_mono_16k(bytes, "speech48.flac", {.resample_piece = 777});
  ASSERT_TRUE(normal && small);
  EXPECT_EQ(normal->samples, small->samples);
}

}  // namespace
}  // namespace dorv::stt
