// Multipart uploads of the brand web app (`brand_upload`): file parts come inline (Base64)
// or from files the user picked or dropped (the picked-path gate), plain fields beside them,
// sent through the brand network policy and client. Every status is a reply.
//
// What it guarantees:
// - A URL the policy refuses fails before any file is looked at; a file that fails the gate,
//   names both or neither source, has bad Base64 or pushes a running total past its cap
//   fails before the network is touched.
// - Picked files are regular files only (a FIFO or a device fails at once), and they stay on
//   disk: each is read while the request goes out, on the blocking pool, in pieces straight
//   into libcurl's send buffer, so no file is held in memory. Its size is taken after the
//   permit (and counted toward the cap again); a file that changes size or fails a read while
//   it is sent fails the upload with "brand_upload: read {path}: {why}", never a shortened or
//   padded part answered as a success.
// - No picked file is held open while the upload waits: each is opened when the gate admits
//   it, to check it and learn which file it is (device and inode), and closed again; it is
//   opened again, one at a time, to measure it after the permit and to send its bytes, and
//   closed once its part is read. So an upload of thousands of files needs a descriptor or
//   two, not one per file. Each of those opens follows no link and must find the admitted
//   file (the same device and inode): a path swapped for a link or for another file since the
//   gate fails with the gate's text, "brand_upload: path not picked via brand_pick_files:
//   {path}", and nothing of the other file is sent.
// - At most two uploads that carry picked bytes are past the permit gate at once; the others
//   wait in arrival order, and a permit comes back on every path (also cancellation).
// - Inline bytes are handed to libcurl by reference, so each is held once.
// - A file named by several parts is checked once and measured once, whatever the spelling of
//   its path (the same device and inode). A picked file that cannot be read, at whichever
//   open or read (deleted after the upload began, no permission, no descriptor left, a
//   failed read), fails with "brand_upload: read {path}: {why}" naming its canonical path;
//   only a failed fstat when the gate admits it says "brand_upload: stat {path}: {why}".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "brand/picked_paths.hpp"
#include "brand/requests.hpp"
#include "dorv/common/async_sync.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::app {

inline constexpr std::uint64_t kUploadInlineLimit = 104'857'600;  // decoded Base64, 100 MiB
inline constexpr std::uint64_t kUploadPickedLimit = 524'288'000;  // picked files, 500 MiB

// "brand_upload: upload too large ({total} bytes exceeds the {limit}-byte limit)"
std::string brand_upload_cap_error(std::uint64_t total, std::uint64_t limit);

// The whole-request time limit: `base` plus one second per 131,072 picked bytes, at most
// 1,680 s more (120 s + that is the command's limit; inline bytes add nothing).
std::chrono::milliseconds upload_time_limit(std::uint64_t picked_total,
                                            std::chrono::milliseconds base = std::chrono::seconds(120));

// Checks a media type: type "/" subtype (tokens), then any number of "; name=value"
// parameters (value a token or a quoted string), white space around the separators. The
// error describes what is wrong and where.
Status parse_media_type(std::string_view text);

// A counting semaphore whose waiters are served in arrival order, for coroutines.
class UploadPermits {
 public:
  explicit UploadPermits(int permits) : available_(permits) {}

  // Held for as long as the object lives; moving hands it on.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(UploadPermits* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { reset(); }
    void reset();

   private:
    UploadPermits* owner_ = nullptr;
  };

  // Resumes with a permit; a cancelled wait leaves its place (or its granted permit) behind.
  rt::Task<Permit> acquire();
  int available() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    rt::AsyncEvent granted;
  };
  void release();
  void abandon(const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mutex_;
  int available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The process's one gate for picked-file uploads (2 permits), created on first use.
UploadPermits& upload_path_gate();

// What a test may shorten: the base of the time limit and the reply's memory cap.
struct UploadSettings {
  std::chrono::milliseconds base_time_limit = std::chrono::seconds(120);
  std::uint64_t body_cap = 104'857'600;
};

// The whole command after its argument was read: {"status", "body"} or one error text.
rt::Task<Result<Json>> run_brand_upload(std::shared_ptr<PickedPaths> registry, BrandUploadRequest req,
                                        UploadSettings settings, UploadPermits& permits);

}  // namespace dorv::app
