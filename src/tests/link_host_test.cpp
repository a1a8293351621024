// The desktop link host: page events, refusals of agent management, live-transcription
// buffering with its caps, and the screenshot tool under a private Xvfb.
#include <gtest/gtest.h>

#include <filesystem>

#include "dorv/common/base64.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "ws/link_host.hpp"
#include "xvfb_helpers.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;
using edge::ws::LinkStatus;
using shell::testing::FakeApp;
using namespace std::chrono_literals;
using stt::kMaxAppendChars;
using stt::kMaxLiveSessionBytes;

// A clock the test moves by hand.
struct TestClock {
  // Starts 10000 s after the clock's epoch. Tests move `now` directly, and the host reads it
  // through reader().
  stt::Clock::time_point now = stt::Clock::time_point{} + 10000s;
  // The lambda captures this, so the TestClock must outlive the host. In the fixture clock_ is
  // declared before host_, so it is built first and destroyed last.
  DesktopLinkHost::Now reader() {
    return [this] { return now; };
  }
};

// host_ is declared after app_, data_ and clock_ because its initializer uses all three. log_
// captures the "dorv_edge_stt::session" logger that warnings() reads.
class LinkHostTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeApp> app_ = FakeApp::create();
  dorv::testing::TempDir data_;
  TestClock clock_;
  DesktopLinkHost host_{app_, data_.path(), clock_.reader()};
  dorv::testing::LogCapture log_{{"dorv_edge_stt::session"}};

  void message(const Json& frame) { host_.live_transcription_message(frame); }
  void append(const std::string& id, std::string audio) {
    message(Json{{"type", "input_audio_buffer.append"}, {"request_id", id}, {"audio", std::move(audio)}});
  }
  void update(const std::string& id, Json session) {
    message(Json{{"type", "transcription_session.update"}, {"request_id", id}, {"session", std::move(session)}});
  }
  // Returns a copy of the session, taken while the table's lock is held, so the lock is released
  // before the caller looks at it.
  std::optional<stt::LiveSession> session(const std::string& id) {
    stt::LockedLiveSessions table(host_.live_sessions());
    auto it = table.sessions().find(id);
    if (it == table.sessions().end()) return std::nullopt;
    return it->second;
  }
  std::size_t session_count() {
    stt::LockedLiveSessions table(host_.live_sessions());
    return table.sessions().size();
  }
  // A missing session reads as 0 bytes, the same as an empty one.
  std::size_t audio_size(const std::string& id) {
    stt::LockedLiveSessions table(host_.live_sessions());
    auto it = table.sessions().find(id);
    return it == table.sessions().end() ? 0 : it->second.audio.size();
  }
  // Texts of warn-level lines only; other levels are ignored.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.level == spdlog::level::warn) out.push_back(line.text);
    }
    return out;
  }
};

// The base64 of `n` zero bytes, built without holding the bytes.
std::string zeros_base64(std::size_t n) {
  // Every three zero bytes encode to "AAAA", and a remainder of one or two bytes adds "AA==" or
  // "AAA=". For example, n = 4 gives "AAAA" + "AA==", 8 characters.
  std::string text(n / 3 * 4, 'A');
  if (n % 3 == 1) text += "AA==";
  if (n % 3 == 2) text += "AAA=";
  return text;
}

// Eleven calls yield eight events, so agent_turn_started, log_agent_activity and inference_started
// emit nothing. Every event goes to all windows (empty label), and payloads are compared in
// compact form.
TEST_F(LinkHostTest, OperationsBecomeThePageEventsInOrder) {
  const Json record = Json::parse(R"({"tool":"fetch","status":"ok","ms":12})");
  host_.report_status(LinkStatus::Connecting);
  host_.report_status(LinkStatus::Unauthorized);
  host_.forward_event(Json::parse(R"([1,"two"])"));
  host_.log_tool_call(record);
  host_.log_inference(record);
  host_.agent_turn_started();
  host_.log_agent_activity(record);
  host_.inference_started();
  host_.transcription_started();
  host_.transcription_status("loading model");
  host_.log_transcription(record);

  const std::vector<std::pair<std::string, Json>> expected = {
      {"dorv://ws-status", "connecting"},
      {"dorv://ws-status", "unauthorized"},
      {"dorv://ws-event", Json::parse(R"([1,"two"])")},
      {"dorv://tool-call", record},
      {"dorv://inference-log", record},
      {"dorv://transcribe-start", nullptr},
      {"dorv://transcribe-status", "loading model"},
      {"dorv://transcribe-log", record},
  };
  auto emitted = app_->emitted();
  ASSERT_EQ(emitted.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(emitted[i].label, "") << "to every window";
    EXPECT_EQ(emitted[i].event, expected[i].first);
    EXPECT_EQ(to_compact(emitted[i].payload), to_compact(expected[i].second)) << expected[i].first;
  }
}

