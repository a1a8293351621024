#include "dorv/edge/fs/replaced_file_release.hpp"

#include <fcntl.h>
#include <pthread.h>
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
  static ReleaseQueue& instance() {
    static auto* queue = new ReleaseQueue();
    return *queue;
  }

  // False when the queue is full: the caller closes `fd` itself.
  bool offer(int fd) {
    Shared& shared = *shared_;
    {
      std::lock_guard lock(shared.mutex);
      if (shared.pending.size() >= kMaxPendingReleases) return false;
      if (!shared.started) {
        try {
          std::thread([&shared] { run(shared); }).detach();
        } catch (const std::system_error&) {
          return false;  // no thread to be had: the caller frees the file itself
        }
        shared.started = true;
      }
      shared.pending.push_back(fd);
    }
    shared.wake.notify_one();
    return true;
  }

  void free_waiting() {
    Shared& shared = *shared_;
    std::deque<int> taken;
    {
      std::lock_guard lock(shared.mutex);
      taken.swap(shared.pending);
    }
    for (int fd : taken) ::close(fd);
    // The file the thread may have taken just before: freed once it finishes.
    std::unique_lock lock(shared.mutex);
    shared.freed.wait(lock, [&] { return !shared.freeing; });
  }

  void hold(bool held) {
    Shared& shared = *shared_;
    {
      std::lock_guard lock(shared.mutex);
      shared.held = held;
    }
    shared.wake.notify_one();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;   // something to free, or the hold ended
    std::condition_variable freed;  // the thread finished freeing a file
    std::deque<int> pending;
    bool freeing = false;  // the thread is closing a file it took from `pending`
    bool held = false;     // see ReleaseHoldForTesting
    bool started = false;
  };

  ReleaseQueue() {
    // A child made by fork has none of the parent's threads, and the queue's mutex and
    // condition may be in the middle of the parent's use: the child lets go of the pending
    // files at once and starts over with a queue of its own (the old one is abandoned, never
    // touched again). Holding the mutex across the fork keeps the pending list whole.
    ::pthread_atfork([] { instance().shared_->mutex.lock(); }, [] { instance().shared_->mutex.unlock(); },
                     [] {
                       ReleaseQueue& queue = instance();
                       for (int fd : queue.shared_->pending) ::close(fd);
                       queue.shared_ = new Shared();
                     });
  }

  [[noreturn]] static void run(Shared& shared) {
    for (;;) {
      int fd = -1;
      {
        std::unique_lock lock(shared.mutex);
        shared.wake.wait(lock, [&] { return !shared.pending.empty() && !shared.held; });
        fd = shared.pending.front();
        shared.pending.pop_front();
        shared.freeing = true;
      }
      ::close(fd);  // the replaced file's storage is freed here
      {
        std::lock_guard lock(shared.mutex);
        shared.freeing = false;
      }
      shared.freed.notify_all();
    }
  }

  Shared* shared_ = new Shared();
};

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
  if (!ReleaseQueue::instance().offer(fd)) ::close(fd);
}

void free_waiting_replaced_files() { ReleaseQueue::instance().free_waiting(); }

ReleaseHoldForTesting::ReleaseHoldForTesting() { ReleaseQueue::instance().hold(true); }

ReleaseHoldForTesting::~ReleaseHoldForTesting() { ReleaseQueue::instance().hold(false); }

}  // namespace dorv::edge
