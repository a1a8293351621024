#include "dorv/edge/ws/inference.hpp"

#include <exception>
#include <limits>
#include <type_traits>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dorv/common/log.hpp"
#include "dorv/common/long_wait_pool.hpp"
#include "dorv/edge/llama/chat.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/edge/models/store.hpp"
#include "dorv/edge/ws/inference_config.hpp"

namespace dorv::edge::ws {

namespace asio = boost::asio;
namespace se = stream_event;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = dorv::log::logger("dorv_edge_core::ws::inference");
  return log;
}

// Gives the slot back on every way out of the handler, exceptions included.
class SlotPermit {
 public:
  explicit SlotPermit(std::shared_ptr<InferenceAdmission> admission) : admission_(std::move(admission)) {}
  ~SlotPermit() { admission_->release(); }
  SlotPermit(const SlotPermit&) = delete;
  SlotPermit& operator=(const SlotPermit&) = delete;

 private:
  std::shared_ptr<InferenceAdmission> admission_;
};

// The event sink's state: runs on the blocking thread that reads the stream.
struct DeltaSink {
  OutboxSender outbox;
  std::string request_id;
  Json tool_calls = Json::array();
  std::optional<se::Done> usage;

  void operator()(const StreamEvent& event) {
    std::visit(
        [this](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, se::Token>) {
            outbox_send_blocking(outbox, build_inference_frame(request_id, "delta", e.text));
          } else if constexpr (std::is_same_v<E, se::Reasoning>) {
            outbox_send_blocking(outbox, build_inference_frame(request_id, "thinking_delta", e.text));
          } else if constexpr (std::is_same_v<E, se::ToolCall>) {
            Json call = Json::object();
            call["id"] = e.id;
            call["name"] = e.name;
            call["arguments"] = e.arguments;
            tool_calls.push_back(std::move(call));
          } else {
            usage = e;
            Json frame = Json::object();
            frame["action"] = "inference_result";
            frame["request_id"] = request_id;
            frame["done"] = true;
            if (!tool_calls.empty()) frame["tool_calls"] = tool_calls;
            outbox_send_blocking(outbox, to_compact(frame));
          }
        },
        event);
  }
};

// The blocking step: the streamed completion on the cached llama-server.
InferenceOutcome run_inference(const ChatRequest& request, const OutboxSender& outbox,
                               const std::string& request_id, const LlamaTimings& timings) {
  DeltaSink sink{outbox, request_id};
  auto streamed = llama_stream_chat(request, [&sink](const StreamEvent& event) { sink(event); }, timings);
  InferenceOutcome outcome;
  if (!streamed) {
    outcome.failure = {streamed.error().message, streamed.error().code};
    return outcome;
  }
  InferenceStats stats;
  if (sink.usage) {
    stats.prompt_tokens = sink.usage->prompt_tokens;
    stats.completion_tokens = sink.usage->completion_tokens;
  }
  stats.tools_called = sink.tool_calls.size();
  outcome.stats = stats;
  return outcome;
}

}  // namespace

// A parked request. Its timer is touched only on its own strand: the wait is started there
// after a last look at `granted`, and a grant cancels the timer there. So a grant that comes
// between joining the line and the start of the wait is seen by that look, and one that comes
// later cancels a wait that is already pending: no wake-up is lost, and no two threads touch
// the timer at once.
struct InferenceAdmission::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool granted = false;  // under the admission's mutex
};

bool InferenceAdmission::enter_line() {
  auto before = waiters_.fetch_add(1);
  if (before >= kMaxInferenceWaiters) {
    waiters_.fetch_sub(1);
    return false;
  }
  return true;
}

