#include "dorv/stt/job_arrivals.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace dorv::stt {
namespace {

struct Listeners {
  std::mutex mutex;
  std::vector<std::weak_ptr<JobArrivalListener::Signal>> signals;
};

Listeners& listeners() {
  static auto* instance = new Listeners;  // never destroyed: announcements may come until exit
  return *instance;
}

}  // namespace

JobArrivalListener::JobArrivalListener()
    : signal_(std::make_shared<Signal>(rt::io().get_executor(), 1)) {
  auto& all = listeners();
  std::lock_guard lock(all.mutex);
  all.signals.push_back(signal_);
}

JobArrivalListener::~JobArrivalListener() {
  auto& all = listeners();
  std::lock_guard lock(all.mutex);
  std::erase_if(all.signals, [this](const auto& weak) {
    auto held = weak.lock();
    return !held || held == signal_;
  });
}

rt::Task<void> JobArrivalListener::wait() {
  co_await signal_->async_receive(rt::asio::use_awaitable);
}

void announce_new_job() {
  std::vector<std::shared_ptr<JobArrivalListener::Signal>> signals;
  {
    auto& all = listeners();
    std::lock_guard lock(all.mutex);
    for (const auto& weak : all.signals)
      if (auto held = weak.lock()) signals.push_back(std::move(held));
  }
  // A full channel already holds a word: this one merges with it.
  for (auto& signal : signals) (void)signal->try_send(boost::system::error_code());
}

}  // namespace dorv::stt
