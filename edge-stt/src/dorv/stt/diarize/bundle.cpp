/*
 * Builds diarizer bundles and picks which backend a job uses, and wraps a loaded Nemotron diarizer
 * behind the `NemotronBackend` interface so the pipeline holds both kinds of backend the same way.
 */
#include "dorv/stt/diarize/bundle.hpp"

#include <utility>

namespace dorv::stt {
namespace {

// Above this many wanted speakers, pyannote is preferred when the bundle has it.
constexpr std::int32_t kNemotronMostSpeakers = 8;

// Holds a share of the loaded diarizer, so the diarizer lives as long as any bundle copy that
// points here.
class LoadedNemotron final : public NemotronBackend {
 public:
  explicit LoadedNemotron(std::shared_ptr<NemotronDiarizer> diarizer) : diarizer_(std::move(diarizer)) {}
  Result<SpeakerActivity> diarize(std::span<const float> samples) override {
    return nemotron_diarize(*diarizer_, samples);
  }

 private:
  std::shared_ptr<NemotronDiarizer> diarizer_;
};

}  // namespace

std::optional<DiarizerBundle> DiarizerBundle::of(std::shared_ptr<NemotronBackend> nemotron,
                                                 std::shared_ptr<PyannoteBackend> pyannote) {
  if (!nemotron && !pyannote) return std::nullopt;
  return DiarizerBundle(std::move(nemotron), std::move(pyannote));
}

std::string_view diarizer_name(DiarizerChoice choice) {
  return choice == DiarizerChoice::Nemotron ? "nemotron" : "pyannote";
}

DiarizerChoice choose_diarizer(const DiarizerBundle& bundle, std::optional<std::int32_t> wanted) {
  // A wanted count of 8 or less, or none, never forces pyannote; wanted 9 with pyannote present
  // gives Pyannote.
  if (wanted && *wanted > kNemotronMostSpeakers && bundle.pyannote()) return DiarizerChoice::Pyannote;
  if (bundle.nemotron()) return DiarizerChoice::Nemotron;
  return DiarizerChoice::Pyannote;
}

std::shared_ptr<NemotronBackend> nemotron_backend(std::shared_ptr<NemotronDiarizer> diarizer) {
  return std::make_shared<LoadedNemotron>(std::move(diarizer));
}

}  // namespace dorv::stt
