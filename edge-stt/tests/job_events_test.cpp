// The job event consumer: scripted events in, and what it makes of them: host calls, the
// "transcribe" records in the edge log, and the result frames the stand-in receives over the
// real link.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/stt/job_events.hpp"
#include "stt_link_helpers.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::stt {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace job_event;

Segment seg(std::uint64_t id, float start, float end, std::string text, std::optional<std::string> speaker = {}) {
  return Segment{id, start, end, std::move(text), std::move(speaker), {}};
}

class JobEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<SttHost>(store());
    consumer_ = start_consumer(data_.path(), host_);
  }
  void TearDown() override { edge::ws::ws_disconnect(); }

  fs::path store() const { return data_.path() / "transcribe"; }
  void connect() { ASSERT_TRUE(connect_link(service_, host_, data_.path())); }
  void send(std::string id, decltype(JobEvent::event) event) { consumer_.sender.send(JobEvent{std::move(id), std::move(event)}); }
  std::vector<Json> records() { return edge::read_edge_logs(data_.path(), std::string("transcribe"), 100000); }
  // Waits until the host has heard `count` calls.
  bool calls(std::size_t count) {
    return eventually([&] { return host_->calls().size() >= count; });
  }
  Job link_job(std::string id, std::optional<std::string> request) {
    Job job;
    job.id = std::move(id);
    job.status = JobStatus::Running;
    job.audio_file = "audio.wav";
    job.ws_request_id = std::move(request);
    for (std::uint64_t i = 0; i < 3; ++i) job.chunks.push_back(Chunk{i, 10.0f * i, 10.0f * (i + 1), false, {}});
    return job;
  }

  dorv::testing::TempDir data_;
  StandInService service_;
  std::shared_ptr<SttHost> host_;
  RunningConsumer consumer_;
};

TEST_F(JobEvents, ALinkJobStreamsProgressThenItsResult) {
  connect();
  Job job = link_job("ws_a", "req-1");
  ASSERT_TRUE(write_job(store(), job));
  send("ws_a", Started{});
  // Each finished chunk is in the record before its event, as the pipeline does it.
  const std::vector<std::vector<Segment>> found = {{seg(0, 0.5f, 4.0f, "Hello"), seg(1, 5.0f, 9.0f, "world")},
                                                   {},
                                                   {seg(0, 21.0f, 29.5f, "again")}};
  const float ends[] = {10.0f, 20.0f, std::numeric_limits<float>::quiet_NaN()};
  for (std::uint64_t i = 0; i < 3; ++i) {
    job.chunks[i].done = true;
    job.chunks[i].segments = found[i];
    ASSERT_TRUE(write_job(store(), job));
    send("ws_a", ChunkDone{i, 10.0f * i, ends[i]});
    ASSERT_TRUE(eventually([&] { return service_.received().size() == i + 1; }));
  }
  Transcript t{"Hello world again",
               {seg(0, 0.5f, 4.0f, "Hello world", "SPEAKER_00"), seg(1, 21.0f, 29.5f, "again")},
               "en",
               std::vector<std::string>{"SPEAKER_00"},
               30.4f};
  send("ws_a", Completed{t});
  ASSERT_TRUE(eventually([&] { return service_.received().size() == 4; }));
  EXPECT_EQ(service_.received_texts(),
            (std::vector<std::string>{
                R"({"action":"transcription_result","request_id":"req-1","done":false,"transcript":"Hello world","progress":{"chunk":1,"total":3,"seconds":10.0}})",
                R"({"action":"transcription_result","request_id":"req-1","done":false,"transcript":"Hello world","progress":{"chunk":2,"total":3,"seconds":20.0}})",
                R"({"action":"transcription_result","request_id":"req-1","done":false,"transcript":"Hello world again","progress":{"chunk":3,"total":3,"seconds":null}})",
                R"({"action":"transcription_result","request_id":"req-1","done":true,"transcript":"Hello world again","result":{"text":"Hello world again","language":"en","duration":30.4,"segments":[{"id":0,"start":0.5,"end":4.0,"text":"Hello world","speaker":"SPEAKER_00"},{"id":1,"start":21.0,"end":29.5,"text":"again"}],"speakers":["SPEAKER_00"]}})",
            }));

  // Without speakers, language or a finite duration.
  ASSERT_TRUE(write_job(store(), link_job("ws_b", "req-2")));
  send("ws_b", Completed{Transcript{"", {}, std::nullopt, std::nullopt, std::numeric_limits<float>::infinity()}});
  ASSERT_TRUE(eventually([&] { return service_.received().size() == 5; }));
  EXPECT_EQ(service_.received_texts().back(),
            R"({"action":"transcription_result","request_id":"req-2","done":true,"transcript":"","result":{"text":"","language":null,"duration":null,"segments":[]}})");

  ASSERT_TRUE(calls(3));
  auto calls = host_->calls();
  EXPECT_EQ(calls[0], "start");
  EXPECT_EQ(calls[1]["status"], "ok");
  EXPECT_EQ(calls[1]["file"], "audio.wav");
  EXPECT_EQ(calls[1]["segments"], 2);
  EXPECT_EQ(calls[1]["audioSecs"].dump(), "30.4");
  EXPECT_TRUE(calls[1]["durationMs"].is_number_unsigned());
  EXPECT_EQ(calls[2].dump(),
            R"({"mode":"whisper-tiny","file":"audio.wav","status":"ok","segments":0,"audioSecs":null,"durationMs":0})");
}

