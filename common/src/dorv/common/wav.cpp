/*
 * Writes and reads 16-bit PCM WAV files through POSIX descriptors. Writer::create opens the file,
 * write_header puts down a header with zero sizes, and samples collect little-endian in an
 * even-sized buffer that is written out when full. The RIFF and data sizes at bytes 4 and 40 are
 * rewritten from the flushed byte count at most once per header_refresh, and again at finalize or
 * destruction, so a recording cut off midway still has sizes near its contents. Reader::open walks
 * the chunks to the data chunk and then serves samples through a buffer, and fit_sizes_to_data
 * rewrites a file's sizes to match the data present.
 */
#include "dorv/common/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace dorv::wav {
namespace {

// Little-endian stores and loads, since RIFF fields are little-endian whatever the host.
void put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
std::uint32_t get32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

std::string system_error(int err) { return std::strerror(err); }

// Loops until every byte is written, retrying on EINTR; a zero-byte write is reported as EIO so
// the loop cannot spin.
Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(system_error(errno));
    if (n == 0) return Err(system_error(EIO));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// As write_all but at an explicit offset, which leaves the descriptor's file position where it
// was, so buffered samples keep appending at the end.
Status pwrite_all(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(system_error(errno));
    if (n == 0) return Err(system_error(EIO));
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

// Reads up to `size` bytes; fewer only at the end of the file.
Result<std::size_t> read_up_to(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(system_error(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

std::vector<std::uint8_t> header_bytes(const Format& format, std::uint32_t data_bytes) {
  std::vector<std::uint8_t> h(kHeaderBytes);
  const std::uint16_t block_align = static_cast<std::uint16_t>(format.channels * (format.bits_per_sample / 8));
  std::memcpy(&h[0], "RIFF", 4);
  // The 36 counts "WAVE", the 24-byte fmt chunk and the 8-byte data chunk header: everything after
  // this field except the samples.
  put32(&h[4], data_bytes + 36);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put32(&h[16], 16);
  put16(&h[20], 1);  // PCM
  put16(&h[22], format.channels);
  put32(&h[24], format.sample_rate);
  // Byte rate is sample_rate times block_align; stereo at 48000 Hz gives block_align 4 and 192000
  // bytes per second.
  put32(&h[28], format.sample_rate * block_align);
  put16(&h[32], block_align);
  put16(&h[34], format.bits_per_sample);
  std::memcpy(&h[36], "data", 4);
  put32(&h[40], data_bytes);
  return h;
}

Result<FittedSizes> fit_sizes_to_data(const std::filesystem::path& path) {
  FittedSizes sizes;
  std::uint64_t offset = 0, frame = 0;
  {
    // The reader lives only in this block, so its descriptor is closed before the file is reopened
    // for writing; it supplies the declared data size, the data offset and the frame size of
    // 16-bit samples.
    auto reader = DORV_TRY(Reader::open(path));
    sizes.before = reader.header_data_bytes();
    offset = reader.data_offset();
    frame = std::uint64_t{reader.format().channels} * 2;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Err(system_error(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Err(system_error(e));
  }
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // The RIFF size counts everything after its own field: the chunks before the data, the data.
  const std::uint64_t most = (kMaxDataBytes + 36 + 8 - offset) / frame * frame;
  // Whole frames present after the data offset: with offset 44, a file of 1,000,003 bytes and
  // stereo frames of 4 gives (1,000,003 - 44) / 4 * 4 = 999,956, making the RIFF size 36 +
  // 999,956.
  sizes.after = std::min(file_size > offset ? (file_size - offset) / frame * frame : 0, most);
  Status written;
  // Nothing is written when the declared size already matches.
  if (sizes.after != sizes.before) {
    std::uint8_t riff[4], data[4];
    put32(riff, static_cast<std::uint32_t>(offset - 8 + sizes.after));
    put32(data, static_cast<std::uint32_t>(sizes.after));
    // The RIFF size sits at byte 4 and the data size in the four bytes just before the data
    // offset.
    written = pwrite_all(fd, riff, 4, 4);
    if (written) written = pwrite_all(fd, data, 4, static_cast<off_t>(offset - 4));
  }
  // A close error is reported only when the writes succeeded, so the first failure is the one
  // returned.
  if (::close(fd) != 0 && written) written = Err(system_error(errno));
  if (!written) return Err(written.error());
  return sizes;
}

// ---- Writer ----

Result<Writer> Writer::create(const std::filesystem::path& path, const Format& format, Create mode,
                              WriterOptions options) {
  // Exclusive fails if the file exists; otherwise an existing file is truncated. The 0666 mode is
  // reduced by the umask.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Create::Exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return Err(system_error(errno));
  Writer writer;
  writer.fd_ = fd;
  writer.format_ = format;
  writer.options_ = options;
  // Rounded down to an even size of at least 2 so a sample never straddles a flush: 4097 becomes
  // 4096, and 0 or 1 becomes 2.
  writer.buffer_.resize(std::max<std::size_t>(options.buffer_bytes, 2) & ~std::size_t{1});
  return writer;
}

Writer::Writer(Writer&& other) noexcept { *this = std::move(other); }

Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    // Finishes and closes whatever file this writer held before taking over; the source is left
    // with fd -1 so its destructor does nothing.
    close_quietly();
    fd_ = std::exchange(other.fd_, -1);
    format_ = other.format_;
    options_ = other.options_;
    buffer_ = std::move(other.buffer_);
    used_ = other.used_;
    data_bytes_ = other.data_bytes_;
    flushed_bytes_ = other.flushed_bytes_;
    last_sizes_ = other.last_sizes_;
    header_written_ = other.header_written_;
  }
  return *this;
}

Writer::~Writer() { close_quietly(); }

// Errors are dropped because a destructor cannot report them; finalize is the call that returns
// them. Buffer and sizes are written only after the header exists.
void Writer::close_quietly() {
  if (fd_ < 0) return;
  if (header_written_) {
    (void)flush_buffer();
    (void)write_sizes();
  }
  ::close(fd_);
  fd_ = -1;
}

Status Writer::write_header() {
  if (fd_ < 0) return Err("WAV writer is closed");
  // Sizes start at zero and are filled in by write_sizes.
  auto header = header_bytes(format_, 0);
  DORV_TRY(write_all(fd_, header.data(), header.size()));
  header_written_ = true;
  // Starts the header_refresh interval.
  last_sizes_ = std::chrono::steady_clock::now();
  return {};
}

// Only a full buffer causes a write, and only then is the refresh interval checked, so sizes of a
// stream that never fills the buffer wait until finalize.
Status Writer::after_fill() {
  if (used_ < buffer_.size()) return {};
  DORV_TRY(flush_buffer());
  auto now = std::chrono::steady_clock::now();
  if (now - last_sizes_ >= options_.header_refresh) {
    last_sizes_ = now;
    DORV_TRY(write_sizes());
  }
  return {};
}

Status Writer::write_sample(std::int16_t sample) {
  if (fd_ < 0) return Err("WAV writer is closed");
  // Checked before storing, so data stays within max_data_bytes; the buffer always has room here
  // because after_fill empties it as soon as it is full.
  if (data_bytes_ + 2 > options_.max_data_bytes) return Err("WAV data would exceed the 4 GiB RIFF limit");
  put16(&buffer_[used_], static_cast<std::uint16_t>(sample));
  used_ += 2;
  data_bytes_ += 2;
  return after_fill();
}

Status Writer::write_samples(std::span<const std::int16_t> samples) {
  if (fd_ < 0) return Err("WAV writer is closed");
  while (!samples.empty()) {
    if (data_bytes_ + 2 > options_.max_data_bytes) return Err("WAV data would exceed the 4 GiB RIFF limit");
    // Each pass copies the smallest of what is left, the free buffer space and the room under
    // max_data_bytes; 10 samples with 6 bytes free copy 3, flush, then go on with 7.
    const std::uint64_t allowed = (options_.max_data_bytes - data_bytes_) / 2;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({samples.size(), (buffer_.size() - used_) / 2, allowed}));
    // On little-endian hosts the in-memory int16 layout already matches the file's.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&buffer_[used_], samples.data(), n * 2);
    } else {
      for (std::size_t i = 0; i < n; ++i) put16(&buffer_[used_ + 2 * i], static_cast<std::uint16_t>(samples[i]));
    }
    used_ += n * 2;
    data_bytes_ += n * 2;
    samples = samples.subspan(n);
    DORV_TRY(after_fill());
  }
  return {};
}

Status Writer::flush_buffer() {
  if (used_ == 0) return {};
  // A failed write loses the buffer: keeping it would write the same bytes twice later.
  auto written = write_all(fd_, buffer_.data(), used_);
  if (written) {
    // Only starts writeback of the range just written, which begins after the header at the file
    // offset of these bytes; it does not wait for it.
    if (options_.start_writeback) {
      ::sync_file_range(fd_, static_cast<off_t>(kHeaderBytes + flushed_bytes_), static_cast<off_t>(used_),
                        SYNC_FILE_RANGE_WRITE);
    }
    // flushed_bytes_ advances only on success, so write_sizes never counts bytes that did not
    // reach the file.
    flushed_bytes_ += used_;
  }
  used_ = 0;
  return written;
}

Status Writer::write_sizes() {
  std::uint8_t riff[4], data[4];
  // Uses the bytes on disk rather than data_bytes_, since buffered samples are not yet in the
  // file.
  auto bytes = static_cast<std::uint32_t>(flushed_bytes_);
  put32(riff, bytes + 36);
  put32(data, bytes);
  DORV_TRY(pwrite_all(fd_, riff, 4, 4));
  return pwrite_all(fd_, data, 4, 40);
}

Status Writer::finalize() {
  if (fd_ < 0) return Err("WAV writer is closed");
  // Without a header nothing is flushed or sized; either way the descriptor is closed and set to
  // -1, so later calls report a closed writer.
  Status result = header_written_ ? flush_buffer() : Status{};
  if (result && header_written_) result = write_sizes();
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && result) result = Err(system_error(errno));
  return result;
}

// ---- Reader ----

Result<Reader> Reader::open(const std::filesystem::path& path) {
  // The descriptor goes into the reader at once, so each early error return closes it through the
  // destructor.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(system_error(errno));
  Reader reader;
  reader.fd_ = fd;

  struct stat st{};
  if (::fstat(fd, &st) != 0) return Err(system_error(errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  std::uint8_t riff[12];
  auto got = DORV_TRY(read_up_to(fd, riff, sizeof riff));
  // Only the tags are checked; the RIFF size in bytes 4 to 7 is not used.
  if (got < sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return Err("not a RIFF/WAVE file");
  }
  std::uint64_t offset = 12;
  bool have_fmt = false;
  while (true) {
    std::uint8_t chunk[8];
    got = DORV_TRY(read_up_to(fd, chunk, sizeof chunk));
    // Running out of chunks before a data chunk is an error, named by whether fmt was seen.
    if (got < sizeof chunk) return Err(have_fmt ? "no data chunk" : "no fmt chunk");
    offset += 8;
    const std::uint32_t size = get32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return Err("no fmt chunk");
      std::uint8_t fmt[16];
      got = DORV_TRY(read_up_to(fd, fmt, sizeof fmt));
      if (got < sizeof fmt) return Err("no fmt chunk");
      const std::uint16_t format = get16(fmt);
      reader.format_.channels = get16(fmt + 2);
      reader.format_.sample_rate = get32(fmt + 4);
      reader.format_.bits_per_sample = get16(fmt + 14);
      if (format != 1 || reader.format_.bits_per_sample != 16 || reader.format_.channels == 0) {
        return Err(fmt::format("unsupported WAV format {} ({} bits)", format, reader.format_.bits_per_sample));
      }
      have_fmt = true;
      // Skips fmt bytes past the 16 read plus the pad byte that follows an odd-sized chunk: size
      // 18 skips 2, size 17 also skips 2.
      std::uint64_t rest = size - 16 + (size & 1);
      if (rest && ::lseek(fd, static_cast<off_t>(rest), SEEK_CUR) < 0) return Err(system_error(errno));
      offset += size + (size & 1);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) return Err("no fmt chunk");
      // The declared size is cut to what the file holds and the reader marked truncated;
      // header_data_bytes_ keeps the declared value, which fit_sizes_to_data compares against.
      std::uint64_t available = file_size > offset ? file_size - offset : 0;
      std::uint64_t bytes = size;
      reader.data_offset_ = offset;
      reader.header_data_bytes_ = size;
      if (bytes > available) {
        bytes = available;
        reader.truncated_ = true;
      }
      // Rounded down to even so an odd trailing byte is never read as half a sample.
      reader.data_bytes_ = bytes & ~std::uint64_t{1};
      return reader;
    } else {
      // Any other chunk is skipped with its pad byte.
      std::uint64_t skip = size + (size & 1);
      if (::lseek(fd, static_cast<off_t>(skip), SEEK_CUR) < 0) return Err(system_error(errno));
      offset += skip;
    }
  }
}

Reader::Reader(Reader&& other) noexcept { *this = std::move(other); }

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    // Closes this reader's own file before taking over the other's; the source is left with fd -1.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    format_ = other.format_;
    data_bytes_ = other.data_bytes_;
    consumed_ = other.consumed_;
    data_offset_ = other.data_offset_;
    header_data_bytes_ = other.header_data_bytes_;
    truncated_ = other.truncated_;
    buffer_ = std::move(other.buffer_);
    pos_ = other.pos_;
  }
  return *this;
}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

