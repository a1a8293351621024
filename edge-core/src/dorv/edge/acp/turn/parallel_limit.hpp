// How many prompt turns of one agent run at once: a counting semaphore whose permits are
// waited for in arrival order.
//
// Guarantees: a permit goes back when its `Permit` is dropped, to the longest waiter first. A
// wait that is abandoned (its task dropped, or a race it lost) leaves the queue and never keeps a
// permit: one handed to it meanwhile goes on to the next waiter. After `close` every wait,
// also one already waiting, ends without a permit, and permits already out still go back.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "dorv/common/runtime.hpp"

namespace dorv::edge::acp {

class TurnParallelLimit {
 public:
  explicit TurnParallelLimit(std::size_t permits);

  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    Permit(const Permit&) = delete;
    ~Permit();

   private:
    friend class TurnParallelLimit;
    struct Holder;
    explicit Permit(std::shared_ptr<Holder> holder) : holder_(std::move(holder)) {}
    std::shared_ptr<Holder> holder_;
  };

  // A permit once one is free; nothing when the limit is (or gets) closed.
  rt::Task<std::optional<Permit>> acquire();
  void close();
  bool closed() const;
  std::size_t available() const;
  std::size_t waiting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dorv::edge::acp
