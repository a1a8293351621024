#include "dorv/edge/ws/link_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>

#include <chrono>
#include <thread>

#include "dorv/common/thread_latency.hpp"

namespace dorv::edge::ws {
namespace {

// How long the loop keeps polling after its last piece of work before it sleeps. The service's
// next frame (a request after our reply, the answer to our request) usually comes within tens
// of microseconds; waking a sleeping thread costs about that much again on a virtual machine,
// where the core it slept on may have been halted. It polls only while a CPU is spare: on a
// busy machine a poller waits behind the others, a sleeper (with its short slices) does not.
constexpr std::chrono::microseconds kStayAwake{50};

void run_staying_awake_after_work(boost::asio::io_context& context) {
  using Clock = std::chrono::steady_clock;
  ask_for_short_time_slices();
  SpareCpu spare_cpu;
  while (context.run_one() > 0) {
    if (!spare_cpu.now()) continue;
    auto until = Clock::now() + kStayAwake;
    while (Clock::now() < until) {
      if (context.poll() > 0) until = Clock::now() + kStayAwake;
    }
  }
}

struct LinkLoop {
  // The hint tells asio that one thread runs the loop: its own posts skip the locks.
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};

  LinkLoop() {
    std::thread thread([this] {
      pthread_setname_np(pthread_self(), "dorv-link");
      run_staying_awake_after_work(context);
    });
    thread.detach();  // the loop lives as long as the process
  }
};

LinkLoop& link_loop() {
  static auto* loop = new LinkLoop;  // never destroyed: tasks may run during exit
  return *loop;
}

}  // namespace

boost::asio::any_io_executor link_loop_executor() { return link_loop().context.get_executor(); }

}  // namespace dorv::edge::ws
