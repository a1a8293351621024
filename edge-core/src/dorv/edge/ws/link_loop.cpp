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

LinkLoop& link_loop() {
  static auto* loop = new LinkLoop;  // never destroyed: tasks may run during exit
  return *loop;
}

}  // namespace

boost::asio::any_io_executor link_loop_executor() { return link_loop().context.get_executor(); }

bool running_in_link_loop() { return link_loop().context.get_executor().running_in_this_thread(); }

}  // namespace dorv::edge::ws
