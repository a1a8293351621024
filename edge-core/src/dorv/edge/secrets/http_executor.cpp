#include "dorv/edge/secrets/http_executor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dorv/common/ascii.hpp"
#include "dorv/common/async_sync.hpp"
#include "dorv/common/base64.hpp"
#include "dorv/common/race.hpp"
#include "dorv/common/secret_string.hpp"
#include "dorv/edge/secrets/active_catalog.hpp"
#include "dorv/edge/secrets/audit.hpp"
#include "dorv/edge/secrets/http.hpp"
#include "dorv/edge/secrets/http_policy.hpp"
#include "dorv/edge/secrets/references.hpp"

namespace dorv::edge {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::unexpected<std::string> fail(std::string_view text) { return Err(std::string(text)); }

struct SecretValues {
  std::map<std::string, SecretString> by_field;
};

rt::Task<std::vector<SecretAlias>> copy_active_aliases() {
  auto& catalog = edge_secret_catalog();
  auto guard = co_await catalog.lock.lock();
  std::vector<SecretAlias> copy;
  copy.reserve(catalog.aliases.size());
  for (const auto& alias : catalog.aliases) copy.push_back(clone_secret_alias(alias));
  co_return copy;
}

// Whether the alias named like `checked` is still active and unchanged.
rt::Task<bool> alias_unchanged(const SecretAlias& checked) {
  const Json expected = secret_alias_json(checked);
  auto& catalog = edge_secret_catalog();
  auto guard = co_await catalog.lock.lock();
  const SecretAlias* now = find_alias(catalog.aliases, checked.alias);
  co_return now != nullptr && secret_alias_json(*now) == expected;
}

// The auth header's name and value (the value holds the secret).
struct AuthHeader {
  std::string name;
  SecretString value;
};

Result<std::unique_ptr<AuthHeader>> auth_header(const HttpAuth& auth, const SecretValues& values) {
  auto header = std::make_unique<AuthHeader>();
  const auto value_of = [&](const std::string& field) -> std::string_view { return values.by_field.at(field).view(); };
  if (const auto* bearer = std::get_if<HttpAuthBearer>(&auth.mode)) {
    header->name = "authorization";
    header->value.reserve(7 + value_of(bearer->field).size());
    header->value.append("Bearer ").append(value_of(bearer->field));
  } else if (const auto* basic = std::get_if<HttpAuthBasic>(&auth.mode)) {
    const std::string_view user = value_of(basic->username_field);
    if (user.find(':') != std::string_view::npos) return fail(kBasicUsernameSeparator);
    SecretString pair;
    pair.reserve(user.size() + 1 + value_of(basic->field).size());
    pair.append(user).append(":").append(value_of(basic->field));
    header->name = "authorization";
    header->value.reserve(6 + (pair.size() + 2) / 3 * 4);
    header->value.append("Basic ");
    base64_encode_append(pair.view(), header->value);
  } else {
    const auto& mode = std::get<HttpAuthHeader>(auth.mode);
    header->name = mode.name;
    header->value = SecretString(value_of(mode.field));
  }
  if (!is_valid_header_value(header->value.view())) return fail(kSecretNotHeaderValue);
  return header;
}

// One transfer on the blocking pool. The execution awaits `done`; when it stops waiting
// (deadline, cancelled call) it sets `abort`, which the progress callback turns into the end
// of the transfer within a second.
struct Transfer {
  explicit Transfer(SecretHttpClient c) : client(std::move(c)) {}
  ~Transfer() { wipe_slist(headers); }

  SecretHttpClient client;
  std::vector<SecretString> header_lines;  // copied into libcurl's list, which is wiped too
  curl_slist* headers = nullptr;
  std::string body;
  std::atomic<bool> abort{false};