Status Reader::fill() {
  // Reads at most the buffer size rounded down to even and never past data_bytes_; the descriptor
  // must sit at the next unread data byte, as open leaves it at the data start.
  std::uint64_t remaining = data_bytes_ - consumed_;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer_bytes_ & ~std::size_t{1}));
  buffer_.resize(want);
  pos_ = 0;
  auto got = DORV_TRY(read_up_to(fd_, buffer_.data(), want));
  if (got < want) {
    // The file shrank after it was opened.
    buffer_.resize(got & ~std::size_t{1});
    // data_bytes_ shrinks to what was actually read, so next and read stop there instead of trying
    // again.
    data_bytes_ = consumed_ + buffer_.size();
    truncated_ = true;
  }
  return {};
}

Result<std::optional<std::int16_t>> Reader::next() {
  // An empty optional marks the end of the data; an error comes only from reading.
  if (consumed_ >= data_bytes_) return std::optional<std::int16_t>{};
  if (pos_ + 2 > buffer_.size()) {
    DORV_TRY(fill());
    if (buffer_.size() < 2) return std::optional<std::int16_t>{};
  }
  auto value = static_cast<std::int16_t>(get16(&buffer_[pos_]));
  pos_ += 2;
  consumed_ += 2;
  return std::optional<std::int16_t>(value);
}

Result<std::size_t> Reader::read(std::span<std::int16_t> out) {
  std::size_t n = 0;
  while (n < out.size() && consumed_ < data_bytes_) {
    if (pos_ + 2 > buffer_.size()) {
      DORV_TRY(fill());
      if (buffer_.size() < 2) break;
    }
    // Takes as many whole samples as both the output and the buffered bytes allow, refilling on
    // the next pass.
    const std::size_t take = std::min(out.size() - n, (buffer_.size() - pos_) / 2);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out.data() + n, &buffer_[pos_], take * 2);
    } else {
      for (std::size_t i = 0; i < take; ++i) out[n + i] = static_cast<std::int16_t>(get16(&buffer_[pos_ + 2 * i]));
    }
    pos_ += take * 2;
    consumed_ += take * 2;
    n += take;
  }
  return n;
}

}  // namespace dorv::wav
