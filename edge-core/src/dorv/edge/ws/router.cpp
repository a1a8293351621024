#include "dorv/edge/ws/router.hpp"

namespace dorv::edge::ws {
namespace {

class NullRouter final : public ConnectionRouter {
 public:
  void route(std::string_view) override {}
  void end() override {}
};

}  // namespace

RouterFactory default_router_factory() {
  return [](const LinkContext&, const OutboxSender&, const std::string&) {
    return std::make_unique<NullRouter>();
  };
}

// No agent session runs on the desktop yet, so no permission request can be waiting.
void fall_back_pending_permissions() {}

}  // namespace dorv::edge::ws