  // Filled by the transfer thread before `done` is set.
  CURLcode code = CURLE_OK;
  long status = 0;
  bool head_received = false;
  bool redirect = false;
  bool too_large = false;
  std::size_t counted = 0;
  rt::AsyncEvent done;
};

// Called for every response header line; the blank line ends a head.
std::size_t on_header(char*, std::size_t size, std::size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  const std::size_t length = size * count;
  if (length > 2) return length;  // a header line: nothing of it is kept
  long status = 0;
  curl_easy_getinfo(transfer->client.handle(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return length;  // an interim head (1xx): the real one follows
  transfer->status = status;
  transfer->head_received = true;
  if (status >= 300 && status <= 399) {
    transfer->redirect = true;
    return 0;  // stops the transfer before any body
  }
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer->client.handle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced > static_cast<curl_off_t>(kMaxSecretResponseBytes)) {
    transfer->too_large = true;
    return 0;
  }
  return length;
}

// The body is counted and dropped.
std::size_t on_body(char*, std::size_t size, std::size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  transfer->counted += size * count;
  if (transfer->counted > kMaxSecretResponseBytes) {
    transfer->too_large = true;
    return 0;
  }
  return size * count;
}

int on_progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(userdata)->abort.load() ? 1 : 0;
}

// A header line as libcurl takes it: "name;" sends an empty value ("name:" would remove it).
SecretString header_line(std::string_view name, std::string_view value) {
  SecretString line;
  line.reserve(name.size() + 2 + value.size());
  line.append(name).append(value.empty() ? ";" : ": ").append(value);
  return line;
}

bool prepare(Transfer& transfer, const HttpRequest& request, const SecretHttpPlan& plan, const AuthHeader& auth) {
  CURL* c = transfer.client.handle();
  transfer.header_lines.reserve(request.headers.size() + 3);
  transfer.header_lines.push_back(header_line(auth.name, auth.value.view()));
  for (const auto& [name, value] : request.headers) transfer.header_lines.push_back(header_line(name, value));
  // libcurl's own additions beyond what HTTP needs: a form content type with a body, and
  // "Expect: 100-continue" with a large one. Neither is sent unless the caller gave it.
  const bool caller_content_type = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& h) {
    return ascii_iequals(h.first, "content-type");
  });
  if (!caller_content_type) transfer.header_lines.push_back("Content-Type:");
  transfer.header_lines.push_back("Expect:");
  for (const auto& line : transfer.header_lines) {
    curl_slist* next = curl_slist_append(transfer.headers, line.c_str());
    if (next == nullptr) return false;
    transfer.headers = next;
  }

  const std::string href = plan.url.href();
  bool ok = true;
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_URL, href.c_str()));
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, transfer.headers));
  const bool sends_body = request.body || request.method == "POST" || request.method == "PUT" ||
                          request.method == "PATCH";
  if (sends_body && request.method != "HEAD") {
    transfer.body = request.body.value_or("");
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size())));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, transfer.body.data()));
  }
  if (request.method == "HEAD") {
    set(curl_easy_setopt(c, CURLOPT_NOBODY, 1L));
  } else if (request.method != "GET" || sends_body) {
    set(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress));
  set(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer));
  return ok;
}

// Sets `abort` when the execution stops waiting for any reason.
struct AbortOnExit {
  std::shared_ptr<Transfer> transfer;
  ~AbortOnExit() { transfer->abort.store(true); }
};

Result<long> transfer_outcome(const Transfer& transfer) {
  if (transfer.redirect) return fail(kRedirectNotPermitted);
  if (transfer.too_large) return fail(kHttpResponseTooLarge);
  if (transfer.code == CURLE_OK) return transfer.status;
  return fail(transfer.head_received ? kHttpResponseUnreadable : kHttpTransportFailed);
}

// Steps 6 to 15: the work the 45-second limit runs over. The status of the answer, or the
// error text.
rt::Task<Result<long>> limited_steps(const SecretProviderContext& context, const HttpRequest& request,
                                     const SecretHttpExecutorOptions& options) {
  auto copying = copy_active_aliases();
  auto aliases = co_await std::move(copying);
  auto plan = check_http_request_policy(request, aliases);
  aliases.clear();
  if (!plan) co_return Err(std::move(plan).error());

  auto resolving = resolve_checked_destination(plan->url, plan->grant.allow_private, options.resolve);
  auto addresses = co_await std::move(resolving);
  if (!addresses) co_return Err(std::move(addresses).error());

  auto client = build_secret_http_client(plan->url, plan->grant, *addresses, options.client);
  if (!client) co_return Err(std::move(client).error());

  SecretValues values;
  for (auto& field : auth_secret_fields(plan->grant.auth)) {
    auto fetching = fetch_secret_field(context, plan->alias, field);
    auto value = co_await std::move(fetching);
    if (!value) co_return Err(std::move(value).error());
    values.by_field.emplace(std::move(field), SecretString(std::move(*value)));
  }

  auto comparing = alias_unchanged(plan->alias);
  if (!co_await std::move(comparing)) co_return fail(kSecretPolicyChanged);

  auto auth = auth_header(plan->grant.auth, values);
  if (!auth) co_return Err(std::move(auth).error());

  auto transfer = std::make_shared<Transfer>(std::move(*client));
  if (!prepare(*transfer, request, *plan, **auth)) co_return fail(kCouldNotInitializeExecutor);
  auth->reset();  // the header list holds the only copy now (wiped with the transfer)
  values.by_field.clear();
  AbortOnExit stop_when_abandoned{transfer};
  asio::post(rt::blocking_pool(), [transfer] {
    transfer->code = curl_easy_perform(transfer->client.handle());
    transfer->done.set();
  });
  co_await transfer->done.wait();
  co_return transfer_outcome(*transfer);
}

