// `PermitPool`: a counting semaphore taken without waiting, the one permit type of a running
// agent: its management calls (session open, configuration set and probe), its sessions being
// opened and its prompt requests being prepared each have a pool of their own.
//
// A caller takes a permit or fails at once, never waits; the permit goes back when its
// `PermitPool::Permit` is dropped, from any thread. Closing refuses every later take (permits
// already out are still given back).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

namespace dorv::edge::acp {

class PermitPool {
 public:
  explicit PermitPool(std::size_t permits);

  std::size_t available() const;
  bool closed() const;
  void close();

  class Permit {
   public:
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit();

   private:
    friend class PermitPool;
    struct State;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // One permit, or none when the semaphore is closed or has none free. Never waits.
  std::optional<Permit> try_take();

 private:
  std::shared_ptr<Permit::State> state_;
};

}  // namespace dorv::edge::acp
