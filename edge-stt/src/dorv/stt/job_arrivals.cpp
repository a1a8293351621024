#include "dorv/stt/job_arrivals.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

namespace dorv::stt {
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
  std::shared_ptr<Signal> signal;
  {
    std::lock_guard lock(ear_->mutex);
    if (ear_->pending) co_return;
    signal = std::make_shared<Signal>(rt::io().get_executor(), 1);
    ear_->waiting = signal;
  }
  co_await signal->async_receive(rt::asio::use_awaitable);
}

bool JobArrivalListener::take() {
  std::lock_guard lock(ear_->mutex);
  const bool was = ear_->pending;
  ear_->pending = false;
  return was;
}

void announce_new_job() {
  std::vector<std::shared_ptr<JobArrivalListener::Signal>> waiting;
  {
    auto& all = listeners();
    std::lock_guard lock(all.mutex);
    for (const auto& weak : all.ears) {
      auto ear = weak.lock();
      if (!ear) continue;
      std::lock_guard ear_lock(ear->mutex);
      ear->pending = true;
      if (ear->waiting) waiting.push_back(std::move(ear->waiting));
      ear->waiting.reset();
    }
  }
  // A wait that is gone (it lost its race) leaves a channel nobody receives on: the send is
  // refused or kept there, and either way the word itself stays pending.
  for (auto& signal : waiting) (void)signal->try_send(boost::system::error_code());
}

}  // namespace dorv::stt