rt::Task<bool> InferenceAdmission::acquire() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!held_ && line_.empty()) {
      held_ = true;
      waiters_.fetch_sub(1);
      co_return true;
    }
    waiter = std::make_shared<Waiter>(executor);
    waiter->timer.expires_after(slot_wait_);
    line_.push_back(waiter);
  }
  // Runs on the waiter's strand (see Waiter). Parameters, not captures: they live in the frame.
  auto wait_on_strand = [](InferenceAdmission* self, std::shared_ptr<Waiter> parked) -> rt::Task<void> {
    {
      std::lock_guard lock(self->mutex_);
      if (parked->granted) co_return;
    }
    boost::system::error_code ignored;
    co_await parked->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  // A wait that ends without its answer (cancelled before it began, its task dropped) leaves the
  // line and the count, and passes on a slot granted meanwhile: else the line would hand the
  // slot to a wait that is gone, and the count would refuse requests for good.
  struct Leave {
    InferenceAdmission* self;
    std::shared_ptr<Waiter> waiter;
    bool settled = false;
    ~Leave() {
      if (settled) return;
      bool granted = false;
      {
        std::lock_guard lock(self->mutex_);
        self->waiters_.fetch_sub(1);
        granted = waiter->granted;
        if (!granted) std::erase(self->line_, waiter);
      }
      if (granted) self->release();
    }
  } leave{this, waiter};
  auto waiting = wait_on_strand(this, waiter);
  auto waited = rt::run_on(waiter->strand, std::move(waiting));
  co_await std::move(waited);
  std::lock_guard lock(mutex_);
  leave.settled = true;
  waiters_.fetch_sub(1);
  // A grant that raced with the time-out wins: the slot is already ours.
  if (waiter->granted) co_return true;
  std::erase(line_, waiter);
  co_return false;
}

void InferenceAdmission::release() {
  std::lock_guard lock(mutex_);
  if (line_.empty()) {
    held_ = false;
    return;
  }
  auto next = line_.front();
  line_.pop_front();
  next->granted = true;  // the slot passes on without ever being free
  asio::post(next->strand, [next] { next->timer.cancel(); });
}

std::size_t InferenceAdmission::queued() {
  std::lock_guard lock(mutex_);
  return line_.size();
}

std::shared_ptr<InferenceAdmission> process_inference_admission() {
  static auto admission = std::make_shared<InferenceAdmission>();
  return admission;
}

InferenceRequest read_inference_request(const Json& frame) {
  InferenceRequest request;
  if (!frame.is_object()) return request;
  auto member = [&frame](const char* name) -> const Json* {
    auto it = frame.find(name);
    return it == frame.end() ? nullptr : &*it;
  };
  if (auto id = member("request_id"); id && id->is_string()) request.request_id = id->get<std::string>();
  if (auto messages = member("messages"); messages && messages->is_array()) {
    request.messages.assign(messages->begin(), messages->end());
  }
  if (auto tools = member("tools"); tools && tools->is_array()) request.tools = *tools;
  // Only whole numbers that fit in 32 bits count: a larger one would wrap to a tiny limit.
  if (auto max_tokens = member("max_tokens"); max_tokens && max_tokens->is_number_integer()) {
    bool fits = max_tokens->is_number_unsigned()
                    ? max_tokens->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                    : max_tokens->get<std::int64_t>() >= 0 &&
                          max_tokens->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
    if (fits) request.max_tokens = static_cast<std::uint32_t>(max_tokens->get<std::int64_t>());
  }
  if (auto thinking = member("enable_thinking"); thinking && thinking->is_boolean()) {
    request.enable_thinking = thinking->get<bool>();
  }
  if (auto conversation = member("conversation_id"); conversation && conversation->is_string()) {
    request.conversation_id = conversation->get<std::string>();
  }
  return request;
}

std::string build_inference_frame(std::string_view request_id, std::string_view key, const Json& value) {
  Json frame = Json::object();
  frame["action"] = "inference_result";
  frame["request_id"] = request_id;
  frame[std::string(key)] = value;
  return to_compact(frame);
}

void send_inference_error(const OutboxSender& outbox, std::string_view request_id, std::string_view message,
                          const std::optional<std::string>& code) {
  Json frame = Json::object();
  frame["action"] = "inference_result";
  frame["request_id"] = request_id;
  frame["error"] = message;
  if (code) frame["error_code"] = *code;
  outbox_try_send(outbox, to_compact(frame));
}

