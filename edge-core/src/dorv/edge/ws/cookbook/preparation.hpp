// What happens to an admitted "start" between its first receipt and the kit's supervisor:
// the preparation step that `cookbook_run` hands the execution to.
//
// A preparation receives everything the request settled (folders, start fields, identity,
// archive URL, the receipt as created and written) and ends in one of three ways, which
// `cookbook_run` answers as they are:
// - the supervisor was started: the created receipt ("preparing");
// - preparation failed and recorded it with `receipt_write_failed`: that failed receipt;
// - a bare error code (for instance "storage_unavailable" when even that record failed).
//
// Until this build carries the kit runner, the default preparation records the failure
// "cookbook_runner_unavailable" at once, so the service never sees "preparing" for work that
// will not run.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/ws/cookbook/receipt.hpp"
#include "dorv/edge/ws/cookbook/request.hpp"

namespace dorv::edge::ws::cookbook {

struct CookbookPreparationRequest {
  std::filesystem::path execution_dir;
  std::filesystem::path store_root;  // canonical
  Start start;
  Identity expected;
  std::string archive_url;
  Json receipt;  // as created at admission and written
  WallClock now;
};

class CookbookPreparation {
 public:
  virtual ~CookbookPreparation() = default;
  // Runs on the blocking pool, after the admission lock was released. The value is the
  // receipt to answer with; the error is a bare reply code.
  virtual Result<Json> prepare(const CookbookPreparationRequest& request) = 0;
};

// Records "cookbook_runner_unavailable" in the receipt and answers it.
class UnavailablePreparation final : public CookbookPreparation {
 public:
  Result<Json> prepare(const CookbookPreparationRequest& request) override;
};

}  // namespace dorv::edge::ws::cookbook
