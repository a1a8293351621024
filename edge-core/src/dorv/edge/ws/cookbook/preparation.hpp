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
// `KitPreparation` is the product's: download, checksum, archive.zip, extraction,
// kit-request.json, runner.py, then the supervisor (runner.py) is started and left to run on
// its own; from then on only the supervisor writes the receipt. Any failure after admission
// removes the staging files (archive.zip, package/, kit-request.json, runner.py), so a
// "preparing" receipt never outlives work that will not run.
#pragma once

#include <filesystem>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "dorv/common/json.hpp"
#include "dorv/edge/ws/cookbook/archive.hpp"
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

inline constexpr std::string_view kKitRequestFile = "kit-request.json";
inline constexpr std::string_view kRunnerFile = "runner.py";

struct KitPreparationOptions {
  ArchiveFetch fetch;
  std::chrono::milliseconds extraction_limit = kExtractionLimit;
  // Where "python3" is looked up; nullopt means `tool_search_path()`.
  std::optional<std::string> search_path;
};

class KitPreparation final : public CookbookPreparation {
 public:
  explicit KitPreparation(KitPreparationOptions options = {}) : options_(std::move(options)) {}
  Result<Json> prepare(const CookbookPreparationRequest& request) override;

 private:
  KitPreparationOptions options_;
};

// kit-request.json's value: {"action","answers","digest" (null when absent),"expected"}.
Json kit_request(const Start& start, const Identity& expected);

// The supervisor's command: `python` running folder/runner.py on the execution folder and
// the store root.
ChildCommand supervisor_command(ChildCommand python, const std::filesystem::path& execution_dir,
                                const std::filesystem::path& store_root);

}  // namespace dorv::edge::ws::cookbook
