// Pieces shared by the pipeline tests: a job store with WAV jobs, scripted recognizers and
// diarizer backends, and the events a run sent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/stt/pipeline.hpp"
#include "dorv/stt/vad.hpp"

namespace dorv::stt::testing {

// The real Silero detector from .deps/.
std::shared_ptr<SileroVad> test_silero_vad();

// What a chunk of a scripted recognizer yields: "Chunk {word}." with timed tokens.
RecognitionOutput scripted_sentence(const std::string& word);

// A recognizer of `kind` without a native one, for `PipelineOptions::recognize`.
Recognizer scripted_recognizer(EngineKind kind, std::string language);

// A recognize function that answers chunk n (counted from 1 over the calls) with
// "Chunk n." and counts its calls.
struct ScriptedRecognition {
  int calls = 0;
  std::function<Result<RecognitionOutput>(int call)> answer = [](int call) -> Result<RecognitionOutput> {
    return scripted_sentence(std::to_string(call));
  };
  std::function<Result<RecognitionOutput>(const Recognizer&, std::span<const float>)> function();
};

// "Started", "ChunkDone", "Completed" or "Failed".
std::string event_name(const JobEvent& event);
std::vector<std::string> event_names(const std::vector<JobEvent>& events);

// Every event sent on `channel` once its sender is dropped here.
std::vector<JobEvent> drain_events(JobEventChannel& channel);

// A pending job in `store` whose audio.wav holds `samples` (16 kHz).
Job add_wav_job(const std::filesystem::path& store, const std::string& id, const std::vector<float>& samples,
                JobParams params = {});

// `seconds` of silence.
std::vector<float> silence(float seconds);

class FakeNemotron final : public NemotronBackend {
 public:
  explicit FakeNemotron(Result<SpeakerActivity> answer) : answer_(std::move(answer)) {}
  Result<SpeakerActivity> diarize(std::span<const float>) override {
    ++calls;
    return answer_;
  }
  int calls = 0;

 private:
  Result<SpeakerActivity> answer_;
};

class FakePyannote final : public PyannoteBackend {
 public:
  explicit FakePyannote(std::vector<SpeakerTurn> turns) : turns_(std::move(turns)) {}
  std::vector<SpeakerTurn> diarize(std::span<const float> samples, std::optional<std::int32_t> wanted) override {
    ++calls;
    last_wanted = wanted;
    last_samples = samples.size();
    return turns_;
  }
  int calls = 0;
  std::optional<std::int32_t> last_wanted;
  std::size_t last_samples = 0;

 private:
  std::vector<SpeakerTurn> turns_;
};

}  // namespace dorv::stt::testing
