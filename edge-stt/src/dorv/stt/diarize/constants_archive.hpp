// The Nemotron pack's "constants.npz": a zip archive of NumPy .npy arrays, read into named
// arrays and validated into `NemotronConstants`.
//
// Only the part of the .npy format that the pack needs is read: little-endian "<i8", "<f8"
// and "<f4" arrays in C order, versions 1 to 3. Only stored (uncompressed) entries are read,
// as NumPy's plain archive writer makes them; each entry's CRC-32 is checked at its end.
// Every failure is one text; nothing is fatal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dorv/common/result.hpp"

namespace dorv::stt {

// One array, flat, its values in file order; the shape only decides how many are read.
struct NpyArray {
  using I64 = std::vector<std::int64_t>;
  using F64 = std::vector<double>;
  using F32 = std::vector<float>;
  std::variant<I64, F64, F32> values;

  std::size_t size() const;
};

using NpyArchive = std::map<std::string, NpyArray, std::less<>>;

struct NemotronConstants {
  std::vector<float> silence_embeds;
  std::size_t hidden_size = 0;
  std::size_t num_speakers = 0;
  std::size_t subsampling_factor = 0;
  std::size_t chunk_length = 0;
  std::size_t chunk_right_context = 0;
  std::size_t fifo_length = 0;
  std::size_t speaker_cache_update_period = 0;
  std::size_t speaker_cache_length = 0;
  std::size_t speaker_cache_silence_frames_per_speaker = 0;
  double prediction_score_threshold = 0;
  double latest_frames_score_boost = 0;
  double strong_boost_rate = 0;
  double weak_boost_rate = 0;
  double min_positive_scores_rate = 0;
};

inline constexpr std::string_view kConstantsFileName = "constants.npz";

// Parses one entry's bytes. Errors: "not an npy array", "unsupported npy version {}",
// "truncated npy header", "fortran-order arrays are not supported", "npy header has no
// descr", "npy header has no shape", "malformed npy shape", "bad npy dimension `{}`", "npy
// shape overflows", "unsupported dtype {}", "npy data shorter than its shape".
Result<NpyArray> read_npy_array(std::string_view name, std::span<const std::uint8_t> bytes);

// Every entry of the archive at `path`, by name (".npy" endings removed; a later duplicate
// wins). Errors: "read {}: {}", "not an npz archive: {}", "npz entry {}: {}", "{}: {}".
Result<NpyArchive> read_constants_archive(const std::filesystem::path& path);

// `read_constants_archive` of folder/constants.npz, the lookups and the validation. Every
// failure after the file opened is "{path}: {message}".
Result<NemotronConstants> load_nemotron_constants(const std::filesystem::path& pack_folder);

// The validation alone, over an archive already read (no path prefix).
Result<NemotronConstants> nemotron_constants_from(const NpyArchive& archive);

}  // namespace dorv::stt
