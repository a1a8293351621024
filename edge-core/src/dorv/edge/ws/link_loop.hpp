// The link's own event loop: one thread that runs every connection task, its reader, router,
// request handlers, outbox writer and timers.
//
// A request's round trip (socket read → router → handler → outbox → socket write) then stays
// on one thread, as in a browser's or Node's event loop: each hand-off is a push on that
// thread's own queue, never a wake-up of another thread. On the shared runtime a strand
// runs on whichever worker picks it up, so the same trip woke two or three threads.
//
// Nothing may block this thread: blocking work goes to the blocking pool
// (`rt::run_blocking`), and `outbox_send_blocking` is for pool threads only. Created on first
// use, never destroyed (tasks may still run while the process exits), like the runtime.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace dorv::edge::ws {

boost::asio::any_io_executor link_loop_executor();

}  // namespace dorv::edge::ws
