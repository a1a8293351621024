/*
 * Reads NumPy .npy entries out of a zip archive and validates the Nemotron constants from them.
 * `read_archive` opens the file, walks the zip entries with libzip, reads each stored entry fully
 * into memory and hands its bytes to `read_npy_array`, which reads the header text just far enough
 * to find the dtype and shape and then copies the data. `nemotron_constants_from` looks up named
 * scalars and the silence embedding in the resulting map and checks that the sizes agree.
 * `load_nemotron_constants` chains the two and prefixes errors with the path, using the `opened`
 * flag to keep the open failure's own text.
 */
#include "dorv/stt/diarize/constants_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "dorv/common/utf8.hpp"

namespace dorv::stt {
namespace {

// The six bytes every .npy file starts with; the byte after them is the major version, checked
// next.
constexpr std::uint8_t kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

// Removes any of `chars` from both ends; text made only of those characters gives an empty view,
// e.g. "  (3,)  " gives "(3,)".
std::string_view strip(std::string_view text, std::string_view chars = " \t\r\n\f\v") {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

// Reads from the last byte down, so bytes {0x10, 0x02} give 0x0210 = 528; at most 8 bytes fit.
std::uint64_t little_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// An unsigned decimal with an optional leading "+" that fits in 64 bits.
std::optional<std::uint64_t> parse_dimension(std::string_view text) {
  // A "+" alone leaves empty text and is rejected.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that value*10+digit stays within 64 bits, so a number one digit
    // past the maximum gives nullopt instead of wrapping.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

template <class T>
std::vector<T> decode(std::span<const std::uint8_t> data, std::size_t count) {
  // Bytes are copied unchanged, so "<" arrays read right only on a little-endian host; the caller
  // has already checked that `data` holds count*sizeof(T) bytes.
  static_assert(std::endian::native == std::endian::little, "npy values are read as stored");
  std::vector<T> values(count);
  // memcpy works wherever the data begins, since the data starts right after a header of any
  // length.
  if (count > 0) std::memcpy(values.data(), data.data(), count * sizeof(T));
  return values;
}

// Turns a libzip error code into its message through a temporary zip_error_t, which is freed
// before returning.
std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The array name of an entry: its file name without trailing ".npy" endings.
std::string array_name(std::string_view entry) {
  while (entry.ends_with(".npy")) entry.remove_suffix(4);
  return std::string(entry);
}

// zip_discard closes the read-only archive, together with the descriptor it took over, without
// writing anything.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
// Each entry handle lives inside the loop body and the archive outside it, so an entry always
// closes before its archive.
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The archive's arrays; `opened` tells whether the file itself could be opened.
Result<NpyArchive> read_archive(const std::filesystem::path& path, bool& opened);

}  // namespace

// The element count of whichever vector the variant holds, whatever the dtype.
std::size_t NpyArray::size() const {
  return std::visit([](const auto& v) { return v.size(); }, values);
}

Result<NpyArray> read_npy_array(std::string_view /*name*/, std::span<const std::uint8_t> bytes) {
  // Ten bytes are the magic, the version pair and a 2-byte length: the smallest header prefix.
  if (bytes.size() < 10 || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
    return Err("not an npy array");
  }
  const unsigned major = bytes[6];
  std::uint64_t header_length = 0;
  std::uint64_t header_start = 0;
  // Version 1 stores a 2-byte header length at offset 8, versions 2 and 3 a 4-byte one, so the
  // header begins at 10 or 12; version 1 with length 118 puts the data at byte 128.
  if (major == 1) {
    header_length = little_endian(bytes.subspan(8, 2));
    header_start = 10;
  } else if ((major == 2 || major == 3) && bytes.size() >= 12) {
    header_length = little_endian(bytes.subspan(8, 4));
    header_start = 12;
  } else {
    return Err(fmt::format("unsupported npy version {}", major));
  }
  // Compared against the bytes that remain, not header_start + header_length, so a huge claimed
  // length cannot wrap the sum.
  if (header_length > bytes.size() - header_start) return Err("truncated npy header");
  const std::string_view header(reinterpret_cast<const char*>(bytes.data() + header_start), header_length);
  if (!is_valid_utf8(header)) return Err("truncated npy header");
  const auto data = bytes.subspan(header_start + header_length);

  // The header is searched as text, not parsed as a dictionary; any header that names Fortran
  // order as True is refused.
  if (header.find("'fortran_order': True") != std::string_view::npos) {
    return Err("fortran-order arrays are not supported");
  }
  constexpr std::string_view kDescr = "'descr':";
  const auto descr_at = header.find(kDescr);
  if (descr_at == std::string_view::npos) return Err("npy header has no descr");
  // For "'descr': '<f4', ..." this skips whitespace, cuts at the first comma, then strips spaces
  // and quotes, leaving "<f4".
  std::string_view descr = header.substr(descr_at + kDescr.size());
  // When only whitespace follows, npos is clamped to the size, so the view becomes empty and later
  // fails the dtype check.
  descr = descr.substr(std::min(descr.size(), descr.find_first_not_of(" \t\r\n\f\v")));
  descr = strip(strip(descr.substr(0, descr.find(','))), "'");

  constexpr std::string_view kShape = "'shape':";
  const auto shape_at = header.find(kShape);
  if (shape_at == std::string_view::npos) return Err("npy header has no shape");
  std::string_view shape = header.substr(shape_at + kShape.size());
  shape = shape.substr(std::min(shape.size(), shape.find_first_not_of(" \t\r\n\f\v")));
  const auto close = shape.find(')');
  if (!shape.starts_with('(') || close == std::string_view::npos) return Err("malformed npy shape");
  // The text between "(" and the first ")": "(3, 4)" gives count 12, "(5,)" gives 5 because the
  // empty piece after the comma is skipped, and "()" leaves count 1, a scalar.
  std::string_view dims = shape.substr(1, close - 1);
  std::uint64_t count = 1;
  for (;;) {
    const auto comma = dims.find(',');
    const std::string_view piece = strip(dims.substr(0, comma));
    if (!piece.empty()) {
      const auto dimension = parse_dimension(piece);
      if (!dimension) return Err(fmt::format("bad npy dimension `{}`", piece));
      // A zero dimension skips the overflow test and makes count 0, an empty array.
      if (*dimension != 0 && count > std::numeric_limits<std::uint64_t>::max() / *dimension) {
        return Err("npy shape overflows");
      }
      count *= *dimension;
    }
    if (comma == std::string_view::npos) break;
    dims.remove_prefix(comma + 1);
  }

  std::size_t element = 0;
  // Only these three dtypes are read; any other descr, such as a big-endian or 32-bit integer one,
  // is an error that names it.
  if (descr == "<i8" || descr == "<f8") {
    element = 8;
  } else if (descr == "<f4") {
    element = 4;
  } else {
    return Err(fmt::format("unsupported dtype {}", descr));
  }
  if (count > std::numeric_limits<std::uint64_t>::max() / element) return Err("npy shape overflows");
  // Trailing bytes past count*element are ignored; only data shorter than the shape needs fails.
  if (count * element > data.size()) return Err("npy data shorter than its shape");
  const auto n = static_cast<std::size_t>(count);
  if (descr == "<i8") return NpyArray{decode<std::int64_t>(data, n)};
  if (descr == "<f8") return NpyArray{decode<double>(data, n)};
  return NpyArray{decode<float>(data, n)};
}

Result<NpyArchive> read_constants_archive(const std::filesystem::path& path) {
  bool opened = false;
  return read_archive(path, opened);
}

namespace {

// `opened` turns true right after the open succeeds, so every later error means the file existed
// and could be opened.
Result<NpyArchive> read_archive(const std::filesystem::path& path, bool& opened) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  opened = true;
  // What an entry may reserve up front: never more than the archive holds, since an entry's
  // size is only what its header claims.
  struct stat info {};
  // When fstat fails or reports no size, the cap is 0 and entries reserve nothing up front;
  // reading still grows each buffer as needed.
  const std::uint64_t archive_bytes = ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  int code = 0;
  // zip_fdopen takes over `fd` only on success, so the failure branch closes it itself.
  std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(fd, ZIP_RDONLY, &code));
  if (!archive) {
    ::close(fd);
    return Err(fmt::format("not an npz archive: {}", zip_code_text(code)));
  }
  NpyArchive arrays;
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  // Entries are read in index order, each one fully into memory before the next.
  for (zip_int64_t index = 0; index < entries; ++index) {
    const auto at = static_cast<zip_uint64_t>(index);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), at, 0, &stat) != 0) {
      return Err(fmt::format("npz entry {}: {}", index, zip_strerror(archive.get())));
    }
    // Stored entries only: the archive is NumPy's plain one, and nothing is inflated here.
    if ((stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method != ZIP_CM_STORE) {
      return Err(fmt::format("npz entry {}: {}", index, zip_code_text(ZIP_ER_COMPNOTSUPP)));
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), at, 0));
    if (!file) return Err(fmt::format("npz entry {}: {}", index, zip_strerror(archive.get())));
    // An entry without a name becomes the empty key.
    const std::string name = array_name(stat.name ? stat.name : "");
    std::vector<std::uint8_t> bytes;
    // The reservation is capped by the archive's size: a header that claims 4 GiB in a 1 MiB file
    // reserves at most 1 MiB.
    if (stat.valid & ZIP_STAT_SIZE) bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(stat.size, archive_bytes)));
    std::uint8_t buffer[65536];
    for (;;) {
      // Reads in 64 KiB pieces until zip_fread returns 0 at the end or a negative value on error.
      const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
      if (n < 0) return Err(fmt::format("npz entry {}: {}", name, zip_file_strerror(file.get())));
      if (n == 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    // A parse error is prefixed with the entry's array name.
    auto array = read_npy_array(name, bytes);
    if (!array) return Err(fmt::format("{}: {}", name, array.error()));
    // A later entry with the same array name, such as "a.npy" after "a", replaces the earlier one.
    arrays.insert_or_assign(name, std::move(*array));
  }
  return arrays;
}

}  // namespace

