// The diarizers a transcription engine holds, as the pipeline sees them: an optional Nemotron
// backend (signal -> per-frame speaker activity, or an error text) and an optional pyannote
// backend (signal and wanted speaker count -> raw turns).
//
// Guarantees: a `DiarizerBundle` always holds at least one backend. The only way to make one is
// `DiarizerBundle::of`, which gives none when both backends are missing, so "diarization
// requested but no diarizer" is the absence of a bundle and never an empty one. Copies share
// the backends; a backend lives as long as its last holder.
//
// Threads: the pipeline calls a backend from the one thread that runs the job; the runtime runs
// one job at a time, so a backend needs no lock beyond what its own library asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/stt/diarize/nemotron.hpp"

namespace dorv::stt {

// One raw turn from a diarizer: seconds on the signal's timeline and a 0-based speaker index.
struct SpeakerTurn {
  float start = 0.0f;
  float end = 0.0f;
  std::uint32_t speaker = 0;

  bool operator==(const SpeakerTurn&) const = default;
};

// Frame-wise activity of speaker columns (one row per 10 ms), or an error text.
class NemotronBackend {
 public:
  virtual ~NemotronBackend() = default;
  virtual Result<SpeakerActivity> diarize(std::span<const float> samples) = 0;
};

// Raw turns sorted by start; never fails (no result is no turns).
class PyannoteBackend {
 public:
  virtual ~PyannoteBackend() = default;
  virtual std::vector<SpeakerTurn> diarize(std::span<const float> samples, std::optional<std::int32_t> wanted) = 0;
};

class DiarizerBundle {
 public:
  // None when both are null.
  static std::optional<DiarizerBundle> of(std::shared_ptr<NemotronBackend> nemotron,
                                          std::shared_ptr<PyannoteBackend> pyannote);

  NemotronBackend* nemotron() const { return nemotron_.get(); }
  PyannoteBackend* pyannote() const { return pyannote_.get(); }

 private:
  DiarizerBundle(std::shared_ptr<NemotronBackend> nemotron, std::shared_ptr<PyannoteBackend> pyannote)
      : nemotron_(std::move(nemotron)), pyannote_(std::move(pyannote)) {}
  std::shared_ptr<NemotronBackend> nemotron_;
  std::shared_ptr<PyannoteBackend> pyannote_;
};

enum class DiarizerChoice { Nemotron, Pyannote };

// "nemotron" or "pyannote".
std::string_view diarizer_name(DiarizerChoice choice);

// Pyannote when more than 8 speakers are wanted and the bundle has it; otherwise Nemotron when
// the bundle has it; otherwise pyannote.
DiarizerChoice choose_diarizer(const DiarizerBundle& bundle, std::optional<std::int32_t> wanted);

// The program's Nemotron backend: `nemotron_diarize` on a loaded diarizer.
std::shared_ptr<NemotronBackend> nemotron_backend(std::shared_ptr<NemotronDiarizer> diarizer);

}  // namespace dorv::stt
