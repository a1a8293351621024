// Live sessions from the service stand-in over the real link: what a commit leaves in the
// store, the ids it draws, and the error frames of damaged sessions and failed commits.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "dorv/common/base64.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/stt/job.hpp"
#include "stt_link_helpers.hpp"

namespace dorv::stt {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A session update frame for request `id`, carrying the settings the next commit uses.
Json update(const std::string& id, Json session) {
  return Json{{"type", "transcription_session.update"}, {"request_id", id}, {"session", std::move(session)}};
}
// An append frame: raw bytes, base64-encoded as the link expects; they need not be real audio.
Json append(const std::string& id, std::string_view bytes) {
  return Json{{"type", "input_audio_buffer.append"}, {"request_id", id}, {"audio", base64_encode(bytes)}};
}
// Asks that request `id`'s buffered audio become a job.
Json commit(const std::string& id) { return Json{{"type", "input_audio_buffer.commit"}, {"request_id", id}}; }

// Only an exact match of a whole log line counts.
bool logged(const dorv::testing::LogCapture& log, const std::string& text) {
  auto texts = log.texts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Each test gets a fresh data folder and host with the link already connected; TearDown drops the
// link so the next test starts without one.
class LiveLink : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<SttHost>(store());
    ASSERT_TRUE(connect_link(service_, host_, data_.path()));
  }
  void TearDown() override { edge::ws::ws_disconnect(); }

  fs::path store() const { return data_.path() / "transcribe"; }

