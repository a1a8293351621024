// For tests of commands: `RecordedCall` builds an `InvokeRequest` whose responder records every
// answer together with the thread that gave it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dorv/shell/app.hpp"
#include "dorv/shell/ipc.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::testing {

struct Answer {
  bool ok = false;
  std::string body;  // JSON text: the result, or the error as a JSON string
  std::thread::id thread;
};

// One call and every answer it received (one reaches the page; later ones are counted).
class RecordedCall {
 public:
  RecordedCall(std::shared_ptr<shell::AppHandle> app, std::string command, shell::Payload payload,
               std::string label = "main");

  shell::InvokeRequest& request() { return request_; }
  // Waits up to `timeout` for the first answer.
  std::optional<Answer> wait(std::chrono::milliseconds timeout = ::dorv::testing::kEventuallyLimit);
  // Every answer given, the ones the responder kept from the page included.
  std::size_t answer_count() const;
  // Lets go of the request's own hold on the responder and waits up to `timeout` until every
  // other holder (the dispatcher, a task) has let go of it too: from then on no answer can
  // arrive, so `answer_count()` is final. False when a holder still keeps it.
  bool wait_released(std::chrono::milliseconds timeout = ::dorv::testing::kEventuallyLimit);
  // The error text of the first answer ("" for a success or no answer).
  std::string error();

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::vector<Answer> answers;
    std::size_t ignored = 0;  // answers after the first, which never reach the sink
    bool released = false;  // the responder's sink is gone
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  shell::InvokeRequest request_;
};

}  // namespace dorv::testing
