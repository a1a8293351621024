#include "dorv/edge/ws/cookbook/preparation.hpp"

#include "dorv/edge/ws/cookbook/codes.hpp"

namespace dorv::edge::ws::cookbook {

Result<Json> UnavailablePreparation::prepare(const CookbookPreparationRequest& request) {
  return receipt_write_failed(request.execution_dir, request.receipt, kRunnerUnavailable,
                              request.now());
}

}  // namespace dorv::edge::ws::cookbook
