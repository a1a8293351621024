// FFmpeg's demuxing and decoding libraries, opened on the first decode instead of with the
// program.
//
// Linked the usual way they load at every start together with the eighty-odd libraries they
// depend on (video codecs, network protocols, hardware-decoding shims), which made up the
// largest part of the program's start-up beyond WebKit itself; only a transcription ever
// decodes a file. The first decode pays that cost once instead.
//
// `load_ffmpeg_library` opens the libraries of the major versions this program was built
// against and resolves every function the decoder calls; it runs once per process (later
// calls return the same outcome). Error "load the audio decoder: {}" with the loader's text
// when a library or a function is missing.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "dorv/common/result.hpp"

namespace dorv::stt {

// Every FFmpeg function the decoder uses, by the library that exports it.
#define DORV_FFMPEG_AVUTIL_FUNCTIONS(X) \
  X(av_frame_alloc)                     \
  X(av_frame_free)                      \
  X(av_frame_unref)                     \
  X(av_free)                            \
  X(av_freep)                           \
  X(av_get_packed_sample_fmt)           \
  X(av_log_set_level)                   \
  X(av_malloc)                          \
  X(av_sample_fmt_is_planar)            \
  X(av_strdup)                          \
  X(av_strerror)
#define DORV_FFMPEG_AVCODEC_FUNCTIONS(X) \
  X(av_codec_is_decoder)                 \
  X(av_codec_iterate)                    \
  X(av_packet_alloc)                     \
  X(av_packet_free)                      \
  X(av_packet_unref)                     \
  X(avcodec_alloc_context3)              \
  X(avcodec_find_decoder)                \
  X(avcodec_free_context)                \
  X(avcodec_get_name)                    \
  X(avcodec_open2)                       \
  X(avcodec_parameters_to_context)       \
  X(avcodec_receive_frame)               \
  X(avcodec_send_packet)
#define DORV_FFMPEG_AVFORMAT_FUNCTIONS(X) \
  X(av_find_best_stream)                  \
  X(av_read_frame)                        \
  X(avformat_alloc_context)               \
  X(avformat_close_input)                 \
  X(avformat_find_stream_info)            \
  X(avformat_open_input)                  \
  X(avio_alloc_context)                   \
  X(avio_context_free)

struct FfmpegLibrary {
#define DORV_FFMPEG_MEMBER(name) decltype(&::name) name = nullptr;
  DORV_FFMPEG_AVUTIL_FUNCTIONS(DORV_FFMPEG_MEMBER)
  DORV_FFMPEG_AVCODEC_FUNCTIONS(DORV_FFMPEG_MEMBER)
  DORV_FFMPEG_AVFORMAT_FUNCTIONS(DORV_FFMPEG_MEMBER)
#undef DORV_FFMPEG_MEMBER
};

// The loaded functions (never unloaded), or the error above.
Result<const FfmpegLibrary*> load_ffmpeg_library();

}  // namespace dorv::stt
