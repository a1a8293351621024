#include "pipeline_helpers.hpp"

#include <gtest/gtest.h>

#include "speech_helpers.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::stt::testing {

std::shared_ptr<SileroVad> test_silero_vad() {
  auto vad = create_silero_vad(::dorv::build_tree::source_dir() + "/.deps/silero-vad/silero_vad_v5.onnx");
  EXPECT_TRUE(vad) << (vad ? "" : vad.error());
  return vad ? *vad : nullptr;
}

RecognitionOutput scripted_sentence(const std::string& word) {
  RecognitionOutput out;
  out.text = "Chunk " + word + ".";
  out.tokens = {" Chunk", " " + word, "."};
  out.timestamps = {0.08f, 0.56f, 0.96f};
  return out;
}

Recognizer scripted_recognizer(EngineKind kind, std::string language) {
  Recognizer recognizer;
  recognizer.language = std::move(language);
  recognizer.kind = kind;
  return recognizer;
}

std::function<Result<RecognitionOutput>(const Recognizer&, std::span<const float>)> ScriptedRecognition::function() {
  return [this](const Recognizer&, std::span<const float>) { return answer(++calls); };
}

std::string event_name(const JobEvent& event) {
  static const char* const names[] = {"Started", "ChunkDone", "Completed", "Failed"};
  return names[event.event.index()];
}

std::vector<std::string> event_names(const std::vector<JobEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(event_name(event));
  return out;
}

std::vector<JobEvent> drain_events(JobEventChannel& channel) {
  channel.sender = JobEventSender{};
  std::vector<JobEvent> out;
  while (auto event = rt::block_on(channel.receiver.receive())) out.push_back(std::move(*event));
  return out;
}

Job add_wav_job(const std::filesystem::path& store, const std::string& id, const std::vector<float>& samples,
                JobParams params) {
  std::filesystem::create_directories(store / id);
  write_wav16k(store / id / "audio.wav", samples);
  Job job;
  job.id = id;
  job.params = std::move(params);
  job.audio_file = "audio.wav";
  job.created_at = job.updated_at = stt_now_ms();
  EXPECT_TRUE(write_job(store, job));
  return job;
}

std::vector<float> silence(float seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * 16000.0f), 0.0f); }

}  // namespace dorv::stt::testing
