// Word that a job was just written to the transcription store, so a running runtime scans the
// store at once instead of at its next tick. Only a hint: the tick's scan stays the rule, so a
// word no runtime hears costs nothing.
//
// Threads: `announce_new_job` may be called from any thread; a listener is a runtime task.
#pragma once

#include <memory>

#include "dorv/common/runtime.hpp"

namespace dorv::stt {

// One runtime's ear: a word stays pending until the runtime takes it (several announcements
// before that make one).
//
// Waiting takes nothing, so a wait that loses a race (to the tick, to a model request) cannot
// take a word with it; the runtime takes the word just before the scan that covers it. The wait
// is an `rt::WakeSignal`, which keeps a word announced while nobody waits, also after a wait
// that lost a race.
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

  struct Ear;  // shared with the announcers

 private:
  std::shared_ptr<Ear> ear_;
};

// Tells every listening runtime that a job was written.
void announce_new_job();

}  // namespace dorv::stt
