// Linked into the keeper's tests: starts a thread the way some libraries do when they are loaded,
// before the program's own code runs (and so before the keeper's). The keeper cannot block
// signals there, so the kernel may hand a child's SIGCHLD to this thread.
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<bool> created{false};

__attribute__((constructor)) void start_a_thread_at_load() {
  std::thread([] {
    for (;;) ::pause();
  }).detach();
  created = true;
}

}  // namespace

bool library_thread_created() { return created.load(); }
