// The authenticated HTTPS executor behind the edge tool "secret_http_request": one HTTPS
// request with a locally held secret put into its authentication, answered only with the
// numeric status. Whether it may be made is the catalog's grants' decision (http_policy); where
// it may go is the destination guard's; the value is fetched only for this request, lives in
// the execution alone and never reaches a result, an error, the audit record or a log.
//
// Order of one execution: read the arguments (no audit for unreadable ones); check the policy
// once to learn the grant's origin; begin the audit record; take one of 4 slots without
// waiting; then, within 45 s: check again, resolve and check the destination, build the pinned
// client, fetch the fields, make sure the alias is still the active one unchanged, build the
// auth header, send, refuse redirects and oversized answers, count and discard the body.
// Last: give the slot back, write the audit record, answer.
//
// A dropped execution (the service cancelled the call, or the link ended) writes its audit
// record as "cancelled", gives its slot back, and stops its transfer within a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/secrets/destination_guard.hpp"
#include "dorv/edge/secrets/secret_fields.hpp"
#include "dorv/edge/secrets/secret_http_client.hpp"

namespace dorv::edge {

inline constexpr std::string_view kTooManyHttpRequests = "too many active authenticated HTTP requests";
inline constexpr std::string_view kHttpRequestTimedOut = "authenticated HTTP request timed out";
inline constexpr std::string_view kSecretPolicyChanged = "secret policy changed before the request was sent";
inline constexpr std::string_view kBasicUsernameSeparator = "Basic authentication username contains a separator";
inline constexpr std::string_view kSecretNotHeaderValue = "secret cannot be used as an HTTP authentication value";
inline constexpr std::string_view kHttpTransportFailed = "authenticated HTTP transport failed";
inline constexpr std::string_view kRedirectNotPermitted = "redirect responses are not permitted for secret requests";
inline constexpr std::string_view kHttpResponseTooLarge = "authenticated HTTP response exceeds its size limit";
inline constexpr std::string_view kHttpResponseUnreadable = "could not read the authenticated HTTP response";

inline constexpr std::size_t kMaxSecretResponseBytes = 262'144;
inline constexpr std::size_t kAuthenticatedHttpSlots = 4;

// `authenticated_http_slots`: the process-wide count of executions past taking a slot.
class SecretHttpSlots {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(SecretHttpSlots* slots) : slots_(slots) {}
    Permit(Permit&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return slots_ != nullptr; }

   private:
    SecretHttpSlots* slots_ = nullptr;
  };

  // A permit, or an empty one when all are taken (never waits).
  Permit try_take();
  std::size_t in_use() const;

 private:
  std::atomic<std::size_t> used_{0};
};

SecretHttpSlots& authenticated_http_slots();

// The limits an execution runs under; tests shorten them.
struct SecretHttpExecutorOptions {
  std::chrono::milliseconds limit{45'000};  // steps after the slot is taken
  SecretHttpLimits client;                  // connect 10 s, total 30 s
  DestinationResolver resolve = system_resolve_destination;
};

// The tool result {"content": [{"type": "text", "text": {"status":N,"success":B}}], "isError":
// !success}, or one fixed error text.
rt::Task<Result<Json>> execute_secret_http_request(SecretProviderContext context, Json arguments,
                                                   SecretHttpExecutorOptions options = {});

}  // namespace dorv::edge