// Each management call fails with its fixed text. None of them emits an event or adds an agent.
TEST_F(LinkHostTest, AgentManagementIsRefusedWithItsTexts) {
  const Json any = Json::parse(R"({"agent":"claude","enabled":true})");
  const std::pair<Result<Json>, std::string> refusals[] = {
      {host_.manage_agent_profiles(any), "this host cannot manage ACP profiles"},
      {host_.install_agent(any), "this host cannot install ACP agents"},
      {host_.uninstall_agent("claude"), "this host cannot manage ACP agents"},
      {host_.enable_agent("claude", true), "this host cannot manage ACP agents"},
      {host_.edit_agent("claude", any), "this host cannot manage ACP agents"},
      {host_.update_agent("claude"), "this host cannot update ACP agents"},
  };
  for (const auto& [result, text] : refusals) {
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), text);
  }
  EXPECT_TRUE(host_.configured_agents().empty());
  EXPECT_TRUE(host_.installed_agents().empty());
  EXPECT_TRUE(app_->emitted().empty());
}

// Only "YWJjZA==" decodes, giving "abcd". The empty append is valid and not counted as refused.
// Each of the five malformed strings adds one refusal and one warning naming the decoder's reason.
TEST_F(LinkHostTest, AppendsAcceptOnlyCanonicalBase64) {
  append("s", base64_encode(std::string_view("abcd")));
  append("s", "");  // nothing to add, but a valid encoding
  const std::pair<std::string, std::string> bad[] = {
      {"YWJj ZA=", "invalid symbol byte 0x20 at offset 4"},
      {"YWJjZA", "invalid length 6 (not a multiple of 4)"},
      {"YWJjZB==", "invalid last symbol 'B' at offset 5"},
      {"YWJj-_==", "invalid symbol '-' at offset 4"},
      {"YW=jZA==", "invalid padding at offset 2"},
  };
  for (const auto& [text, why] : bad) append("s", text);
  append("other", "%%%%");

  // Only the four bytes of the valid append are kept.
  EXPECT_EQ(audio_size("s"), 4u);
  auto s = session("s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->audio.to_string(), "abcd");
  EXPECT_EQ(s->refused_appends, std::size(bad));
  // A refused append still opens its session, marked damaged, so that the commit can say so.
  auto other = session("other");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->audio.empty());
  EXPECT_EQ(other->refused_appends, 1u);
  std::vector<std::string> expected;
  for (const auto& [text, why] : bad) expected.push_back("transcribe: append s dropped — bad base64: " + why);
  expected.push_back("transcribe: append other dropped — bad base64: invalid symbol '%' at offset 0");
  EXPECT_EQ(warnings(), expected);
}

// The middle warning shows that kMaxAppendChars is 178,956,971 characters. A string one longer is
// dropped unread, while one at the cap reaches the decoder. The "é" string has more bytes than the
// cap but about half as many characters, so it also reaches the decoder and fails on its first
// byte, 0xc3. All three count as refused.
TEST_F(LinkHostTest, TheAudioTextIsCappedInCharactersBeforeDecoding) {
  // One character over the cap: refused without decoding.
  append("s", std::string(kMaxAppendChars + 1, 'A'));
  // At the cap: decoded (and refused by the decoder, as its length is no multiple of four).
  append("s", std::string(kMaxAppendChars, 'A'));
  // More bytes than the cap but fewer characters: the cap counts characters.
  std::string wide;
  wide.reserve(kMaxAppendChars + 1);
  while (wide.size() < kMaxAppendChars + 1) wide += "\xc3\xa9";
  append("s", std::move(wide));
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "transcribe: append s exceeds the cap — dropped",
                            "transcribe: append s dropped — bad base64: invalid length 178956971 (not a multiple of 4)",
                            "transcribe: append s dropped — bad base64: invalid symbol byte 0xc3 at offset 0",
                        }));
  EXPECT_EQ(session("s").value().refused_appends, 3u);
}

// The cap kMaxLiveSessionBytes is 134,217,728 bytes. An append is kept whole or dropped whole:
// 100,000,002 + 34,217,727 overshoots by one and is dropped, while 100,000,002 + 34,217,726 fills
// it exactly. After that even one byte is refused, giving two warnings and two refusals.
TEST_F(LinkHostTest, ASessionHoldsAtMost128MiB) {
  append("s", zeros_base64(100'000'002));
  EXPECT_EQ(audio_size("s"), 100'000'002u);
  append("s", zeros_base64(34'217'727));  // would make 134,217,729
  EXPECT_EQ(audio_size("s"), 100'000'002u);
  append("s", zeros_base64(34'217'726));  // makes exactly 134,217,728
  EXPECT_EQ(audio_size("s"), kMaxLiveSessionBytes);
  append("s", zeros_base64(1));
  EXPECT_EQ(audio_size("s"), kMaxLiveSessionBytes);
  const std::string capped = "transcribe: session s would exceed the byte cap — dropping this append";
  EXPECT_EQ(warnings(), (std::vector<std::string>{capped, capped}));
  EXPECT_EQ(session("s").value().refused_appends, 2u);
}