  // The job committed for `request_id` (waits for it).
  std::optional<Job> job_of(const std::string& request_id) {
    // Folder names are random, so the job is found by reading each record and matching
    // ws_request_id; if the wait times out, found stays empty and the caller's ASSERT fails.
    std::optional<Job> found;
    eventually([&] {
      for (const auto& name : job_folders(store())) {
        auto job = read_job(store(), name);
        if (job && job->ws_request_id == request_id) {
          found = *job;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  dorv::testing::TempDir data_;
  StandInService service_;
  std::shared_ptr<SttHost> host_;
};

TEST_F(LiveLink, ACommitWritesTheWavAndAPendingRecord) {
  // The six bytes are split 4 and 2 across two appends, so the file must hold them joined in
  // order.
  const std::string pcm = "\x01\x02\x03\x04\xff\xfe";
  service_.send({update("a", Json::parse(R"({"input_sample_rate":44100,"diarize":true,"num_speakers":3,
                                            "input_audio_transcription":{"language":"en-US"}})")),
                 append("a", pcm.substr(0, 4)), append("a", pcm.substr(4)), commit("a"),
                 // Not an integer: the default rate. A count past i32 is no count at all.
                 update("b", Json::parse(R"({"input_sample_rate":16000.0,"num_speakers":4294967298,"diarize":true})")),
                 update("b", Json::parse(R"({"input_sample_rate":8000})")),  // resets diarize
                 append("b", "\x10\x00"), commit("b"),
                 update("c", Json::parse(R"({"input_sample_rate":16000.0})")), append("c", "xy"), commit("c")});
  // Taken after sending, so a commit may be stamped slightly before or after it; the checks allow
  // one second ahead and a minute behind.
  const std::uint64_t before = stt_now_ms();

  auto a = job_of("a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::regex_match(a->id, std::regex("ws_[0-9a-f]{32}"))) << a->id;
  // The explicit lengths are needed because the literals contain zero bytes, which would end a C
  // string early.
  std::string header("RIFF\x2a\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00", 24);
  header += std::string("\x44\xac\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00" "data\x06\x00\x00\x00", 20);
  EXPECT_EQ(read_file(store() / a->id / "audio.wav"), header + pcm);
  EXPECT_EQ(a->status, JobStatus::Pending);
  EXPECT_EQ(a->params, (JobParams{"en-US", true, 3}));
  EXPECT_EQ(a->audio_file, "audio.wav");
  // A freshly committed record has not been updated yet.
  EXPECT_EQ(a->created_at, a->updated_at);
  EXPECT_LE(a->created_at, before + 1000);
  EXPECT_GE(a->created_at + 60'000, before);
  EXPECT_TRUE(a->chunks.empty() && a->diarization.empty() && !a->error && !a->transcript_text);
  EXPECT_FALSE(fs::exists(store() / a->id / "job.json.tmp"));
  auto text = read_file(store() / a->id / "job.json");
  EXPECT_TRUE(text.starts_with("{\n  \"id\": \"" + a->id + "\",\n  \"status\": \"pending\",\n")) << text;

  auto b = job_of("b");
  ASSERT_TRUE(b);
  // The second update replaces the whole session, so diarize from the first one does not carry
  // over; the oversized num_speakers was never kept.
  EXPECT_EQ(b->params, (JobParams{std::nullopt, false, std::nullopt}));
  // b's header at offset 24 reflects the second update's rate; c's reflects the default used for a
  // non-integer rate.
  EXPECT_EQ(read_file(store() / b->id / "audio.wav").substr(24, 8), std::string("\x40\x1f\x00\x00\x80\x3e\x00\x00", 8));
  auto c = job_of("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(read_file(store() / c->id / "audio.wav").substr(24, 8), std::string("\x80\x3e\x00\x00\x00\x7d\x00\x00", 8));
  // A good commit sends no frame on this link.
  EXPECT_TRUE(service_.received().empty()) << "a good commit is answered by the job, not here";
}

TEST_F(LiveLink, EmptyAndRepeatedCommitsCreateNothing) {
  // quiet commits with no audio, once commits twice, never-seen and the frame without request_id
  // commit nothing; marker comes last, and the test relies on frames being handled in order, so
  // once marker's job exists all earlier frames are done.
  service_.send({update("quiet", Json::object()), commit("quiet"), append("once", "ab"), commit("once"), commit("once"),
                 commit("never-seen"), Json{{"type", "input_audio_buffer.commit"}}, append("marker", "zz"),
                 commit("marker")});
  ASSERT_TRUE(job_of("marker"));
  // One folder for once and one for marker, and nothing else.
  EXPECT_EQ(job_folders(store()).size(), 2u) << "only once and marker";
  EXPECT_TRUE(job_of("once"));
  EXPECT_TRUE(service_.received().empty());
}

// Folder names come from the random source only: no request id reaches a path.
TEST_F(LiveLink, AThousandCommitsGetDistinctRandomFolders) {
  // Ids that would escape or break a path: traversal, slashes, an absolute path, 300,000
  // characters, control characters and "."; plain ids fill the list to 1000.
  std::vector<std::string> ids = {"../x", "a/b", "/etc/passwd", std::string(300'000, 'r'), "tab\there\x01\x1f", "."};
  for (int i = 0; ids.size() < 1000; ++i) ids.push_back("s" + std::to_string(i));
  std::vector<Json> frames;
  for (const auto& id : ids) {
    frames.push_back(append(id, "pcm!"));
    frames.push_back(commit(id));
  }
  service_.send(frames);
  // A thousand WAV and record writes get a longer wait than the default.
  ASSERT_TRUE(eventually([&] { return job_folders(store()).size() >= ids.size(); }, 60s));
  auto names = job_folders(store());
  ASSERT_EQ(names.size(), ids.size());
  std::set<std::string> requests;
  for (const auto& name : names) {
    ASSERT_TRUE(std::regex_match(name, std::regex("ws_[0-9a-f]{32}"))) << name;
    auto job = read_job(store(), name);
    ASSERT_TRUE(job) << job.error();
    requests.insert(job->ws_request_id.value());
  }
  // With equal counts and distinct ids, equal sets mean each request got exactly one folder.
  EXPECT_EQ(requests, std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(fs::directory_iterator(data_.path()) == fs::directory_iterator(), false);
  // Nothing escaped into the data folder beside transcribe, so no request id reached a path.
  for (const auto& entry : fs::directory_iterator(data_.path())) EXPECT_EQ(entry.path().filename(), "transcribe");
}

TEST_F(LiveLink, DamagedSessionsAndFailedCommitsAnswerWithOneErrorFrame) {
  // Captures the session's log lines so the failure messages can be checked.
  dorv::testing::LogCapture log({"dorv_edge_stt::session"});
  // d has one refused append between two good ones; e is refused before any good audio. Each must
  // get exactly one error frame, and no job.
  service_.send({append("d", "good"),
                 Json{{"type", "input_audio_buffer.append"}, {"request_id", "d"}, {"audio", "%%%%"}},
                 append("d", "more"), commit("d"),
                 // Refused before any good audio: still answered.
                 Json{{"type", "input_audio_buffer.append"}, {"request_id", "e"}, {"audio", "abc"}}, commit("e")});
  ASSERT_TRUE(eventually([&] { return service_.received().size() >= 2; }));
  EXPECT_EQ(service_.received_texts(),
            (std::vector<std::string>{
                R"({"action":"transcription_result","request_id":"d","error":"live session d lost audio: 1 append(s) refused"})",
                R"({"action":"transcription_result","request_id":"e","error":"live session e lost audio: 1 append(s) refused"})"}));
  // A session that lost audio writes no folder at all.
  EXPECT_TRUE(job_folders(store()).empty());
  EXPECT_TRUE(logged(log, "transcribe: commit d failed: live session d lost audio: 1 append(s) refused"));

  // The store path is a regular file: the commit fails, and says so.
  std::ofstream(store()) << "not a folder";
  // The store path is now a regular file, so creating a job folder under it fails.
  service_.send({append("f", "pcm!"), commit("f")});
  ASSERT_TRUE(eventually([&] { return service_.received().size() >= 3; }));
  // Only the start is fixed: the random id follows "ws_" in the path.
  const std::string error = "create " + (store() / "ws_").string();
  auto frame = service_.received().back();
  EXPECT_EQ(frame["request_id"], "f");
  EXPECT_TRUE(frame["error"].get<std::string>().starts_with(error)) << frame;
  EXPECT_TRUE(frame["error"].get<std::string>().ends_with(": Not a directory")) << frame;
  EXPECT_TRUE(logged(log, "transcribe: commit f failed: " + frame["error"].get<std::string>()));
}

}  // namespace
}  // namespace dorv::stt
