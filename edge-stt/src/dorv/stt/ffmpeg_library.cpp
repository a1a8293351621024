#include "dorv/stt/ffmpeg_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>

namespace dorv::stt {
namespace {

// The file names the build's headers stand for: the ABI changes only with the major version.
std::string soname(const char* library, int major) { return fmt::format("lib{}.so.{}", library, major); }

Result<void*> open_library(const char* library, int major) {
  const std::string name = soname(library, major);
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return Err(fmt::format("load the audio decoder: {}", why ? why : name));
  }
  return handle;
}

template <class Function>
Status resolve(void* handle, const char* library, const char* symbol, Function& out) {
  dlerror();
  void* address = dlsym(handle, symbol);
  if (!address) {
    const char* why = dlerror();
    return Err(fmt::format("load the audio decoder: {}", why ? why : fmt::format("lib{} lacks {}", library, symbol)));
  }
  out = reinterpret_cast<Function>(address);
  return {};
}

Result<FfmpegLibrary> open_all() {
  // Opened in dependency order; each handle is kept for the life of the process.
  void* avutil = DORV_TRY(open_library("avutil", LIBAVUTIL_VERSION_MAJOR));
  void* avcodec = DORV_TRY(open_library("avcodec", LIBAVCODEC_VERSION_MAJOR));
  void* avformat = DORV_TRY(open_library("avformat", LIBAVFORMAT_VERSION_MAJOR));
  FfmpegLibrary library;
#define DORV_FFMPEG_RESOLVE(handle, name) DORV_TRY(resolve(handle, #handle, #name, library.name));
#define DORV_FFMPEG_AVUTIL(name) DORV_FFMPEG_RESOLVE(avutil, name)
#define DORV_FFMPEG_AVCODEC(name) DORV_FFMPEG_RESOLVE(avcodec, name)
#define DORV_FFMPEG_AVFORMAT(name) DORV_FFMPEG_RESOLVE(avformat, name)
  DORV_FFMPEG_AVUTIL_FUNCTIONS(DORV_FFMPEG_AVUTIL)
  DORV_FFMPEG_AVCODEC_FUNCTIONS(DORV_FFMPEG_AVCODEC)
  DORV_FFMPEG_AVFORMAT_FUNCTIONS(DORV_FFMPEG_AVFORMAT)
#undef DORV_FFMPEG_AVFORMAT
#undef DORV_FFMPEG_AVCODEC
#undef DORV_FFMPEG_AVUTIL
#undef DORV_FFMPEG_RESOLVE
  return library;
}

}  // namespace

Result<const FfmpegLibrary*> load_ffmpeg_library() {
  // A function-local static is initialised once, also when several decodes start together.
  static const Result<FfmpegLibrary> loaded = open_all();
  if (!loaded) return Err(loaded.error());
  return &*loaded;
}

}  // namespace dorv::stt