// At 32 sessions, a new id is refused whether it comes by update or by append, while existing ids
// stay usable. Idle sessions expire at 600 s, and are removed only when a new session is asked
// for. After +300 s and +299 s the others are 599 s idle and still counted. One more second
// expires the 31 untouched ones, leaving s0 (300 s idle) and the newly made s32.
TEST_F(LinkHostTest, At32SessionsANewOneIsRefusedUntilIdleOnesExpire) {
  for (int i = 0; i < 32; ++i) update("s" + std::to_string(i), Json::object());
  clock_.now += 300s;
  append("s0", "AAAA");  // an existing session stays usable
  update("s32", Json::object());
  append("s33", "AAAA");
  EXPECT_EQ(session_count(), 32u);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"transcribe: 32 sessions in flight — dropping s32",
                                                  "transcribe: 32 sessions in flight — dropping s33"}));

  // 600 s after their last activity the other 31 are gone; s0 was touched 300 s later.
  clock_.now += 299s;
  update("s32", Json::object());
  EXPECT_EQ(session_count(), 32u) << "599 s idle is not yet too long";
  clock_.now += 1s;
  update("s32", Json::object());
  EXPECT_EQ(session_count(), 2u);
  EXPECT_TRUE(session("s0"));
  EXPECT_TRUE(session("s32"));
}

// Each update sets every field afresh, and a field that is absent or fails its rule falls back to
// its default: rate 16000, diarize false, no speakers, no language. A rate counts only as an
// integer from 8000 to 48000. Speakers accept any integer, negatives included, but no fraction. A
// language tag must be 1 to 16 bytes with no space or non-ASCII byte, and the warning gives its
// length in bytes ("fré" is 4). A non-string language is dropped without a warning.
TEST_F(LinkHostTest, UpdatesReplaceEverySettingWithItsRule) {
  struct Case {
    const char* name;
    Json session;
    std::uint32_t rate;
    bool diarize;
    std::optional<std::int64_t> speakers;
    std::optional<std::string> language;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"all set", Json::parse(R"({"input_sample_rate":44100,"diarize":true,"num_speakers":3,
                                  "input_audio_transcription":{"language":"en-US"}})"),
       44100, true, 3, "en-US", std::nullopt},
      {"nothing carried resets all", Json::object(), 16000, false, std::nullopt, std::nullopt, std::nullopt},
      {"rate 7999", Json{{"input_sample_rate", 7999}}, 16000, false, {}, {}, {}},
      {"rate 8000", Json{{"input_sample_rate", 8000}}, 8000, false, {}, {}, {}},
      {"rate 48000", Json{{"input_sample_rate", 48000}}, 48000, false, {}, {}, {}},
      {"rate 48001", Json{{"input_sample_rate", 48001}}, 16000, false, {}, {}, {}},
      {"rate negative", Json{{"input_sample_rate", -16000}}, 16000, false, {}, {}, {}},
      {"rate fraction", Json{{"input_sample_rate", 22050.5}}, 16000, false, {}, {}, {}},
      {"rate as text", Json{{"input_sample_rate", "44100"}}, 16000, false, {}, {}, {}},
      {"diarize as text", Json{{"diarize", "true"}}, 16000, false, {}, {}, {}},
      {"negative speakers kept", Json{{"num_speakers", -2}}, 16000, false, -2, {}, {}},
      {"speakers fraction", Json{{"num_speakers", 2.5}}, 16000, false, {}, {}, {}},
      {"tag of 16", Json::parse(R"({"input_audio_transcription":{"language":"abcdefgh_1234567"}})"),
       16000, false, {}, "abcdefgh_1234567", {}},
      {"tag of 17", Json::parse(R"({"input_audio_transcription":{"language":"abcdefgh_12345678"}})"),
       16000, false, {}, {}, "transcribe: ignoring a malformed language tag (17 bytes)"},
      {"tag with a space", Json::parse(R"({"input_audio_transcription":{"language":"en US"}})"),
       16000, false, {}, {}, "transcribe: ignoring a malformed language tag (5 bytes)"},
      {"empty tag", Json::parse(R"({"input_audio_transcription":{"language":""}})"),
       16000, false, {}, {}, "transcribe: ignoring a malformed language tag (0 bytes)"},
      {"non-ASCII tag", Json::parse(R"({"input_audio_transcription":{"language":"fr\u00e9"}})"),
       16000, false, {}, {}, "transcribe: ignoring a malformed language tag (4 bytes)"},
      {"numeric language", Json::parse(R"({"input_audio_transcription":{"language":5}})"),
       16000, false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Clears the log so each case's warnings are checked on their own.
    log_.clear();
    update("s", c.session);
    auto s = session("s");
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->input_sample_rate, c.rate) << c.name;
    EXPECT_EQ(s->diarize, c.diarize) << c.name;
    EXPECT_EQ(s->num_speakers, c.speakers) << c.name;
    EXPECT_EQ(s->language, c.language) << c.name;
    EXPECT_EQ(warnings(), c.warning ? std::vector<std::string>{*c.warning} : std::vector<std::string>{})
        << c.name;
  }
  // The audio survives updates.
  append("s", "AAAA");
  update("s", Json::object());
  EXPECT_EQ(audio_size("s"), 3u);
}

