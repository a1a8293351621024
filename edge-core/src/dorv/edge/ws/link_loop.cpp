#include "dorv/edge/ws/link_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>

#include <thread>

namespace dorv::edge::ws {
namespace {

struct LinkLoop {
  // The hint tells asio that one thread runs the loop: its own posts skip the locks.
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};

  LinkLoop() {
    std::thread thread([this] {
      pthread_setname_np(pthread_self(), "dorv-link");
      context.run();
    });
    thread.detach();  // the loop lives as long as the process
  }
};

}  // namespace

boost::asio::any_io_executor link_loop_executor() {
  static auto* loop = new LinkLoop;  // never destroyed: tasks may run during exit
  return loop->context.get_executor();
}

}  // namespace dorv::edge::ws
