// A live session from the service stand-in, run through the pipeline: the stand-in receives one
// progress frame per recognized chunk, then the result with speakers.
#include <gtest/gtest.h>

#include "dorv/common/base64.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/stt/pipeline.hpp"
#include "pipeline_helpers.hpp"
#include "stt_link_helpers.hpp"

namespace dorv::stt {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(PipelineOverTheLink, ALiveSessionGetsProgressThenItsDiarizedResult) {
  dorv::testing::TempDir data("dorv-pipeline-link");
  const fs::path store = data.path() / "transcribe";
  StandInService service;
  auto host = std::make_shared<SttHost>(store);
  ASSERT_TRUE(connect_link(service, host, data.path()));

  // 40 s of 16-bit PCM at 16 kHz in 256 KiB appends, then the commit.
  const std::string pcm(40 * 16000 * 2, '\0');
  std::vector<Json> frames = {Json{{"type", "transcription_session.update"},
                                   {"request_id", "live-1"},
                                   {"session", Json{{"input_sample_rate", 16000}, {"diarize", true}, {"num_speakers", 2}}}}};
  for (std::size_t at = 0; at < pcm.size(); at += 256 * 1024)
    frames.push_back(Json{{"type", "input_audio_buffer.append"},
                          {"request_id", "live-1"},
                          {"audio", base64_encode(std::string_view(pcm).substr(at, 256 * 1024))}});
  frames.push_back(Json{{"type", "input_audio_buffer.commit"}, {"request_id", "live-1"}});
  service.send(frames);

  std::optional<Job> job;
  ASSERT_TRUE(eventually([&] {
    for (const auto& name : job_folders(store))
      if (auto found = read_job(store, name); found && found->ws_request_id == "live-1") job = *found;
    return job.has_value();
  }));
  EXPECT_TRUE(job->params.diarize);

  // Chunk 1 (0-30 s) is one speaker's, chunk 2 the other's.
  SpeakerActivity activity{8, std::vector<float>(8 * 4000, 0.0f)};
  for (std::size_t f = 0; f < 4000; ++f) activity.values[f * 8 + (f < 3000 ? 0 : 5)] = 0.9f;
  auto bundle = DiarizerBundle::of(std::make_shared<FakeNemotron>(activity), nullptr);
  auto vad = test_silero_vad();
  ScriptedRecognition scripted;
  // The consumer reads the record when it takes an event; chunk 2 waits until chunk 1's frame
  // has left, as it would behind a recognizer slower than the consumer.
  scripted.answer = [&](int call) -> Result<RecognitionOutput> {
    if (call == 2) EXPECT_TRUE(eventually([&] { return service.received().size() == 1; }));
    return scripted_sentence(std::to_string(call));
  };
  PipelineOptions options;
  options.recognize = scripted.function();
  const Recognizer recognizer = scripted_recognizer(EngineKind::Canary, "fr");
  auto consumer = start_consumer(data.path(), host);
  run_transcription_job(*job, store, PipelineEngines{recognizer, *vad, &*bundle}, consumer.sender, options);
  consumer.sender = JobEventSender{};
  consumer.ended.wait();

  ASSERT_TRUE(eventually([&] { return service.received().size() >= 3; }));
  EXPECT_EQ(service.received_texts(),
            (std::vector<std::string>{
                R"({"action":"transcription_result","request_id":"live-1","done":false,"transcript":"Chunk 1.","progress":{"chunk":1,"total":2,"seconds":30.0}})",
                R"({"action":"transcription_result","request_id":"live-1","done":false,"transcript":"Chunk 1. Chunk 2.","progress":{"chunk":2,"total":2,"seconds":40.0}})",
                R"({"action":"transcription_result","request_id":"live-1","done":true,"transcript":"Chunk 1. Chunk 2.","result":{"text":"Chunk 1. Chunk 2.","language":"fr","duration":40.0,"segments":[{"id":0,"start":0.08,"end":1.46,"text":"Chunk 1.","speaker":"SPEAKER_00"},{"id":1,"start":30.08,"end":31.46,"text":"Chunk 2.","speaker":"SPEAKER_05"}],"speakers":["SPEAKER_00","SPEAKER_05"]}})",
            }));
  // The page hears each chunk, then the transcript and the distinct speakers.
  EXPECT_EQ(Json(host->progress()).dump(),
            Json::array({{{"job", job->id}, {"file", "audio.wav"}, {"chunk", 1}, {"total", 2}},
                         {{"job", job->id}, {"file", "audio.wav"}, {"chunk", 2}, {"total", 2}},
                         {{"job", job->id},
                          {"file", "audio.wav"},
                          {"done", true},
                          {"transcript", "Chunk 1. Chunk 2."},
                          {"speakers", {"SPEAKER_00", "SPEAKER_05"}}}})
                .dump());
  edge::ws::ws_disconnect();
}

}  // namespace
}  // namespace dorv::stt
