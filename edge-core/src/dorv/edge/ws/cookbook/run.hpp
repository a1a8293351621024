// `cookbook_run`: serves one "cookbook_request" from the service, start to end.
//
// The request is checked in a fixed order (size, shape, protocol, identifiers, the link it
// came on, the operation and its start fields) and answered with exactly one
// "cookbook_result" frame, {"action","protocol","request_id"} then either "receipt" or
// "error" and "error_code"; a request without a valid "request_id" gets no reply at all.
// "capabilities" touches no file; "status" and "cancel" read the execution's receipt (a
// cancel writes the marker the supervisor looks for); "start" admits a new execution under
// the store's admission lock, writes its first receipt and hands it to the preparation step.
//
// Requests are independent tasks; they meet only through the store's lock file and receipts.
// All file work runs on the blocking pool; the reply goes out with `outbox_try_send` (a reply
// the outbox refuses is lost, as every frame of an overflowed connection is).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/journal_lock.hpp"
#include "dorv/edge/ws/cookbook/preparation.hpp"
#include "dorv/edge/ws/cookbook/receipt.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/outbox.hpp"

namespace dorv::edge::ws::cookbook {

// What a request is served with; the defaults are the product's, tests replace them.
struct CookbookServices {
  WallClock now = system_seconds;
  std::shared_ptr<CookbookPreparation> preparation = std::make_shared<KitPreparation>();
  JournalLockTiming admission_timing;
};

// The reply to `frame` that arrived on the link `link_url`, with the store under `data_dir`;
// nullopt when the request has no valid "request_id". Blocks (files, the admission lock and
// the preparation): call it on the blocking pool.
std::optional<Json> cookbook_answer(const CookbookServices& services, const Json& frame,
                                    std::string_view link_url,
                                    const std::filesystem::path& data_dir);

// The router's handler for "cookbook_request" frames.
rt::Task<void> cookbook_run(Json frame, std::string link_url, LinkContext context,
                            OutboxSender outbox);
// The same with other services.
rt::Task<void> cookbook_run_with(CookbookServices services, Json frame, std::string link_url,
                                 LinkContext context, OutboxSender outbox);

// The capabilities answer: {"protocol":1,"state":"ready","edge_version":…}.
Json capabilities_receipt();

}  // namespace dorv::edge::ws::cookbook
