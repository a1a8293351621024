#include "dorv/edge/secrets/browser_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <mutex>
#include <set>

#include "dorv/common/log.hpp"
#include "dorv/edge/mcp/operations.hpp"
#include "dorv/edge/secrets/active_catalog.hpp"

namespace dorv::edge {
namespace {

namespace asio = boost::asio;

const auto& logger() {
  static auto instance = log::logger("dorv_edge_core::secrets::browser");
  return instance;
}

class SystemBrowserClock final : public BrowserClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  rt::Task<void> sleep_for(std::chrono::milliseconds duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

std::mutex& clock_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<BrowserClock>& installed_clock() {
  static auto* clock = new std::shared_ptr<BrowserClock>();
  return *clock;
}

// Moves the session out of an optional and leaves the optional empty.
std::optional<BrowserSession> take_out(std::optional<BrowserSession>& slot) {
  std::optional<BrowserSession> taken;
  if (slot) {
    taken.emplace(std::move(*slot));
    slot.reset();
  }
  return taken;
}

bool same_number_kind(const Json& a, const Json& b) {
  return a.is_number_float() == b.is_number_float();
}

}  // namespace

std::shared_ptr<BrowserClock> system_browser_clock() {
  static auto* clock = new std::shared_ptr<BrowserClock>(std::make_shared<SystemBrowserClock>());
  return *clock;
}

std::shared_ptr<BrowserClock> browser_clock() {
  std::lock_guard lock(clock_mutex());
  auto& clock = installed_clock();
  return clock ? clock : system_browser_clock();
}

void set_browser_clock(std::shared_ptr<BrowserClock> clock) {
  std::lock_guard lock(clock_mutex());
  installed_clock() = std::move(clock);
}

bool browser_reply_equals(const Json& reply, const Json& expected) {
  if (reply.is_number() && expected.is_number()) return same_number_kind(reply, expected) && reply == expected;
  if (reply.type() != expected.type()) return false;
  if (reply.is_object()) {
    if (reply.size() != expected.size()) return false;
    std::set<std::string_view> seen;
    for (const auto& [key, value] : reply.items()) {
      if (!seen.insert(key).second) return false;  // a repeated member
      const Json* other = json_member(expected, key);
      if (!other || !browser_reply_equals(value, *other)) return false;
    }
    return true;
  }
  if (reply.is_array()) {
    if (reply.size() != expected.size()) return false;
    for (std::size_t i = 0; i < reply.size(); ++i) {
      if (!browser_reply_equals(reply[i], expected[i])) return false;
    }
    return true;
  }
  return reply == expected;
}

BrowserSession& BrowserSession::operator=(BrowserSession&& other) noexcept {
  if (this != &other) {
    destroy();
    reference = std::move(other.reference);
    alias = std::move(other.alias);
    grant = std::move(other.grant);
    driver = std::move(other.driver);
    driver_session = std::move(other.driver_session);
    last_used = other.last_used;
    liveness = std::move(other.liveness);
    gate = std::move(other.gate);
  }
  return *this;
}

BrowserSession::~BrowserSession() { destroy(); }

void BrowserSession::destroy() {
  // Nobody waits for this close; the gate travels with it and is released when it ends.
  if (!gate) return;
  auto close = browser_session_close(driver, std::move(gate));
  rt::spawn(std::move(close), "protected browser close");
}

BrowserSessionSlot& browser_session_slot() {
  static auto* slot = new BrowserSessionSlot();  // lives until the process ends
  return *slot;
}

rt::Task<Result<BrowserSession>> take_browser_session(std::string reference) {
  auto& slot = browser_session_slot();
  auto guard = co_await slot.lock.lock();
  if (!slot.session || slot.session->reference != reference) co_return Err(std::string(kNoProtectedSession));
  auto taken = take_out(slot.session);
  co_return std::move(*taken);
}

rt::Task<void> store_browser_session(BrowserSession session) {
  session.last_used = browser_clock()->now();
  std::optional<BrowserSession> replaced;
  {
    auto& slot = browser_session_slot();
    auto guard = co_await slot.lock.lock();
    replaced = take_out(slot.session);
    slot.session.emplace(std::move(session));
  }
  replaced.reset();  // destroyed: its close runs in the background
  co_await retire_browser_session_if_changed();
}

rt::Task<void> retire_browser_session_if_changed() {
  std::optional<BrowserSession> retired;
  {
    auto& slot = browser_session_slot();
    auto slot_guard = co_await slot.lock.lock();
    if (!slot.session) co_return;
    auto& catalog = edge_secret_catalog();
    auto catalog_guard = co_await catalog.lock.lock();
    const auto& aliases = catalog.aliases;
    bool unchanged = std::any_of(aliases.begin(), aliases.end(),
                                 [&](const SecretAlias& alias) { return alias == slot.session->alias; });
    if (!unchanged) retired = take_out(slot.session);
  }
  if (retired) logger()->info("protected browser: session ended because its secret alias changed");
}

rt::Task<void> close_browser_session(BrowserSession session) {
  if (!session.gate) co_return;
  // The close is a task of its own, so that it finishes (and releases the gate) even when this
  // caller is cancelled while it waits.
  struct Finished {
    rt::AsyncEvent event;
  };
  auto finished = std::make_shared<Finished>();
  auto close = [](BrowserDriverHandle driver, mcp::ToolGate::WriteHold gate,
                  std::shared_ptr<Finished> done) -> rt::Task<void> {
    struct SetOnExit {
      std::shared_ptr<Finished> done;
      ~SetOnExit() { done->event.set(); }
    } on_exit{std::move(done)};
    co_await browser_session_close(std::move(driver), std::move(gate));
  };
  auto task = close(session.driver, std::move(session.gate), finished);
  rt::spawn(std::move(task), "protected browser close");
  co_await finished->event.wait();
}

rt::Task<void> close_browser_session_task() {
  std::optional<BrowserSession> session;
  {
    auto& slot = browser_session_slot();
    auto guard = co_await slot.lock.lock();
    session = take_out(slot.session);
  }
  if (session) co_await close_browser_session(std::move(*session));
}

rt::Task<void> browser_session_close(BrowserDriverHandle driver, mcp::ToolGate::WriteHold gate) {
  bool confirmed = false;
  {
    auto call = parse_browser_status(driver, std::string(kBrowserCloseTool), Json::object());
    auto reply = co_await std::move(call);
    const Json closed = {{"closed", true}};
    confirmed = reply && browser_reply_equals(*reply, closed);
  }
  if (!confirmed && driver.instance) {
    logger()->warn("protected browser: the driver did not confirm the close; stopping server '{}'", driver.server_id);
    auto retire = mcp::find_running_mcp_server(driver.server_id, driver.instance);
    co_await std::move(retire);
  }
  gate.release();
}

void spawn_browser_idle_reaper(const std::shared_ptr<BrowserLiveness>& liveness) {
  auto reaper = [](std::weak_ptr<BrowserLiveness> weak, std::shared_ptr<BrowserClock> clock) -> rt::Task<void> {
    for (;;) {
      co_await clock->sleep_for(kBrowserReaperRound);
      auto token = weak.lock();
      if (!token) co_return;
      std::optional<BrowserSession> expired;
      {
        auto& slot = browser_session_slot();
        auto guard = co_await slot.lock.lock();
        if (!slot.session) continue;  // out for an operation, or gone
        if (slot.session->liveness != token) co_return;  // a newer session has its own reaper
        auto idle = std::chrono::duration_cast<std::chrono::seconds>(clock->now() - slot.session->last_used);
        if (idle.count() <= kBrowserIdleLimit.count() - 1) continue;
        expired = take_out(slot.session);
      }
      token.reset();
      expired.reset();  // its close runs in the background
      logger()->info("protected browser: idle session ended");
      co_return;
    }
  };
  auto task = reaper(liveness, browser_clock());
  rt::spawn(std::move(task), "protected browser idle reaper");
}

rt::Task<Result<Json>> parse_browser_status(BrowserDriverHandle driver, std::string tool, Json arguments) {
  if (!arguments.is_object()) co_return Err(std::string(kInvalidPrivateBrowserOperation));
  if (!driver.peer) co_return Err(std::string(kBrowserTransportFailed));
  Json params = Json::object();
  params["name"] = tool;
  params["arguments"] = std::move(arguments);
  auto request = driver.peer->request("tools/call", std::move(params));
  auto answer = co_await within_browser_limit(kBrowserCallLimit, std::move(request));
  if (!answer) co_return Err(std::string(kBrowserOperationTimedOut));
  if (!*answer) co_return Err(std::string(kBrowserTransportFailed));

  const Json& result = **answer;
  if (!result.is_object()) co_return Err(std::string(kBrowserOperationFailed));
  const Json* is_error = json_member(result, "isError");
  const Json* content = json_member(result, "content");
  if ((is_error && (!is_error->is_boolean() || *is_error == true)) || !content || !content->is_array() || content->size() != 1) {
    co_return Err(std::string(kBrowserOperationFailed));
  }
  const Json& item = content->front();
  const Json* text = item.is_object() ? json_member(item, "text") : nullptr;
  if (!text || !text->is_string()) co_return Err(std::string(kInvalidBrowserStatus));
  const auto& body = text->get_ref<const std::string&>();
  if (body.size() > kMaxBrowserReplyBytes) co_return Err(std::string(kInvalidBrowserStatus));
  auto reply = parse_json_keeping_repeats(body);
  if (!reply) co_return Err(std::string(kInvalidBrowserStatus));
  co_return std::move(*reply);
}

}  // namespace dorv::edge
