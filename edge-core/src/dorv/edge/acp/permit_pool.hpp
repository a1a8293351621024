// The counting semaphore that bounds how many management calls (session open, configuration
// set and probe) run at once for one agent. A call takes a permit without waiting or fails at
// once; the permit goes back when its `ManagementCalls::Permit` is dropped. Closing refuses
// every later take (permits already out are still given back).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace dorv::edge::acp {

class ManagementCalls {
 public:
  explicit ManagementCalls(std::size_t permits);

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
    friend class ManagementCalls;
    struct State;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // One permit, or none when the semaphore is closed or has none free. Never waits.
  std::optional<Permit> try_take();

 private:
  std::shared_ptr<Permit::State> state_;
};

// The refusal of a management call that finds no free permit (it carries no error code).
inline constexpr std::string_view kManagementCapacityExceeded = "ACP management call capacity exceeded";

// The permits of a new agent's `management_calls`. Runtimes are never built in the desktop
// program; one call at a time per agent is the safe choice until they are.
inline constexpr std::size_t kManagementCallPermits = 1;

}  // namespace dorv::edge::acp
