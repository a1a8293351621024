#include "recording/finalize.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "dorv/common/log.hpp"
#include "dorv/common/wav.hpp"
#include "upload_queue/upload_queue.hpp"

namespace dorv::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMergeBlockBytes = 1 << 20;

// Up to `out.size()` samples of one side; 0 once it has ended. A cut file (its header
// promises more than it holds) ends in a read error at the point where it ends: `error` is
// set and the samples before it are answered, so the output keeps their frames.
Result<std::size_t> next_block(wav::Reader& reader, std::span<std::int16_t> out, bool& ended, const char* side,
                               std::optional<std::string>& error) {
  if (ended) return std::size_t{0};
  auto got = reader.read(out);
  if (!got) return Err(fmt::format("read {}: {}", side, got.error()));
  if (*got < out.size()) {
    ended = true;
    if (reader.truncated()) error = fmt::format("read {}: the file ends before the end its header gives", side);
  }
  return *got;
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

  // Large blocks, and the output handed to writeback as it goes: the final flush then waits
  // for the last blocks only.
  auto writer = wav::Writer::create(output, wav::Format{2, left_rate, 16}, wav::Create::Truncate,
                                    wav::WriterOptions{.buffer_bytes = kMergeBlockBytes, .start_writeback = true});
  if (!writer) return Err(fmt::format("create {}: {}", output.string(), writer.error()));
  if (auto header = writer->write_header(); !header) {
    return Err(fmt::format("create {}: {}", output.string(), header.error()));
  }
  left->set_buffer_bytes(kMergeBlockBytes / 2);
  right->set_buffer_bytes(kMergeBlockBytes / 2);

  // Streams block by block with constant memory. On an error the writer, when dropped, still
  // completes the header for the frames written so far.
  constexpr std::size_t kFrames = kMergeBlockBytes / 4;
  std::vector<std::int16_t> l(kFrames), r(kFrames), frames(2 * kFrames);
  bool left_ended = false, right_ended = false;
  while (!left_ended || !right_ended) {
    std::optional<std::string> left_error, right_error;
    auto nl = next_block(*left, l, left_ended, "left", left_error);
    if (!nl) return Err(std::move(nl).error());
    auto nr = next_block(*right, r, right_ended, "right", right_error);
    if (!nr) return Err(std::move(nr).error());
    std::size_t n = std::max(*nl, *nr);
    // A side that ends in an error ends the output at that point.
    if (left_error) n = *nl;
    if (right_error) n = std::min(n, *nr);
    std::fill(l.begin() + static_cast<std::ptrdiff_t>(std::min(*nl, n)), l.begin() + static_cast<std::ptrdiff_t>(n), 0);
    std::fill(r.begin() + static_cast<std::ptrdiff_t>(std::min(*nr, n)), r.begin() + static_cast<std::ptrdiff_t>(n), 0);
    for (std::size_t i = 0; i < n; ++i) {
      frames[2 * i] = l[i];
      frames[2 * i + 1] = r[i];
    }
    if (auto w = writer->write_samples({frames.data(), 2 * n}); !w) {
      // The frame that did not fit: its left sample when the data so far are whole frames.
      return Err(fmt::format("write {}: {}", writer->data_bytes() % 4 == 0 ? "left" : "right", w.error()));
    }
    if (left_error) return Err(std::move(*left_error));
    if (right_error) return Err(std::move(*right_error));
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
