// Word that a job was just written to the transcription store, so a running runtime scans the
// store at once instead of at its next tick. Only a hint: the tick's scan stays the rule, so a
// lost or early word costs at most one tick, and a word no runtime hears costs nothing.
//
// Threads: `announce_new_job` may be called from any thread; a listener is a runtime task.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>

#include "dorv/common/runtime.hpp"

namespace dorv::stt {

// One runtime's ear: holds at most one pending word (several announcements before it listens
// again make one).
class JobArrivalListener {
 public:
  JobArrivalListener();
  ~JobArrivalListener();
  JobArrivalListener(const JobArrivalListener&) = delete;
  JobArrivalListener& operator=(const JobArrivalListener&) = delete;

  // Resumes once a job was announced since the last wait (at once when one already was).
  rt::Task<void> wait();

  using Signal = rt::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 private:
  std::shared_ptr<Signal> signal_;
};

// Tells every listening runtime that a job was written.
void announce_new_job();

}  // namespace dorv::stt