Json inference_record(const InferenceSummary& summary, const InferenceOutcome& outcome, std::uint64_t duration_ms) {
  Json record = Json::object();
  record["source"] = "backend";
  record["model"] = summary.model;
  record["messageCount"] = static_cast<std::uint64_t>(summary.message_count);
  record["toolCount"] = static_cast<std::uint64_t>(summary.tool_count);
  record["maxTokens"] = summary.max_tokens;
  record["ctxSize"] = summary.ctx_size;
  record["durationMs"] = duration_ms;
  if (summary.conversation_id) record["conversationId"] = *summary.conversation_id;
  if (outcome.stats) {
    record["status"] = "ok";
    record["toolsCalled"] = static_cast<std::uint64_t>(outcome.stats->tools_called);
    if (outcome.stats->prompt_tokens) record["promptTokens"] = *outcome.stats->prompt_tokens;
    if (outcome.stats->completion_tokens) record["completionTokens"] = *outcome.stats->completion_tokens;
  } else {
    record["status"] = "error";
    record["error"] = outcome.failure.message;
  }
  return record;
}

void write_inference_log(const LinkContext& context, const Json& record) {
  append_edge_log(context.data_dir, kEdgeLogKindInference, record);
  if (context.host) context.host->log_inference(record);
}

rt::Task<void> handle_inference_request(LinkContext context, OutboxSender outbox, Json frame) {
  InferenceSetup setup;
  setup.admission = process_inference_admission();
  // Named first: g++ 12 may destroy a class temporary inside a co_await expression twice.
  auto served = serve_inference_request(std::move(setup), std::move(context), std::move(outbox), std::move(frame));
  co_await std::move(served);
}

rt::Task<void> serve_inference_request(InferenceSetup setup, LinkContext context, OutboxSender outbox, Json frame) {
  InferenceRequest request = read_inference_request(frame);
  if (!request.request_id) co_return;
  const std::string request_id = *request.request_id;

  auto admission = setup.admission;
  if (!admission->enter_line()) {
    send_inference_error(outbox, request_id, kInferenceQueueFull, std::nullopt);
    co_return;
  }
  if (!co_await admission->acquire()) {
    send_inference_error(outbox, request_id, kInferenceSlotTimeout, std::nullopt);
    co_return;
  }
  SlotPermit permit(admission);

  auto config = edge_inference_config();
  if (!config) {
    send_inference_error(outbox, request_id, kInferenceNotConfigured, std::nullopt);
    co_return;
  }
  const ModelCatalog& catalog = setup.catalog ? *setup.catalog : builtin_model_catalog();
  // Hashing an unmarked file is long blocking work.
  auto model_path = co_await rt::run_blocking(
      [&] { return resolve_llm_model_path(context.data_dir, config->model, catalog); });
  if (!model_path) {
    send_inference_error(outbox, request_id, kInferenceModelMissing, std::nullopt);
    co_return;
  }
  if (context.host) context.host->inference_started();

  InferenceSummary summary{config->model,          request.messages.size(),
                           request.tools ? request.tools->size() : 0,
                           request.max_tokens,     config->opts.ctx_size,
                           request.conversation_id};
  ChatRequest chat;
  chat.model_path = *model_path;
  chat.opts = config->opts;
  chat.messages = std::move(request.messages);
  chat.tools = std::move(request.tools);
  chat.max_tokens = request.max_tokens;
  chat.enable_thinking = request.enable_thinking;

  const auto started = std::chrono::steady_clock::now();
  InferenceOutcome outcome;
  try {
    // Captures by reference only (this frame outlives the blocking step): g++ 12 may destroy a
    // temporary inside a co_await expression twice, harmless only for a trivial one.
    // A stream (and its blocking sends) may last minutes: the long-wait pool.
    outcome = co_await rt::run_long_blocking([&] { return run_inference(chat, outbox, request_id, setup.timings); });
  } catch (const std::exception& e) {
    outcome.failure = {fmt::format("inference task failed: {}", e.what()), std::nullopt};
  } catch (...) {
    outcome.failure = {"inference task failed: unknown error", std::nullopt};
  }
  auto duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  if (!outcome.stats) {
    logger()->debug("inference {} failed: {}", request_id, outcome.failure.message);
    send_inference_error(outbox, request_id, outcome.failure.message, outcome.failure.code);
  }
  Json record = inference_record(summary, outcome, duration_ms);
  co_await rt::run_blocking([&context, &record] { write_inference_log(context, record); });
}

}  // namespace dorv::edge::ws
