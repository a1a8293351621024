// The link's inference handler: the service asks this edge for a chat completion with an
// "inference_request"; the answer streams back as "inference_result" frames on the connection
// that carried it.
//
// One request at a time runs in the whole process (`InferenceAdmission`: one slot, at most
// `kMaxInferenceWaiters` waiting in arrival order, each at most the slot wait). A request then
// takes the model the front end chose (`EdgeInferenceConfig`), which must be a downloaded,
// verified catalog model, and streams the completion of the cached llama-server on the
// blocking pool. Each text or thinking delta is queued at once with `outbox_send_blocking`;
// the end frame carries the tool calls; a failure is one error frame queued without waiting.
// After the stream the "inference" record goes to the edge log, then to the host.
//
// Frames, keys in this order:
//   {"action":"inference_result","request_id","delta"} / ("thinking_delta")
//   {"action":"inference_result","request_id","done":true,"tool_calls"?}
//   {"action":"inference_result","request_id","error","error_code"?}
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/llama/server.hpp"
#include "dorv/edge/models/catalog.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/outbox.hpp"

namespace dorv::edge::ws {

inline constexpr std::size_t kMaxInferenceWaiters = 4;
inline constexpr std::chrono::steady_clock::duration kInferenceSlotWait = std::chrono::seconds(120);
inline constexpr std::uint32_t kDefaultInferenceMaxTokens = 512;

inline constexpr const char* kInferenceQueueFull = "edge busy: inference queue full";
inline constexpr const char* kInferenceSlotTimeout = "edge busy: timed out waiting for the inference slot";
inline constexpr const char* kInferenceNotConfigured = "edge inference not configured";
inline constexpr const char* kInferenceModelMissing = "edge model not downloaded";

// The single inference slot and its waiting line (`inference_slot`, `inference_waiters`).
class InferenceAdmission {
 public:
  explicit InferenceAdmission(std::chrono::steady_clock::duration slot_wait = kInferenceSlotWait)
      : slot_wait_(slot_wait) {}

  // Joins the waiting line; false (and not counted) when `kMaxInferenceWaiters` already wait.
  bool enter_line();
  // Waits for the slot, at most the slot wait; leaves the line whatever the outcome. True when
  // the slot is now held: `release` it exactly once.
  rt::Task<bool> acquire();
  // Hands the slot to the longest waiter, or frees it.
  void release();

  std::size_t waiters() const { return waiters_.load(); }
  // Requests parked in the line (a request finding the slot free never parks).
  std::size_t queued();

 private:
  struct Waiter;
  std::chrono::steady_clock::duration slot_wait_;
  std::atomic<std::size_t> waiters_{0};
  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> line_;
};

// The process's admission, shared by every connection.
std::shared_ptr<InferenceAdmission> process_inference_admission();

// What a request handler uses besides its request.
struct InferenceSetup {
  std::shared_ptr<InferenceAdmission> admission;
  const ModelCatalog* catalog = nullptr;  // null: the built-in catalog
  LlamaTimings timings;
};

// The members of an "inference_request" (wrong types give the defaults).
struct InferenceRequest {
  std::optional<std::string> request_id;  // absent or not text: the request is ignored
  std::vector<Json> messages;
  std::optional<Json> tools;  // an array, when given
  std::uint32_t max_tokens = kDefaultInferenceMaxTokens;
  bool enable_thinking = false;
  std::optional<std::string> conversation_id;
};
InferenceRequest read_inference_request(const Json& frame);

// {"action":"inference_result","request_id":…, key: value} as compact text.
std::string build_inference_frame(std::string_view request_id, std::string_view key, const Json& value);
// Queues an error frame without waiting; a refused frame is dropped.
void send_inference_error(const OutboxSender& outbox, std::string_view request_id, std::string_view message,
                          const std::optional<std::string>& code);

// What the record says about the request.
struct InferenceSummary {
  std::string model;
  std::size_t message_count = 0;
  std::size_t tool_count = 0;
  std::uint32_t max_tokens = 0;
  std::uint32_t ctx_size = 0;
  std::optional<std::string> conversation_id;
};
struct InferenceStats {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::size_t tools_called = 0;
};
struct InferenceFailure {
  std::string message;
  std::optional<std::string> code;
};
struct InferenceOutcome {
  std::optional<InferenceStats> stats;  // set on success
  InferenceFailure failure;             // read when `stats` is empty
};

// The "inference" record, keys in their fixed order.
Json inference_record(const InferenceSummary& summary, const InferenceOutcome& outcome, std::uint64_t duration_ms);
// Appends the record to the edge log, then hands it to the host. Blocking file work.
void write_inference_log(const LinkContext& context, const Json& record);

// Serves one request with the process's admission and the built-in catalog.
rt::Task<void> handle_inference_request(LinkContext context, OutboxSender outbox, Json frame);
// The same with an explicit setup (tests: a shorter slot wait, their own catalog).
rt::Task<void> serve_inference_request(InferenceSetup setup, LinkContext context, OutboxSender outbox, Json frame);

}  // namespace dorv::edge::ws
