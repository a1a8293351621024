// Where a running turn receives its session's `session/update` notifications.
//
// While a turn is registered on its session's record (from its dispatch until its prompt's
// waiter is let go), the session's updates are handed to the turn's sink, one at a time, in the
// order the agent wrote them, on the channel's reader. The sink must not block: it runs between
// two lines of the agent's output (the link's turn handlers keep the text and forward frames).
#pragma once

#include <functional>
#include <utility>

#include "dorv/common/json.hpp"

namespace dorv::edge::acp {

class TurnUpdateSink {
 public:
  using Handler = std::function<void(const Json& params)>;
  explicit TurnUpdateSink(Handler handler) : handler_(std::move(handler)) {}
  TurnUpdateSink(const TurnUpdateSink&) = delete;
  TurnUpdateSink& operator=(const TurnUpdateSink&) = delete;

  // `params` is the notification's params object as the agent sent it.
  void deliver(const Json& params) const {
    if (handler_) handler_(params);
  }

 private:
  Handler handler_;
};

}  // namespace dorv::edge::acp
