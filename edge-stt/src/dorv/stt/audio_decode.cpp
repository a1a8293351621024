#include "dorv/stt/audio_decode.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>

#include "dorv/common/log.hpp"
#include "dorv/edge/fs/sys_error.hpp"
#include "dorv/edge/utf8.hpp"
#include "dorv/stt/ffmpeg_library.hpp"
#include "dorv/stt/linear_resampler.hpp"

namespace dorv::stt {

namespace {

// The decoder's FFmpeg functions. Valid only once `decode_from` has loaded them; every
// FFmpeg call of this file happens inside a decode.
const FfmpegLibrary& ff() { return **load_ffmpeg_library(); }

// Demuxers and decoders that may touch the bytes (FFmpeg's names).
constexpr const char* kFormatWhitelist = "wav,flac,mp3,ogg,mov,mp4,m4a,matroska,webm";
constexpr std::array<std::string_view, 9> kCodecPrefixes = {
    "pcm_", "adpcm_", "flac", "mp3", "mp3float", "aac", "aac_fixed", "vorbis", "libvorbis"};

bool codec_allowed(std::string_view name) {
  if (name.starts_with("pcm_") || name.starts_with("adpcm_")) return true;
  return std::find(kCodecPrefixes.begin() + 2, kCodecPrefixes.end(), name) != kCodecPrefixes.end();
}

std::string codec_whitelist() {
  // FFmpeg matches whole names, so the PCM and ADPCM families are listed from its registry.
  std::string list;
  void* it = nullptr;
  while (const AVCodec* codec = ff().av_codec_iterate(&it)) {
    if (!ff().av_codec_is_decoder(codec) || !codec_allowed(codec->name)) continue;
    if (!list.empty()) list += ',';
    list += codec->name;
  }
  return list;
}

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  ff().av_strerror(code, text, sizeof text);
  return text;
}

// Mono samples at the source rate gathered before they go on to the resampler: small enough
// to stay in the cache between the mix-down that writes them and the resampler that reads them.
constexpr std::size_t kBlockSamples = std::size_t{1} << 15;
// Unreadable container packets in a row after which the rest counts as the end of the file.
constexpr int kUnreadableLimit = 64;

// Asks for transparent huge pages on the 2 MiB-aligned part of [data, data + bytes): an hour
// of audio is hundreds of megabytes, and faulting it in 4 KiB at a time costs more than
// decoding it.
void prefer_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The linear resampler to 16 kHz (linear_resampler.hpp), fed in pieces of at most `piece`
// samples so its working memory stays small: any split of the input gives the output of one
// call, as long as only the last piece flushes.
class Resampler16k {
 public:
  static Result<Resampler16k> create(int source_rate, std::size_t piece) {
    return Resampler16k(DORV_TRY(LinearResampler16k::create(source_rate)),
                        std::clamp<std::size_t>(piece, 1, std::numeric_limits<std::int32_t>::max()));
  }

  // Appends the output for `input` to `out`; `last` flushes after the final piece.
  void feed(std::span<const float> input, bool last, std::vector<float>& out) {
    do {
      const std::size_t n = std::min(piece_, input.size());
      resampler_.resample(input.first(n), last && n == input.size(), out);
      input = input.subspan(n);
    } while (!input.empty());
  }

 private:
  Resampler16k(LinearResampler16k resampler, std::size_t piece) : resampler_(std::move(resampler)), piece_(piece) {}
  LinearResampler16k resampler_;
  std::size_t piece_;
};

// Where decoded mono samples go: a staging block at the source rate that is passed on to the
// 16 kHz output (resampled, or copied when the source is 16 kHz) whenever it fills, so the
// signal at the source rate is never held whole and its memory is reused. A stream whose rate
// changes between frames (joined MP3 files) flushes the samples of the old rate through their
// own resampler and starts a new one, so every stretch keeps its own length in time.
class MonoSink {
 public:
  MonoSink(int source_rate, std::size_t piece, std::size_t expected_output)
      : source_rate_(source_rate), piece_(piece), staging_(kBlockSamples) {
    out_.reserve(expected_output);
    prefer_huge_pages(out_.data(), expected_output * sizeof(float));
  }

  // Samples from now on are at `rate`.
  Status set_rate(int rate) {
    if (rate == source_rate_) return {};
    DORV_TRY(check_source_rate(rate));
    if (decoded_ > 0) DORV_TRY(pass_on(true));
    resampler_.reset();
    source_rate_ = rate;
    return {};
  }