TEST_F(JobEvents, FailuresRecordsAndJobsWithoutALinkRequest) {
  connect();
  ASSERT_TRUE(write_job(store(), link_job("ws_f", "req-f")));
  ASSERT_TRUE(write_job(store(), link_job("local", std::nullopt)));
  // The record is in the log when the host hears of it.
  std::vector<std::size_t> seen_in_log;
  host_->on_log = [&](const Json&) { seen_in_log.push_back(records().size()); };

  send("ws_f", Started{});
  send("ws_f", Failed{"decode audio: bad header"});
  send("local", Started{});
  send("local", ChunkDone{0, 0.0f, 10.0f});
  send("local", Completed{Transcript{"hi", {seg(0, 0, 1, "hi")}, "en", std::nullopt, 1.0f}});
  // Unreadable records: the job id stands in for the file, and nothing is sent.
  fs::create_directories(store() / "torn");
  std::ofstream(store() / "torn" / "job.json") << "{";
  send("torn", ChunkDone{0, 0.0f, 1.0f});
  send("torn", Failed{"read failed"});
  send("missing", Completed{Transcript{"x", {}, std::nullopt, std::nullopt, std::nullopt}});
  ASSERT_TRUE(calls(6));
  // The stand-in reports what it read on its own time: the frame may still be on its way.
  ASSERT_TRUE(eventually([&] { return !service_.received_texts().empty(); }));

  // The host hears of the failure before its frame has crossed the link.
  ASSERT_TRUE(eventually([&] { return !service_.received().empty(); }));
  EXPECT_EQ(service_.received_texts(),
            (std::vector<std::string>{R"({"action":"transcription_result","request_id":"req-f","error":"decode audio: bad header"})"}));
  auto log = records();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["kind"], "transcribe");
  EXPECT_EQ(log[0]["entry"].dump(),
            R"({"mode":"whisper-tiny","file":"audio.wav","status":"error","error":"decode audio: bad header"})");
  EXPECT_EQ(log[1]["entry"]["status"], "ok");
  EXPECT_EQ(log[2]["entry"].dump(), R"({"mode":"whisper-tiny","file":"torn","status":"error","error":"read failed"})");
  EXPECT_EQ(log[3]["entry"]["file"], "missing");
  EXPECT_EQ(log[3]["entry"]["durationMs"], 0);
  EXPECT_EQ(seen_in_log, (std::vector<std::size_t>{1, 2, 3, 4}));
  auto calls = host_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), Json("start")), 2);
}

TEST_F(JobEvents, WithoutALinkFramesAreDroppedForGood) {
  ASSERT_TRUE(write_job(store(), link_job("ws_x", "req-x")));
  send("ws_x", Started{});
  send("ws_x", ChunkDone{0, 0.0f, 10.0f});
  send("ws_x", Failed{"gone"});
  ASSERT_TRUE(calls(2));
  // A link opened afterwards gets nothing of it; the next job's frame is the first.
  connect();
  ASSERT_TRUE(write_job(store(), link_job("ws_y", "req-y")));
  send("ws_y", Failed{"second"});
  ASSERT_TRUE(eventually([&] { return !service_.received().empty(); }));
  EXPECT_EQ(service_.received_texts(),
            (std::vector<std::string>{R"({"action":"transcription_result","request_id":"req-y","error":"second"})"}));
}

TEST_F(JobEvents, TheConsumerEndsWhenEverySenderIsGoneAndTheChannelIsDrained) {
  ASSERT_TRUE(write_job(store(), link_job("j", std::nullopt)));
  JobEventSender second = consumer_.sender;  // a pipeline's copy
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([sender = consumer_.sender, t] {
      for (int i = 0; i < 50; ++i) sender.send(JobEvent{"j", Failed{std::to_string(t)}});
    });
  }
  for (auto& thread : threads) thread.join();
  consumer_.sender = JobEventSender();
  // With a copy still alive, the consumer takes the copy's event and, with nothing left, waits
  // for more instead of ending. (Once it has handled that event, it either stands waiting or
  // has ended: nothing else can come of it.)
  second.send(JobEvent{"j", Failed{"still here"}});
  ASSERT_TRUE(eventually([&] { return records().size() == 201; }));
  ASSERT_TRUE(eventually([&] {
    return second.receiver_waiting() || consumer_.ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(consumer_.ended.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "a sender is still alive";
  second.send(JobEvent{"j", Failed{"last"}});
  second = JobEventSender();
  ASSERT_EQ(consumer_.ended.wait_for(::dorv::testing::kEventuallyLimit), std::future_status::ready);
  auto log = records();
  ASSERT_EQ(log.size(), 202u) << "every event was handled before the end";
  EXPECT_EQ(log.back()["entry"]["error"], "last");
  // Sending after the end is dropped, without blocking or failing.
  second.send(JobEvent{"j", Started{}});
}

}  // namespace
}  // namespace dorv::stt
