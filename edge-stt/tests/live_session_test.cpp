// The live-session buffer and commit without the link: audio kept in blocks comes out of the
// commit byte for byte, whatever mix of append sizes built it.
#include <gtest/gtest.h>

#include <regex>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/stt/job.hpp"
#include "dorv/stt/live_session.hpp"
#include "stt_link_helpers.hpp"

namespace dorv::stt {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::size_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i + seed) * 131 >> 2);
  return out;
}

TEST(LiveSessionBuffer, CommitWritesEveryBlockInOrder) {
  const std::size_t block = AudioBlocks::kBlockBytes;
  const std::vector<std::vector<std::size_t>> plans = {
      {1},
      {block},
      {block - 1, 1, 1},                                   // fills a block exactly, then starts one
      {3, AudioBlocks::kAdoptBytes, 5, 2 * block + 7, 11},  // adopted pieces between gathered ones
      std::vector<std::size_t>(3000, 641),                  // many small pieces: more than one writev
  };
  for (const auto& plan : plans) {
    LiveSession session;
    session.input_sample_rate = 22050;
    std::string expected;
    std::size_t seed = 0;
    for (std::size_t n : plan) {
      auto bytes = pattern(n, seed++);
      expected.append(bytes.begin(), bytes.end());
      session.audio.append(std::move(bytes));
    }
    ASSERT_EQ(session.audio.size(), expected.size());
    EXPECT_EQ(session.audio.to_string(), expected);

    dorv::testing::TempDir store;
    auto id = commit_live_session(store.path(), "r", session);
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(std::regex_match(*id, std::regex("ws_[0-9a-f]{32}")));
    auto wav = testing::read_file(store.path() / *id / "audio.wav");
    auto header = live_wav_header(22050, static_cast<std::uint32_t>(expected.size()));
    EXPECT_EQ(wav.substr(0, 44), std::string(header.begin(), header.end()));
    EXPECT_TRUE(wav.substr(44) == expected) << "payload of plan with " << plan.size() << " appends";
    EXPECT_EQ(read_job(store.path(), *id).value().ws_request_id, "r");
  }
}

}  // namespace
}  // namespace dorv::stt
