#include "dorv/stt/job_arrivals.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "dorv/common/async_sync.hpp"

namespace dorv::stt {

struct JobArrivalListener::Ear {
  std::atomic<bool> pending{false};
  rt::WakeSignal wake{rt::io().get_executor()};
};

namespace {

struct Listeners {
  std::mutex mutex;
  std::vector<std::weak_ptr<JobArrivalListener::Ear>> ears;
};

Listeners& listeners() {
  static auto* instance = new Listeners;  // never destroyed: announcements may come until exit
  return *instance;
}

}  // namespace

JobArrivalListener::JobArrivalListener() : ear_(std::make_shared<Ear>()) {
  auto& all = listeners();
  std::lock_guard lock(all.mutex);
  all.ears.push_back(ear_);
}

JobArrivalListener::~JobArrivalListener() {
  auto& all = listeners();
  std::lock_guard lock(all.mutex);
  std::erase_if(all.ears, [this](const auto& weak) {
    auto held = weak.lock();
    return !held || held == ear_;
  });
}

rt::Task<void> JobArrivalListener::ready() {
  // A notice without a word (one the runtime took meanwhile) only makes it look again.
  while (!ear_->pending.load()) {
    if (auto ec = co_await ear_->wake.wait()) throw boost::system::system_error(ec);
  }
}

bool JobArrivalListener::take() { return ear_->pending.exchange(false); }

void announce_new_job() {
  std::vector<std::shared_ptr<JobArrivalListener::Ear>> ears;
  {
    auto& all = listeners();
    std::lock_guard lock(all.mutex);
    for (const auto& weak : all.ears)
      if (auto ear = weak.lock()) ears.push_back(std::move(ear));
  }
  for (auto& ear : ears) {
    ear->pending.store(true);  // before the notice, which the wait follows with a look at it
    ear->wake.notify();
  }
}

}  // namespace dorv::stt
