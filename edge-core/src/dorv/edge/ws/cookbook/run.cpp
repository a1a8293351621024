/*
 * Turns one incoming frame into at most one reply. `cookbook_run_with` moves the work onto the
 * blocking pool. `cookbook_answer` extracts the request id first, and `serve` then applies the
 * checks in a fixed order and returns the first error code. Error codes become frames through
 * `error_reply`, and successes become frames through `receipt_reply`. For "start",
 * `start_execution` holds the admission lock only across the existence check and the first receipt
 * write, then calls the preparation step outside the lock.
 */
#include "dorv/edge/ws/cookbook/run.hpp"

#include <system_error>

#include "dorv/common/log.hpp"
#include "dorv/edge/fs/atomic_write.hpp"
#include "dorv/edge/version.hpp"
#include "dorv/edge/ws/cookbook/codes.hpp"
#include "dorv/edge/ws/cookbook/link_check.hpp"
#include "dorv/edge/ws/cookbook/request.hpp"
#include "dorv/edge/ws/cookbook/store.hpp"

namespace dorv::edge::ws::cookbook {
namespace {

namespace stdfs = std::filesystem;

// The function-local static is created once, on first use, and shared by every request after that.
const std::shared_ptr<spdlog::logger>& run_log() {
  static auto log = log::logger("dorv_edge_core::ws::cookbook");
  return log;
}

Json reply_base(const std::string& request_id) {
  Json reply = Json::object();
  reply["action"] = "cookbook_result";
  reply["protocol"] = 1;
  reply["request_id"] = request_id;
  return reply;
}

Json receipt_reply(const std::string& request_id, Json receipt) {
  Json reply = reply_base(request_id);
  reply["receipt"] = std::move(receipt);
  return reply;
}

// The same code is placed in both "error" and "error_code".
Json error_reply(const std::string& request_id, std::string_view code) {
  Json reply = reply_base(request_id);
  reply["error"] = code;
  reply["error_code"] = code;
  return reply;
}

// "start" from admission on (step 13): the receipt to answer with, or a bare code.
Result<Json> start_execution(const CookbookServices& services, const Request& request,
                             const CookbookLink& link, const stdfs::path& root,
                             const stdfs::path& identity_dir, const stdfs::path& execution_dir) {
  Json created;
  {
    // Held until the existing receipt is read or the new one is written: two starts of one
    // execution can never both create it.
    auto admission = DORV_TRY(cookbook_admission_lock(root, services.admission_timing));
    std::error_code ec;
    // An existing folder means this start was seen before. A matching fingerprint answers with the
    // stored receipt, with staleness applied; any other fingerprint gives execution_conflict. In
    // neither case is the existing receipt rewritten.
    if (stdfs::exists(execution_dir, ec)) {
      Json receipt = DORV_TRY(receipt_read(execution_dir, services.now()));
      const Json* fingerprint = json_member(receipt, "fingerprint");
      if (fingerprint && fingerprint->is_string() &&
          *fingerprint == start_fingerprint(*request.start)) {
        return receipt;
      }
      return Err(std::string(kExecutionConflict));
    }
    DORV_TRY(ensure_private_dir(identity_dir));
    DORV_TRY(ensure_private_dir(execution_dir));
    // The receipt is written while the lock is still held, so a second start of the same execution
    // that arrives later finds both the folder and a readable receipt.
    created = receipt_create(request, services.now());
    DORV_TRY(write_json_file(execution_dir / kReceiptFile, created));
  }
  // This is built after the lock is released, so a long preparation such as the download never
  // blocks the admission of other executions.
  CookbookPreparationRequest preparation{
      .execution_dir = execution_dir,
      .store_root = root,
      .start = *request.start,
      .expected = request.expected,
      .archive_url = archive_url(link, *request.start),
      .receipt = std::move(created),
      .now = services.now,
  };
  // The preparation's value or code is returned unchanged.
  return services.preparation->prepare(preparation);
}

// Steps 2 to 13 for a request whose id is valid: the receipt or a bare code.
Result<Json> serve(const CookbookServices& services, const Json& frame, std::string_view link_url,
                   const stdfs::path& data_dir) {
  // The size limit applies to the re-serialized compact JSON, not to the bytes as they arrived.
  if (to_compact(frame).size() > kMaxRequestBytes) return Err(std::string(kRequestTooLarge));
  Request request = DORV_TRY(read_request(frame));
  // These are checked only after the frame has been read, so a malformed frame answers
  // invalid_request even when its protocol is also wrong.
  if (request.protocol != 1 || request.type != "cookbook_request") {
    return Err(std::string(kUnsupportedProtocol));
  }
  DORV_TRY(check_identifiers(request));
  // The link is checked before the operation, so a request that fails both checks answers with the
  // link's code.
  CookbookLink link = DORV_TRY(check_link_url(link_url, request.expected));
  DORV_TRY(check_operation(request));
  // "capabilities" is answered before the store is touched.
  if (request.operation == "capabilities") return capabilities_receipt();

  const bool start = request.operation == "start";
  // Only "start" creates the store root. For "status" or "cancel" with no store, `canonical` fails
  // and the answer is unknown_execution.
  if (start) DORV_TRY(ensure_private_dir(store_root(data_dir)));
  std::error_code ec;
  stdfs::path root = stdfs::canonical(store_root(data_dir), ec);
  if (ec) return Err(std::string(kUnknownExecution));
  // The folder name is a hash of the whole identity, so requests from different identities can
  // never share an execution folder.
  const stdfs::path identity_dir = root / identity_folder_name(request.expected);
  const stdfs::path execution_dir = identity_dir / request.execution_id;

  if (request.operation == "status") return receipt_read(execution_dir, services.now());
  if (request.operation == "cancel") {
    Json receipt = DORV_TRY(receipt_read(execution_dir, services.now()));
    const Json* state = json_member(receipt, "state");
    // The marker is written only for in-progress or "uncertain" states, including a stale receipt
    // shown as "uncertain". For other states nothing is written. Either way the reply is the
    // receipt as it was read.
    if (state && (*state == "running" || *state == "preparing" || *state == "uncertain")) {
      if (auto marked = write_file_atomically(execution_dir / kCancelFile, kCancelMarker); !marked) {
        run_log()->warn("cookbook: cancel marker: {}", marked.error());
        return Err(std::string(kStorageUnavailable));
      }
    }
    return receipt;
  }
  return start_execution(services, request, link, root, identity_dir, execution_dir);
}

}  // namespace

Json capabilities_receipt() {
  Json receipt = Json::object();
  receipt["protocol"] = 1;
  receipt["state"] = "ready";
  receipt["edge_version"] = kEdgeVersion;
  return receipt;
}

std::optional<Json> cookbook_answer(const CookbookServices& services, const Json& frame,
                                    std::string_view link_url, const stdfs::path& data_dir) {
  std::string request_id;
  // The id is read leniently here so that an error reply can echo it even when the frame fails the
  // stricter checks later.
  if (const Json* id = json_member(frame, "request_id"); id && id->is_string()) {
    request_id = id->get<std::string>();
  }
  // A missing, non-string or empty id ends up as an empty string, which fails the token check and
  // gets no reply.
  if (!is_cookbook_token(request_id)) {
    run_log()->debug("cookbook: a request without a valid request id gets no reply");
    return std::nullopt;
  }
  auto outcome = serve(services, frame, link_url, data_dir);
  if (!outcome) {
    run_log()->debug("cookbook: request {} answered {}", request_id, outcome.error());
    return error_reply(request_id, outcome.error());
  }
  return receipt_reply(request_id, std::move(*outcome));
}

rt::Task<void> cookbook_run_with(CookbookServices services, Json frame, std::string link_url,
                                 LinkContext context, OutboxSender outbox) {
  // Only `data_dir` is taken from the context; the rest is moved into the closure that runs on the
  // blocking pool.
  auto work = [services = std::move(services), frame = std::move(frame),
               link_url = std::move(link_url), data_dir = context.data_dir] {
    return cookbook_answer(services, frame, link_url, data_dir);
  };
  std::optional<Json> reply = co_await rt::run_blocking(std::move(work));
  // A nullopt reply sends nothing.
  if (reply && !outbox_try_send(outbox, to_compact(*reply))) {
    run_log()->debug("cookbook: the outbox refused a reply");
  }
}

rt::Task<void> cookbook_run(Json frame, std::string link_url, LinkContext context,
                            OutboxSender outbox) {
  // Default services: the system clock, `KitPreparation` and the default admission timing.
  return cookbook_run_with(CookbookServices{}, std::move(frame), std::move(link_url),
                           std::move(context), std::move(outbox));
}

}  // namespace dorv::edge::ws::cookbook
