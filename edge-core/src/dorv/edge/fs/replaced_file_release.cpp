#include "dorv/edge/fs/replaced_file_release.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace dorv::edge {
namespace {

// The release thread and its queue. Never destroyed: the thread may still be closing a
// descriptor while the process exits, and the system closes whatever is left then.
class ReleaseQueue {
 public:
  // False when the queue is full: the caller closes `fd` itself.
  bool offer(int fd) {
    {
      std::lock_guard lock(mutex_);
      if (pending_.size() >= kMaxPendingReleases) return false;
      if (!started_) {
        try {
          std::thread([this] { run(); }).detach();
        } catch (const std::system_error&) {
          return false;  // no thread to be had: the caller frees the file itself
        }
        started_ = true;
      }
      pending_.push_back(fd);
    }
    wake_.notify_one();
    return true;
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      int fd = -1;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !pending_.empty(); });
        fd = pending_.front();
        pending_.pop_front();
      }
      ::close(fd);  // the replaced file's storage is freed here
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<int> pending_;
  bool started_ = false;
};

ReleaseQueue& release_queue() {
  static auto* queue = new ReleaseQueue();
  return *queue;
}

}  // namespace

ReplacedFile::~ReplacedFile() {
  if (fd_ >= 0) ::close(fd_);
}

ReplacedFile keep_replaced_file(const std::filesystem::path& target) {
  // No file yet, or one that cannot be opened even by path: nothing is held, and the rename
  // frees whatever it replaces itself.
  return ReplacedFile(::open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

void release_replaced_file(ReplacedFile file) {
  const int fd = file.release();
  if (fd < 0) return;
  if (!release_queue().offer(fd)) ::close(fd);
}

}  // namespace dorv::edge
