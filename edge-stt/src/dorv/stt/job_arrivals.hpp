// Word that a job was just written to the transcription store, so a running runtime scans the
// store at once instead of at its next tick. Only a hint: the tick's scan stays the rule, so a
// word no runtime hears costs nothing.
//
// Threads: `announce_new_job` may be called from any thread; a listener is a runtime task.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <mutex>

#include "dorv/common/runtime.hpp"

namespace dorv::stt {

// One runtime's ear: a word stays pending until the runtime takes it (several announcements
// before that make one).
//
// Waiting takes nothing, so a wait that loses a race (to the tick, to a model request) cannot
// take a word with it; the runtime takes the word just before the scan that covers it. Each
// wait has a channel of its own: once a receive on an Asio 1.81 channel has been cancelled, the
// channel refuses to hold a word sent while nobody receives, so a channel reused after a lost
// race would drop the next announcement.
class JobArrivalListener {
 public:
  JobArrivalListener();
  ~JobArrivalListener();
  JobArrivalListener(const JobArrivalListener&) = delete;
  JobArrivalListener& operator=(const JobArrivalListener&) = delete;

  // Resumes once a word is pending (at once when one already is); takes nothing.
  rt::Task<void> ready();

  // Takes the pending word: true when there was one.
  bool take();

  using Signal = rt::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Ear {
    std::mutex mutex;
    bool pending = false;
    std::shared_ptr<Signal> waiting;  // the current wait's channel, if a wait is on
  };

 private:
  std::shared_ptr<Ear> ear_;
};

// Tells every listening runtime that a job was written.
void announce_new_job();

}  // namespace dorv::stt