// A commit removes its session in every case. With audio, it creates one job folder in the store.
TEST_F(LinkHostTest, CommitAndClearTakeTheSessionOut) {
  // A commit without audio discards the session silently and writes nothing.
  update("quiet", Json::object());
  message(Json{{"type", "input_audio_buffer.commit"}, {"request_id", "quiet"}});
  EXPECT_FALSE(session("quiet"));
  // Without audio nothing is written, so the store folder is never created.
  EXPECT_FALSE(fs::exists(host_.transcription_store()));
  EXPECT_TRUE(warnings().empty());

  // Unknown ids, missing or non-string ids, other types and non-objects do nothing.
  message(Json{{"type", "input_audio_buffer.commit"}, {"request_id", "nobody"}});
  message(Json{{"type", "input_audio_buffer.clear"}, {"request_id", "nobody"}});
  message(Json{{"type", "input_audio_buffer.append"}, {"audio", "AAAA"}});
  message(Json{{"type", "input_audio_buffer.append"}, {"request_id", 7}, {"audio", "AAAA"}});
  message(Json{{"type", "input_audio_buffer.append"}, {"request_id", "n"}, {"audio", 7}});
  message(Json{{"type", 7}, {"request_id", "n"}, {"audio", "AAAA"}});
  message(Json{{"type", "input_audio_buffer.flush"}, {"request_id", "n"}});
  message(Json::array({"input_audio_buffer.clear"}));
  EXPECT_EQ(session_count(), 0u);

  append("gone", "AAAA");
  message(Json{{"type", "input_audio_buffer.clear"}, {"request_id", "gone"}});
  EXPECT_FALSE(session("gone"));

  // A commit with audio becomes a job of this host's store.
  append("talk", "AAAA");
  message(Json{{"type", "input_audio_buffer.commit"}, {"request_id", "talk"}});
  EXPECT_FALSE(session("talk"));
  EXPECT_TRUE(warnings().empty());
  std::vector<fs::path> jobs;
  for (const auto& entry : fs::directory_iterator(host_.transcription_store())) jobs.push_back(entry.path());
  ASSERT_EQ(jobs.size(), 1u);
  // The expected size is the 44-byte WAV header plus the three audio bytes.
  EXPECT_EQ(fs::file_size(jobs[0] / "audio.wav"), 44u + 3u);
  EXPECT_TRUE(fs::exists(jobs[0] / "job.json"));
  EXPECT_TRUE(app_->emitted().empty()) << "nothing reaches the page from live transcription";
}

// TMPDIR points at an empty folder, and the host's data folder lies beneath it. The final
// emptiness check therefore fails if the capture or ws_host_new writes anything there.
TEST(LinkHostScreenshot, CapturesThePngInMemoryWithoutATemporaryFile) {
  test::PrivateXvfb xvfb(200, 100, 24);
  ASSERT_TRUE(xvfb.ok());
  dorv::testing::TempDir tmp;
  dorv::testing::ScopedEnv display("DISPLAY", xvfb.display());
  dorv::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  auto host = ws_host_new(FakeApp::create(), tmp.path() / "data");

  auto png = host->take_screenshot();
  ASSERT_TRUE(png) << png.error();
  ASSERT_GT(png->size(), 8u);
  // The first eight bytes must be the standard PNG signature.
  EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1a\n");
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // With DISPLAY unset, the same host fails at connecting to X and reports that step in its error.
  dorv::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  auto failed = host->take_screenshot();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("X11 connect: ")) << failed.error();
}

}  // namespace
}  // namespace dorv::app
