// WAV files of 16-bit PCM samples: the writer the capture threads and the stereo merge use,
// and the reader the merge and speech-to-text use.
//
// The writer's guarantees:
// - The file is a plain RIFF/WAVE file: a 16-byte "fmt " chunk (format 1), then one "data"
//   chunk; 44 bytes of header, little-endian samples, frames interleaved.
// - Samples go through an 8 KiB buffer. After the buffer was written out, at most once a second
//   (monotonic clock), the two sizes of the header are rewritten in place (no fsync), so a
//   program killed while recording leaves a header that covers all but what was written in at
//   most the last second, and the last buffer. A second may hold far more than a second of
//   samples (a capture that writes a lead of silence at once): whoever finishes such a file
//   takes its samples from what is on disk (`fit_sizes_to_data`), not from its header.
// - `finalize` writes what is buffered and the final sizes; a writer dropped without it still
//   does so, ignoring errors.
// - The RIFF size field is 32 bits: a sample that would carry the data past it is refused as a
//   write error ("WAV data would exceed the 4 GiB RIFF limit") and nothing of it is written.
// The reader's guarantees:
// - It accepts PCM (format 1) with 16 bits per sample; other chunks before "data" are skipped.
// - A data chunk that claims more bytes than the file holds (a copied or cut file) is read up
//   to the file's end; `truncated()` then answers true. A half sample at the end is dropped.
// Neither is thread-safe; each belongs to one thread at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dorv/common/result.hpp"

namespace dorv::wav {

inline constexpr std::size_t kHeaderBytes = 44;
inline constexpr std::size_t kBufferBytes = 8 * 1024;
// The most data bytes a RIFF size field can describe (the RIFF size is data + 36).
inline constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;

struct Format {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::uint16_t bits_per_sample = 16;  // the writer and reader handle 16 only
};

// The 44 header bytes for `data_bytes` bytes of samples.
std::vector<std::uint8_t> header_bytes(const Format& format, std::uint32_t data_bytes);

struct FittedSizes {
  std::uint64_t before = 0;  // data bytes the header gave
  std::uint64_t after = 0;   // data bytes it gives now: the whole frames on disk
};

// For a file a killed writer left: rewrites the header's two sizes (in place, no fsync) to the
// whole frames the file holds after the data chunk's start, whether the header gave fewer
// (it lagged the data) or more (the file was cut). The data chunk must be the file's last, as
// the Writer leaves it: whatever follows its start is taken as samples. A half frame at the
// end is left out. Errors: those of `Reader::open`, or the system's text.
Result<FittedSizes> fit_sizes_to_data(const std::filesystem::path& path);

enum class Create {
  Truncate,   // create or truncate (mode 0666 before the umask)
  Exclusive,  // refuse a file that exists (O_EXCL), for files that must never replace another
};

struct WriterOptions {
  std::uint64_t max_data_bytes = kMaxDataBytes;  // tests use a small limit
  std::chrono::milliseconds header_refresh = std::chrono::seconds(1);
  // The buffer a file is written through: small for the live captures (what a killed program
  // leaves covers all but this much), large for bulk writers like the merge.
  std::size_t buffer_bytes = kBufferBytes;
  // Bulk writers: hand each buffer written out to the disk's writeback at once, so a flush at
  // the end waits for the last buffers only instead of the whole file.
  bool start_writeback = false;
};

class Writer {
 public:
  // Opens the file only; the header follows with `write_header` so callers can tell a file
  // that cannot be created from a header that cannot be written. Error: the system's text.
  static Result<Writer> create(const std::filesystem::path& path, const Format& format,
                               Create mode = Create::Truncate, WriterOptions options = {});

  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&& other) noexcept;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  // The 44-byte header with zero sizes. Error: the system's text.
  Status write_header();
  // One sample (of the next channel in turn). Errors: the system's text, or the RIFF limit.
  Status write_sample(std::int16_t sample);
  Status write_samples(std::span<const std::int16_t> samples);
  // Writes out the buffer and the final sizes, then closes the file. Error: the system's text.
  Status finalize();

  std::uint64_t data_bytes() const { return data_bytes_; }  // accepted, buffered included
  const Format& format() const { return format_; }

 private:
  Writer() = default;
  Status flush_buffer();
  Status after_fill();  // writes the buffer out once it is full
  Status write_sizes();
  void close_quietly();

  int fd_ = -1;
  Format format_;
  WriterOptions options_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;             // bytes of `buffer_` in use
  std::uint64_t data_bytes_ = 0;     // every accepted sample
  std::uint64_t flushed_bytes_ = 0;  // the part that is in the file
  std::chrono::steady_clock::time_point last_sizes_{};
  bool header_written_ = false;
};

class Reader {
 public:
  // Errors: "{system text}" when the file cannot be opened; "not a RIFF/WAVE file",
  // "no fmt chunk", "no data chunk", "unsupported WAV format {} ({} bits)" for the header.
  static Result<Reader> open(const std::filesystem::path& path);

  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  const Format& format() const { return format_; }
  // Samples of all channels together that the reader will deliver.
  std::uint64_t sample_count() const { return data_bytes_ / 2; }
  bool truncated() const { return truncated_; }
  // Where the data chunk's samples start in the file.
  std::uint64_t data_offset() const { return data_offset_; }
  // The data size the header gives (more than `sample_count` covers when it was cut).
  std::uint64_t header_data_bytes() const { return header_data_bytes_; }

  // The next sample, nothing at the end, or the system's text on a read error.
  Result<std::optional<std::int16_t>> next();
  // Up to `out.size()` samples; 0 at the end. Fewer only at the end.
  Result<std::size_t> read(std::span<std::int16_t> out);
  // The buffer size of later reads (bulk readers like the merge take large blocks).
  void set_buffer_bytes(std::size_t bytes) { buffer_bytes_ = std::max<std::size_t>(bytes, 2); }

 private:
  Reader() = default;
  Status fill();

  int fd_ = -1;
  Format format_;
  std::uint64_t data_bytes_ = 0;  // deliverable bytes (even)
  std::uint64_t consumed_ = 0;    // bytes delivered
  std::uint64_t data_offset_ = 0;
  std::uint64_t header_data_bytes_ = 0;
  bool truncated_ = false;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t buffer_bytes_ = kBufferBytes;
};

}  // namespace dorv::wav
