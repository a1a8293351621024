#include "recording/finalize.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "dorv/common/log.hpp"
#include "dorv/common/wav.hpp"
#include "upload_queue/upload_queue.hpp"

namespace dorv::app {

namespace fs = std::filesystem;

namespace {

// The next sample of one side: 0 once it has ended; a cut file (its header promises more
// than it holds) is a read error at the point where it ends.
Result<std::int16_t> next_sample(wav::Reader& reader, bool& ended, const char* side) {
  if (ended) return std::int16_t{0};
  auto sample = reader.next();
  if (!sample) return Err(fmt::format("read {}: {}", side, sample.error()));
  if (*sample) return **sample;
  ended = true;
  if (reader.truncated()) {
    return Err(fmt::format("read {}: the file ends before the end its header gives", side));
  }
  return std::int16_t{0};
}

// fdatasync of `path`, or fsync of the folder with `directory`; the system's text on failure.
Status flush_to_disk(const fs::path& path, bool directory) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return Err(std::string(std::strerror(errno)));
  int rc = directory ? ::fsync(fd) : ::fdatasync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return Err(std::string(std::strerror(e)));
  return {};
}

}  // namespace

Result<std::uint64_t> merge_stereo_wav(const fs::path& mic_path, const fs::path& sys_path,
                                       const fs::path& output) {
  auto left = wav::Reader::open(mic_path);
  if (!left) return Err(fmt::format("open {}: {}", mic_path.string(), left.error()));
  auto right = wav::Reader::open(sys_path);
  if (!right) return Err(fmt::format("open {}: {}", sys_path.string(), right.error()));
  const auto left_rate = left->format().sample_rate;
  const auto right_rate = right->format().sample_rate;
  if (left_rate != right_rate) {
    return Err(fmt::format("sample-rate mismatch: {} = {} Hz, {} = {} Hz", mic_path.string(), left_rate,
                           sys_path.string(), right_rate));
  }

  auto writer = wav::Writer::create(output, wav::Format{2, left_rate, 16});
  if (!writer) return Err(fmt::format("create {}: {}", output.string(), writer.error()));
  if (auto header = writer->write_header(); !header) {
    return Err(fmt::format("create {}: {}", output.string(), header.error()));
  }

  // Both readers and the writer buffer, so this streams in blocks with constant memory. On an
  // error the writer, when dropped, still completes the header for the frames written so far.
  bool left_ended = false, right_ended = false;
  for (;;) {
    auto l = next_sample(*left, left_ended, "left");
    if (!l) return Err(std::move(l).error());
    auto r = next_sample(*right, right_ended, "right");
    if (!r) return Err(std::move(r).error());
    if (left_ended && right_ended) break;
    if (auto w = writer->write_sample(*l); !w) return Err(fmt::format("write left: {}", w.error()));
    if (auto w = writer->write_sample(*r); !w) return Err(fmt::format("write right: {}", w.error()));
  }
  if (auto done = writer->finalize(); !done) return Err(fmt::format("finalize: {}", done.error()));

  // The stop deletes the sources right after this answer: the merged file must be on disk
  // first, its data and its name in the folder.
  if (auto synced = flush_to_disk(output, false); !synced) return Err(fmt::format("finalize: {}", synced.error()));
  fs::path folder = output.parent_path();
  if (folder.empty()) folder = ".";
  if (auto synced = flush_to_disk(folder, true); !synced) return Err(fmt::format("finalize: {}", synced.error()));

  std::error_code ec;
  const auto size = fs::file_size(output, ec);
  if (ec) return Err(fmt::format("stat output: {}", ec.message()));
  return static_cast<std::uint64_t>(size);
}

void finalize_recording(shell::AppHandle& app, const FinishedRecording& recording) {
  UploadEntry entry;
  entry.id = recording.id;
  entry.wav_path = recording.wav_path;
  entry.created_at_ms = recording.started_at_ms;
  entry.duration_secs = recording.duration_secs;
  entry.bytes = recording.bytes;
  entry.detected_platform = recording.detected_platform;
  entry.detected_title = recording.detected_title;
  entry.explicit_title = recording.explicit_title;
  if (auto queued = enqueue_upload(std::move(entry)); !queued) {
    log::logger("dorv_desktop_lib::recording::finalize")->error("upload_queue enqueue failed: {}", queued.error());
  }
  shell::run_on_main_thread([app = app.shared_from_this()] { app->emit("upload-queue:changed", nullptr); });
}

}  // namespace dorv::app
