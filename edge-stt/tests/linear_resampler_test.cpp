#include "dorv/stt/linear_resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dorv/stt/sherpa_onnx_c_api.hpp"

namespace dorv::stt {
namespace {

// sherpa-onnx's resampler with the decoder's settings, fed `input` in pieces of `piece`.
class LibraryResampler {
 public:
  explicit LibraryResampler(int rate)
      : resampler_(SherpaOnnxCreateLinearResampler(rate, 16000, static_cast<float>(std::min(rate, 16000)) * 0.495f, 6)) {}
  ~LibraryResampler() { SherpaOnnxDestroyLinearResampler(resampler_); }
  LibraryResampler(const LibraryResampler&) = delete;
  LibraryResampler& operator=(const LibraryResampler&) = delete;

  void resample(std::span<const float> input, bool flush, std::vector<float>& out) const {
    const SherpaOnnxResampleOut* result = SherpaOnnxLinearResamplerResample(
        resampler_, input.data(), static_cast<std::int32_t>(input.size()), flush ? 1 : 0);
    ASSERT_NE(result, nullptr);
    if (result->n > 0) out.insert(out.end(), result->samples, result->samples + result->n);
    SherpaOnnxLinearResamplerResampleFree(result);
  }

 private:
  const SherpaOnnxLinearResampler* resampler_;
};

template <class R>
std::vector<float> in_pieces(R& resampler, const std::vector<float>& input, std::size_t piece) {
  std::vector<float> out;
  std::span<const float> rest(input);
  do {
    const std::size_t n = std::min(piece, rest.size());
    resampler.resample(rest.first(n), n == rest.size(), out);
    rest = rest.subspan(n);
  } while (!rest.empty());
  return out;
}

// Equal bit for bit (== would let -0 pass for +0 and fail on equal NaNs).
::testing::AssertionResult same_bits(const std::vector<float>& ours, const std::vector<float>& library) {
  if (ours.size() != library.size())
    return ::testing::AssertionFailure() << "sizes " << ours.size() << " vs " << library.size();
  for (std::size_t i = 0; i < ours.size(); ++i) {
    std::uint32_t a, b;
    std::memcpy(&a, &ours[i], 4);
    std::memcpy(&b, &library[i], 4);
    if (a != b) return ::testing::AssertionFailure() << "sample " << i << ": " << ours[i] << " vs " << library[i];
  }
  return ::testing::AssertionSuccess();
}

// Every rate (down, up, unit ratios small and large, a rate sharing almost nothing with
// 16 kHz) and every way of splitting the input gives the library's one-call output, also
// for values a decoder can hand over: signed zeros, denormals, full scale, infinities, NaN.
TEST(LinearResampler16k, EqualsTheLibraryBitForBitForEveryRateAndSplit) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (int rate : {8000, 11025, 12000, 22050, 24000, 32000, 44100, 48000, 96000, 44099}) {
    SCOPED_TRACE(rate);
    std::vector<float> input(static_cast<std::size_t>(rate) * 13 / 10);
    for (auto& v : input) v = value(random);
    input[10] = -0.0f;
    input[11] = 1e-40f;
    input[input.size() / 2] = 1.0f;
    input[input.size() - 3] = -1.0f;
    LibraryResampler library(rate);
    std::vector<float> expected;
    library.resample(input, true, expected);
    ASSERT_NEAR(static_cast<double>(expected.size()), input.size() * 16000.0 / rate, 1.0);

    auto ours = LinearResampler16k::create(rate);
    ASSERT_TRUE(ours) << ours.error();
    for (std::size_t piece : {input.size(), std::size_t{65536}, std::size_t{4097}, std::size_t{441}, std::size_t{7}})
      EXPECT_TRUE(same_bits(in_pieces(*ours, input, piece), expected)) << "piece " << piece;
    // The library split the same way agrees too (the reference does not depend on the split).
    EXPECT_TRUE(same_bits(in_pieces(library, input, 4097), expected));
    // Samples of one at a time, on a short stretch (the resampler starts over after a flush).
    const std::vector<float> head(input.begin(), input.begin() + 3000);
    std::vector<float> head_expected;
    library.resample(head, true, head_expected);
    EXPECT_TRUE(same_bits(in_pieces(*ours, head, 1), head_expected));

    std::vector<float> odd = head;
    odd[500] = std::numeric_limits<float>::infinity();
    odd[1500] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> odd_expected;
    library.resample(odd, true, odd_expected);
    EXPECT_TRUE(same_bits(in_pieces(*ours, odd, 999), odd_expected));
  }
}

// A stream past 2^31 ticks of the rates' common clock (five minutes at 44.1 kHz), fed in
// pieces as a decode does: still the library's output.
TEST(LinearResampler16k, ALongStreamStaysEqualToTheLibrary) {
  constexpr std::size_t kPiece = 65536;
  const std::size_t total = 44100 * 60 * 6;
  std::mt19937 random(9);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  LibraryResampler library(44100);
  auto ours = LinearResampler16k::create(44100);
  ASSERT_TRUE(ours) << ours.error();
  std::vector<float> piece(kPiece), expected, got;
  std::size_t produced = 0;
  for (std::size_t at = 0; at < total; at += kPiece) {
    const std::size_t n = std::min(kPiece, total - at);
    piece.resize(n);
    for (auto& v : piece) v = value(random);
    const bool last = at + n == total;
    expected.clear();
    got.clear();
    library.resample(piece, last, expected);
    ours->resample(piece, last, got);
    ASSERT_TRUE(same_bits(got, expected)) << "at input sample " << at;
    produced += got.size();
  }
  EXPECT_EQ(produced, total * 16000 / 44100);
}

TEST(LinearResampler16k, RatesOutsideTheBoundsAreRefused) {
  for (int rate : {4000, 384000}) EXPECT_TRUE(LinearResampler16k::create(rate)) << rate;
  for (int rate : {0, -5, 1, 3999, 384001, 2147483647}) {
    auto refused = LinearResampler16k::create(rate);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unsupported source sample rate: " + std::to_string(rate));
  }
}

}  // namespace
}  // namespace dorv::stt