  // Room for up to `wanted` more samples, contiguous; `commit` what was written.
  std::span<float> room(std::size_t wanted) {
    return std::span<float>(staging_).subspan(filled_, std::min(wanted, kBlockSamples - filled_));
  }
  Status commit(std::size_t n) {
    filled_ += n;
    decoded_ += n;
    if (filled_ == kBlockSamples) return pass_on(false);
    return {};
  }
  std::size_t decoded() const { return decoded_; }

  // The whole 16 kHz signal (flushes the resampler).
  Result<std::vector<float>> finish() {
    DORV_TRY(pass_on(true));
    return std::move(out_);
  }

 private:
  Status pass_on(bool last) {
    std::span<const float> block(staging_.data(), filled_);
    filled_ = 0;
    if (source_rate_ == kTranscriptionSampleRate) {
      out_.insert(out_.end(), block.begin(), block.end());
      return {};
    }
    if (!resampler_) resampler_.emplace(DORV_TRY(Resampler16k::create(source_rate_, piece_)));
    resampler_->feed(block, last, out_);
    return {};
  }

  int source_rate_;
  std::size_t piece_;
  std::vector<float> staging_;
  std::size_t filled_ = 0;
  std::size_t decoded_ = 0;
  std::optional<Resampler16k> resampler_;
  std::vector<float> out_;
};

// Where FFmpeg's bytes come from: the caller's memory, or a file read as it is decoded.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual int read(std::uint8_t* buffer, int size) = 0;
  virtual std::int64_t size() const = 0;
  // Moves to `target` (0 <= target <= size); false when the source cannot.
  virtual bool move_to(std::int64_t target) = 0;
  virtual std::int64_t position() const = 0;

  static int read_packet(void* opaque, std::uint8_t* buffer, int size) {
    return static_cast<ByteSource*>(opaque)->read(buffer, size);
  }
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<ByteSource*>(opaque);
    const std::int64_t size = self->size();
    std::int64_t target;
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return size;
      case SEEK_SET: target = offset; break;
      case SEEK_CUR: target = self->position() + offset; break;
      case SEEK_END: target = size + offset; break;
      default: return AVERROR(EINVAL);
    }
    if (target < 0 || target > size || !self->move_to(target)) return AVERROR(EINVAL);
    return target;
  }
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  int read(std::uint8_t* buffer, int size) override {
    const std::size_t left = bytes_.size() - position_;
    if (left == 0) return AVERROR_EOF;
    const std::size_t n = std::min(left, static_cast<std::size_t>(size));
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return static_cast<int>(n);
  }
  std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }
  bool move_to(std::int64_t target) override {
    position_ = static_cast<std::size_t>(target);
    return true;
  }
  std::int64_t position() const override { return static_cast<std::int64_t>(position_); }

 private:
  std::span<const std::byte> bytes_;
  std::size_t position_ = 0;
};

// A file read straight into FFmpeg's buffer as decoding goes: no copy of the whole file is
// ever held. A read error is kept and reported by the caller (FFmpeg sees the end of data).
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  int read(std::uint8_t* buffer, int size) override {
    while (true) {
      const ssize_t n = ::read(fd_, buffer, static_cast<std::size_t>(size));
      if (n > 0) {
        position_ += n;
        return static_cast<int>(n);
      }
      if (n == 0) return AVERROR_EOF;
      if (errno == EINTR) continue;
      error_ = errno;
      return AVERROR_EOF;
    }
  }
  std::int64_t size() const override { return size_; }
  bool move_to(std::int64_t target) override {
    if (::lseek(fd_, target, SEEK_SET) != target) return false;
    position_ = target;
    return true;
  }
  std::int64_t position() const override { return position_; }
  int error() const { return error_; }

 private:
  int fd_;
  std::int64_t size_;
  std::int64_t position_ = 0;
  int error_ = 0;
};