// Steps 6 to 15 under the execution's limit. The timer's wait throws when it is cancelled, so
// a call cancelled from outside fails both branches and unwinds (the audit then says
// "cancelled"); only a real expiry wins over the work.
rt::Task<Result<long>> run_limited_steps(const SecretProviderContext& context, const HttpRequest& request,
                                         const SecretHttpExecutorOptions& options) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, options.limit);
  auto work = limited_steps(context, request, options);
  auto expiry = deadline.async_wait(asio::use_awaitable);
  auto raced = rt::race(std::move(work), std::move(expiry));  // the caller may be on the runtime (race.hpp)
  auto first = co_await std::move(raced);
  if (first.index() == 1) co_return fail(kHttpRequestTimedOut);
  co_return std::move(std::get<0>(first));
}

Json status_result(long status) {
  const bool success = status >= 200 && status <= 299;
  Json item = Json{{"type", "text"}, {"text", write_http_status_result(status, success)}};
  return Json{{"content", Json::array({std::move(item)})}, {"isError", !success}};
}

}  // namespace

SecretHttpSlots::Permit& SecretHttpSlots::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::exchange(other.slots_, nullptr);
  }
  return *this;
}

void SecretHttpSlots::Permit::release() {
  if (auto* slots = std::exchange(slots_, nullptr)) slots->used_.fetch_sub(1);
}

SecretHttpSlots::Permit SecretHttpSlots::try_take() {
  std::size_t used = used_.load();
  while (used < kAuthenticatedHttpSlots) {
    if (used_.compare_exchange_weak(used, used + 1)) return Permit(this);
  }
  return Permit();
}

std::size_t SecretHttpSlots::in_use() const { return used_.load(); }

SecretHttpSlots& authenticated_http_slots() {
  static auto* slots = new SecretHttpSlots();  // lives until the process ends
  return *slots;
}

rt::Task<Result<Json>> execute_secret_http_request(SecretProviderContext context, Json arguments,
                                                   SecretHttpExecutorOptions options) {
  auto read = read_http_request(arguments);
  if (!read) co_return Err(std::move(read).error());
  const HttpRequest request = std::move(*read);

  std::optional<std::string> origin;
  {
    auto copying = copy_active_aliases();
    auto aliases = co_await std::move(copying);
    if (auto plan = check_http_request_policy(request, aliases)) origin = plan->grant.origin;
  }
  auto begun = begin_secret_audit(context.data_dir, request.reference, std::string(kSecretUsageHttp), origin);
  SecretAuditRecord record = co_await std::move(begun);
  PendingSecretAudit audit(std::move(record));

  SecretHttpSlots::Permit permit = authenticated_http_slots().try_take();
  if (!permit) {
    audit.finish(kSecretAuditDeniedOrFailed);
    co_return fail(kTooManyHttpRequests);
  }

  auto limited = run_limited_steps(context, request, options);
  Result<long> outcome = co_await std::move(limited);

  permit.release();
  if (!outcome) {
    audit.finish(kSecretAuditDeniedOrFailed);
    co_return Err(std::move(outcome).error());
  }
  const long status = *outcome;
  audit.finish(status >= 200 && status <= 299 ? kSecretAuditSuccess : kSecretAuditUnsuccessfulStatus);
  co_return status_result(status);
}

}  // namespace dorv::edge
