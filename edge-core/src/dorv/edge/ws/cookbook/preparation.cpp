#include "dorv/edge/ws/cookbook/preparation.hpp"

#include <system_error>

#include "dorv/common/log.hpp"
#include "dorv/edge/fs/atomic_write.hpp"
#include "dorv/edge/tool_path.hpp"
#include "dorv/edge/ws/cookbook/codes.hpp"
#include "dorv/edge/ws/cookbook/scripts.hpp"
#include "dorv/edge/ws/cookbook/store.hpp"

namespace dorv::edge::ws::cookbook {
namespace {

namespace stdfs = std::filesystem;

const std::shared_ptr<spdlog::logger>& preparation_log() {
  static auto log = log::logger("dorv_edge_core::ws::cookbook");
  return log;
}

// Everything preparation may have left in the execution folder, temporary files included.
void remove_staging(const stdfs::path& execution_dir) {
  std::error_code ec;
  stdfs::remove_all(execution_dir / kPackageFolder, ec);
  for (std::string_view name : {kArchiveFile, kKitRequestFile, kRunnerFile}) {
    stdfs::remove(execution_dir / name, ec);
    stdfs::remove(atomic_write_temp_path(execution_dir / name), ec);
  }
}

}  // namespace

Json kit_request(const Start& start, const Identity& expected) {
  Json request = Json::object();
  request["action"] = start.action;
  request["answers"] = start.answers;
  request["digest"] = start.digest ? Json(*start.digest) : Json(nullptr);
  request["expected"] = expected.to_json();
  return request;
}

ChildCommand supervisor_command(ChildCommand python, const stdfs::path& execution_dir,
                                const stdfs::path& store_root) {
  python.args = {"-I", (execution_dir / kRunnerFile).string(), execution_dir.string(), store_root.string()};
  // It keeps the receipt across restarts of the program, so the program's end must not end it.
  python.outlives_program = true;
  return python;
}

Result<Json> KitPreparation::prepare(const CookbookPreparationRequest& request) {
  const stdfs::path& job = request.execution_dir;
  // A failure with its code in the receipt; the answer is that receipt.
  auto fail = [&](std::string_view code) -> Result<Json> {
    preparation_log()->info("cookbook: execution {} failed to prepare: {}",
                            request.receipt.value("execution_id", ""), code);
    remove_staging(job);
    return receipt_write_failed(job, request.receipt, code, request.now());
  };
  // A staging write failed: the answer is "storage_unavailable" whatever the receipt says.
  auto storage_failed = [&](const std::string& cause) -> Result<Json> {
    preparation_log()->warn("cookbook: {}", cause);
    remove_staging(job);
    (void)receipt_write_failed(job, request.receipt, kStorageUnavailable, request.now());
    return Err(std::string(kStorageUnavailable));
  };

  {
    auto body = download_archive(request.archive_url, options_.fetch);
    if (!body) return fail(body.error());
    if (sha256_hex(*body) != request.start.archive_sha256) return fail(kChecksumMismatch);
    if (auto stored = write_file_atomically(job / kArchiveFile, *body); !stored) {
      preparation_log()->warn("cookbook: {}", stored.error());
      return fail(kStorageUnavailable);
    }
  }  // the archive leaves memory before the extractor runs

  const std::string search_path = options_.search_path ? *options_.search_path : tool_search_path();
  const std::string expected = request.start.name + "-" + request.start.version;
  if (auto extracted = extract_archive(extractor_command(find_python3(search_path), job, expected),
                                       options_.extraction_limit);
      !extracted) {
    return fail(extracted.error());
  }

  if (auto written = write_json_file(job / kKitRequestFile, kit_request(request.start, request.expected));
      !written) {
    return storage_failed("kit-request.json cannot be written");
  }
  if (auto written = write_file_atomically(job / kRunnerFile, runner_script()); !written) {
    return storage_failed(written.error());
  }

  auto supervisor = spawn_child(supervisor_command(find_python3(search_path), job, request.store_root));
  if (!supervisor) {
    preparation_log()->warn("cookbook: the supervisor cannot start: {}", supervisor.error());
    return fail(kPythonUnavailable);
  }
  // The supervisor outlives this request and the link; its status tells nobody anything.
  std::move(*supervisor).reap_in_background();
  return request.receipt;
}

}  // namespace dorv::edge::ws::cookbook