Result<NemotronConstants> nemotron_constants_from(const NpyArchive& archive) {
  // Both lambdas write their output only on success, and each DORV_TRY below returns the first
  // failure, so lookups stop at the first bad key.
  auto integer = [&](std::string_view key, std::size_t& out) -> Status {
    const auto it = archive.find(key);
    if (it == archive.end()) return Err(fmt::format("`{}` missing", key));
    // An integer scalar must be an int64 array holding one value that is non-negative and fits
    // size_t; a float or a two-element array gets the same error text.
    const auto* values = std::get_if<NpyArray::I64>(&it->second.values);
    if (!values || values->size() != 1 || (*values)[0] < 0 ||
        static_cast<std::uint64_t>((*values)[0]) > std::numeric_limits<std::size_t>::max()) {
      return Err(fmt::format("`{}` is not a non-negative integer scalar", key));
    }
    out = static_cast<std::size_t>((*values)[0]);
    return {};
  };
  auto real = [&](std::string_view key, double& out) -> Status {
    const auto it = archive.find(key);
    if (it == archive.end()) return Err(fmt::format("`{}` missing", key));
    const auto* values = std::get_if<NpyArray::F64>(&it->second.values);
    // A real scalar must be float64; an int64 value is not converted.
    if (!values || values->size() != 1) return Err(fmt::format("`{}` is not a float scalar", key));
    out = (*values)[0];
    return {};
  };

  NemotronConstants c;
  DORV_TRY(integer("hidden_size", c.hidden_size));
  DORV_TRY(integer("num_speakers", c.num_speakers));
  DORV_TRY(integer("subsampling_factor", c.subsampling_factor));
  DORV_TRY(integer("chunk_length", c.chunk_length));
  DORV_TRY(integer("chunk_right_context", c.chunk_right_context));
  DORV_TRY(integer("fifo_length", c.fifo_length));
  DORV_TRY(integer("speaker_cache_update_period", c.speaker_cache_update_period));
  DORV_TRY(integer("speaker_cache_length", c.speaker_cache_length));
  DORV_TRY(integer("speaker_cache_silence_frames_per_speaker", c.speaker_cache_silence_frames_per_speaker));
  DORV_TRY(real("prediction_score_threshold", c.prediction_score_threshold));
  DORV_TRY(real("latest_frames_score_boost", c.latest_frames_score_boost));
  DORV_TRY(real("strong_boost_rate", c.strong_boost_rate));
  DORV_TRY(real("weak_boost_rate", c.weak_boost_rate));
  DORV_TRY(real("min_positive_scores_rate", c.min_positive_scores_rate));

  const auto silence = archive.find("silence_embeds");
  if (silence == archive.end()) return Err("`silence_embeds` missing");
  const auto* embeds = std::get_if<NpyArray::F32>(&silence->second.values);
  if (!embeds) return Err("`silence_embeds` is not float32");
  // Compared with hidden_size as read; a zero hidden_size with an empty array passes here and
  // fails the size check below.
  if (embeds->size() != c.hidden_size) {
    return Err(fmt::format("silence_embeds has {} values for hidden_size {}", embeds->size(), c.hidden_size));
  }
  c.silence_embeds = *embeds;
  // num_speakers is nonzero after this check, so the division below cannot divide by zero.
  if (c.hidden_size == 0 || c.num_speakers == 0 || c.subsampling_factor == 0 || c.chunk_length == 0 ||
      c.speaker_cache_length == 0) {
    return Err("a size constant is zero");
  }
  // Integer division: a speaker_cache_length of 188 over 4 speakers gives 47 rows each, enough for
  // up to 47 silence frames per speaker.
  if (c.speaker_cache_length / c.num_speakers < c.speaker_cache_silence_frames_per_speaker) {
    return Err("speaker cache smaller than its silence frames");
  }
  return c;
}

Result<NemotronConstants> load_nemotron_constants(const std::filesystem::path& pack_folder) {
  const auto path = pack_folder / kConstantsFileName;
  bool opened = false;
  auto archive = read_archive(path, opened);
  if (!archive) {
    // The open failure keeps its own form; everything after it names the file.
    if (!opened) return Err(std::move(archive).error());
    return Err(fmt::format("{}: {}", path.string(), archive.error()));
  }
  auto constants = nemotron_constants_from(*archive);
  if (!constants) return Err(fmt::format("{}: {}", path.string(), constants.error()));
  return constants;
}

}  // namespace dorv::stt