// A container may ask to open further files (playlists, concatenation lists, references in
// MP4): refused, so the job's bytes are all that is ever read.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct FormatDeleter {
  void operator()(AVFormatContext* f) const { ff().avformat_close_input(&f); }
};
struct IoDeleter {
  void operator()(AVIOContext* io) const {
    ff().av_freep(&io->buffer);
    ff().avio_context_free(&io);
  }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { ff().avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { ff().av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { ff().av_frame_free(&f); }
};

// Sample value `i` of channel `c` as a float, in FFmpeg's standard conversion.
template <class T>
float sample_as_float(T value);
template <>
float sample_as_float(std::uint8_t v) { return (static_cast<int>(v) - 0x80) * (1.0f / (1 << 7)); }
template <>
float sample_as_float(std::int16_t v) { return v * (1.0f / (1 << 15)); }
template <>
float sample_as_float(std::int32_t v) { return v * (1.0f / (1U << 31)); }
template <>
float sample_as_float(std::int64_t v) { return static_cast<float>(v * (1.0 / 9223372036854775808.0)); }
template <>
float sample_as_float(float v) { return v; }
template <>
float sample_as_float(double v) { return static_cast<float>(v); }

// The average of one frame of `Channels` samples (0 = the frame's own count): the channel
// samples are added in channel order from -0.0 and divided by the channel count. `sample(c)`
// gives channel c's value.
template <class T, int Channels, class Sample>
float average(int channels, const Sample& sample) {
  const int count = Channels > 0 ? Channels : channels;
  float sum = -0.0f;
  for (int c = 0; c < count; ++c) sum += sample_as_float<T>(sample(c));
  return sum / static_cast<float>(count);
}

// Averages samples [i, i + room.size()) of the frame into `room`. One loop per layout, with
// the channel count fixed where it is known, so the compiler can vectorise the common cases.
template <class T, int Channels>
void mix_into(const AVFrame& frame, bool planar, int channels, std::size_t i, std::span<float> room) {
  float* dst = room.data();
  const std::size_t n = room.size();
  if (planar) {
    const T* const* planes = reinterpret_cast<const T* const*>(frame.extended_data);
    if constexpr (Channels == 1) {
      const T* a = planes[0] + i;
      for (std::size_t k = 0; k < n; ++k) dst[k] = average<T, 1>(1, [&](int) { return a[k]; });
    } else if constexpr (Channels == 2) {
      const T* a = planes[0] + i;
      const T* b = planes[1] + i;
      for (std::size_t k = 0; k < n; ++k) dst[k] = average<T, 2>(2, [&](int c) { return c == 0 ? a[k] : b[k]; });
    } else {
      for (std::size_t k = 0; k < n; ++k)
        dst[k] = average<T, 0>(channels, [&](int c) { return planes[c][i + k]; });
    }
  } else {
    const int stride = Channels > 0 ? Channels : channels;
    const T* interleaved = reinterpret_cast<const T*>(frame.extended_data[0]) + i * static_cast<std::size_t>(stride);
    for (std::size_t k = 0; k < n; ++k) {
      const T* at = interleaved + k * static_cast<std::size_t>(stride);
      dst[k] = average<T, Channels>(channels, [&](int c) { return at[c]; });
    }
  }
}

// Averages the frame's channels into `out`.
template <class T>
Status mix_down(const AVFrame& frame, bool planar, int channels, MonoSink& out) {
  const std::size_t n = static_cast<std::size_t>(frame.nb_samples);
  std::size_t i = 0;
  while (i < n) {
    std::span<float> room = out.room(n - i);
    if (channels == 1)
      mix_into<T, 1>(frame, planar, channels, i, room);
    else if (channels == 2)
      mix_into<T, 2>(frame, planar, channels, i, room);
    else
      mix_into<T, 0>(frame, planar, channels, i, room);
    i += room.size();
    DORV_TRY(out.commit(room.size()));
  }
  return {};
}

Status append_frame(const AVFrame& frame, MonoSink& out) {
  const int channels = frame.ch_layout.nb_channels;
  if (channels <= 0) return Err(std::string("decoded audio has no channels"));
  // A frame names its own rate; it may differ from the track's (joined files).
  if (frame.sample_rate > 0) DORV_TRY(out.set_rate(frame.sample_rate));
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = ff().av_sample_fmt_is_planar(format);
  switch (ff().av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: return mix_down<std::uint8_t>(frame, planar, channels, out);
    case AV_SAMPLE_FMT_S16: return mix_down<std::int16_t>(frame, planar, channels, out);
    case AV_SAMPLE_FMT_S32: return mix_down<std::int32_t>(frame, planar, channels, out);
    case AV_SAMPLE_FMT_S64: return mix_down<std::int64_t>(frame, planar, channels, out);
    case AV_SAMPLE_FMT_FLT: return mix_down<float>(frame, planar, channels, out);
    case AV_SAMPLE_FMT_DBL: return mix_down<double>(frame, planar, channels, out);
    default:
      return Err(fmt::format("decode packet: unsupported sample format {}", static_cast<int>(format)));
  }
}

// Errors a decoder gives for one broken packet; the rest of the stream is still usable.
bool is_malformed_packet(int code) {
  return code == AVERROR_INVALIDDATA || code == AVERROR_PATCHWELCOME || code == AVERROR_BUG2;
}

// Takes every frame the decoder has ready. `draining` after the end-of-stream packet.
Status receive_frames(AVCodecContext* codec, AVFrame* frame, MonoSink& out) {
  while (true) {
    int ret = ff().avcodec_receive_frame(codec, frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return {};
    if (ret < 0) {
      if (is_malformed_packet(ret)) continue;
      return Err(fmt::format("decode packet: {}", av_error_text(ret)));
    }
    auto status = append_frame(*frame, out);
    ff().av_frame_unref(frame);
    if (!status) return status;
  }
}

std::string extension_hint(std::string_view file_name) {
  auto slash = file_name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  auto dot = base.find_last_of('.');
  if (dot == std::string_view::npos || dot + 1 == base.size()) return {};
  std::string_view extension = base.substr(dot + 1);
  if (!edge::is_valid_utf8(extension) || extension.find('\0') != std::string_view::npos) return {};
  return "audio." + std::string(extension);
}

}  // namespace

Result<std::vector<float>> resample_to_16k(std::span<const std::span<const float>> blocks,
                                           int source_rate, std::size_t piece) {
  Resampler16k resampler = DORV_TRY(Resampler16k::create(source_rate, piece));
  std::vector<float> out;
  if (blocks.empty()) resampler.feed({}, true, out);
  for (std::size_t i = 0; i < blocks.size(); ++i) resampler.feed(blocks[i], i + 1 == blocks.size(), out);
  return out;
}

namespace {

// The output a file may reserve before decoding: what its container claims, but never more
// than kReservedSamplesPerByte samples per byte of input, since a header can claim any length
// (a 2 s file saying 24 h). Real audio needs far less (an hour of 128 kbit/s MP3 is about one
// sample per byte); a file that does need more simply grows its buffer as it decodes.
constexpr double kReservedSamplesPerByte = 2.0;

std::size_t expected_output(const AVFormatContext& format, std::int64_t input_bytes) {
  const double duration_s = format.duration > 0 ? static_cast<double>(format.duration) / AV_TIME_BASE : 0.0;
  const double claimed = duration_s * kTranscriptionSampleRate;
  const double bound = static_cast<double>(std::max<std::int64_t>(input_bytes, 0)) * kReservedSamplesPerByte;
  return static_cast<std::size_t>(std::min(claimed, bound)) + 4096;
}

Result<MonoSignal> decode_from(ByteSource& source, std::string_view file_name, const DecodeOptions& options) {
  DORV_TRY(load_ffmpeg_library());
  static std::once_flag quiet;
  // FFmpeg would describe every broken packet on stderr; the outcome is ours to report.
  std::call_once(quiet, [] { ff().av_log_set_level(AV_LOG_FATAL); });
  static const std::string codecs = codec_whitelist();

  constexpr int kIoBuffer = 256 * 1024;
  auto* io_buffer = static_cast<unsigned char*>(ff().av_malloc(kIoBuffer));
  if (!io_buffer) return Err(std::string("probe audio: out of memory"));
  std::unique_ptr<AVIOContext, IoDeleter> io(ff().avio_alloc_context(
      io_buffer, kIoBuffer, 0, &source, &ByteSource::read_packet, nullptr, &ByteSource::seek));
  if (!io) {
    ff().av_free(io_buffer);
    return Err(std::string("probe audio: out of memory"));
  }

  AVFormatContext* raw_format = ff().avformat_alloc_context();
  if (!raw_format) return Err(std::string("probe audio: out of memory"));
  raw_format->pb = io.get();
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw_format->io_open = &refuse_nested_open;
  raw_format->format_whitelist = ff().av_strdup(kFormatWhitelist);
  raw_format->codec_whitelist = ff().av_strdup(codecs.c_str());
  raw_format->protocol_whitelist = ff().av_strdup("none");
  const std::string hint = extension_hint(file_name);
  // On failure avformat_open_input frees the context itself.
  if (int ret = ff().avformat_open_input(&raw_format, hint.c_str(), nullptr, nullptr); ret < 0)
    return Err(fmt::format("probe audio: {}", av_error_text(ret)));
  std::unique_ptr<AVFormatContext, FormatDeleter> format(raw_format);
  if (int ret = ff().avformat_find_stream_info(format.get(), nullptr); ret < 0)
    return Err(fmt::format("probe audio: {}", av_error_text(ret)));

  const int track = ff().av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return Err(std::string("no default audio track"));
  const AVCodecParameters* parameters = format->streams[track]->codecpar;
  const int source_rate = parameters->sample_rate;
  if (source_rate <= 0) return Err(std::string("unknown sample rate"));
  // Refused before anything is decoded or reserved: the rate decides the resampler's table
  // and how long the signal becomes.
  DORV_TRY(check_source_rate(source_rate));

  const AVCodec* decoder = ff().avcodec_find_decoder(parameters->codec_id);
  if (!decoder)
    return Err(fmt::format("make decoder: no decoder for {}", ff().avcodec_get_name(parameters->codec_id)));
  if (!codec_allowed(decoder->name))
    return Err(fmt::format("make decoder: codec {} is not supported", decoder->name));
  std::unique_ptr<AVCodecContext, CodecDeleter> codec(ff().avcodec_alloc_context3(decoder));
  if (!codec) return Err(std::string("make decoder: out of memory"));
  if (int ret = ff().avcodec_parameters_to_context(codec.get(), parameters); ret < 0)
    return Err(fmt::format("make decoder: {}", av_error_text(ret)));
  if (int ret = ff().avcodec_open2(codec.get(), decoder, nullptr); ret < 0)
    return Err(fmt::format("make decoder: {}", av_error_text(ret)));

  std::unique_ptr<AVPacket, PacketDeleter> packet(ff().av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(ff().av_frame_alloc());
  if (!packet || !frame) return Err(std::string("decode packet: out of memory"));

  MonoSink mono(source_rate, options.resample_piece, expected_output(*format, source.size()));
  std::size_t skipped = 0;
  int unreadable_in_a_row = 0;
  while (true) {
    int ret = ff().av_read_frame(format.get(), packet.get());
    // The end of the data, also when it comes early (a file cut short).
    if (ret == AVERROR_EOF || ret == AVERROR(EIO)) break;
    // A damaged stretch of the container: the demuxer resynchronises after it, unless the
    // rest of the file is damaged too.
    if (ret == AVERROR_INVALIDDATA) {
      if (++unreadable_in_a_row > kUnreadableLimit) break;
      continue;
    }
    if (ret < 0) return Err(fmt::format("read packet: {}", av_error_text(ret)));
    unreadable_in_a_row = 0;
    if (packet->stream_index != track) {
      ff().av_packet_unref(packet.get());
      continue;
    }
    ret = ff().avcodec_send_packet(codec.get(), packet.get());
    ff().av_packet_unref(packet.get());
    if (ret < 0 && is_malformed_packet(ret)) {
      ++skipped;
      continue;
    }
    if (ret < 0 && ret != AVERROR(EAGAIN)) return Err(fmt::format("decode packet: {}", av_error_text(ret)));
    DORV_TRY(receive_frames(codec.get(), frame.get(), mono));
  }
  // Frames the decoder still holds (codecs with delay).
  if (ff().avcodec_send_packet(codec.get(), nullptr) >= 0) DORV_TRY(receive_frames(codec.get(), frame.get(), mono));
  if (skipped > 0) {
    static auto log = log::logger("dorv_edge_stt::audio");
    log->debug("transcribe: skipped {} malformed packets", skipped);
  }
  if (mono.decoded() == 0) return Err(std::string("decoded zero samples"));

  MonoSignal signal;
  signal.samples = DORV_TRY(mono.finish());
  signal.duration_s = static_cast<float>(signal.samples.size()) / static_cast<float>(kTranscriptionSampleRate);
  return signal;
}

}  // namespace

Result<MonoSignal> decode_to_mono_16k(std::span<const std::byte> bytes, std::string_view file_name,
                                      const DecodeOptions& options) {
  MemorySource source(bytes);
  return decode_from(source, file_name, options);
}

Result<MonoSignal> decode_file_to_mono_16k(const std::filesystem::path& path, std::string_view file_name,
                                           const DecodeOptions& options) {
  auto failed = [&path](int error) { return Err(fmt::format("read {}: {}", path.string(), edge::sys_error_text(error))); };
  // Non-blocking open: a hand-placed pipe must not hold the job (and the worker) forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(errno);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(errno);
  // Only a regular file has an end: a device or pipe is not audio.
  if (S_ISDIR(info.st_mode)) return failed(EISDIR);
  if (!S_ISREG(info.st_mode)) return failed(EINVAL);
  (void)::fcntl(fd, F_SETFL, 0);
  // The kernel reads ahead generously for a file read once from start to end.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  FileSource source(fd, info.st_size);
  auto signal = decode_from(source, file_name, options);
  if (source.error() != 0) return failed(source.error());
  return signal;
}

}  // namespace dorv::stt
