// The single-use HTTPS client that carries one authenticated request: it can reach only the
// checked addresses of its destination, speaks HTTPS (HTTP/1.1) only, never follows a redirect,
// never uses a proxy or a kept connection, and with a grant's "ca_pem" trusts that one
// certificate alone (not the system's roots, whatever SSL_CERT_FILE/SSL_CERT_DIR say).
//
// HTTP/1.1 only because libcurl cannot mark a header never-indexed on HTTP/2, and the auth
// header must not enter a compression table.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "dorv/common/result.hpp"
#include "dorv/common/url.hpp"
#include "dorv/edge/secrets/catalog_records.hpp"
#include "dorv/edge/secrets/destination_guard.hpp"

namespace dorv::edge {

inline constexpr std::string_view kCouldNotInitializeExecutor = "could not initialize the HTTP executor";

struct SecretHttpLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{30'000};  // connecting included, to the end of the body
};

class SecretHttpClient {
 public:
  SecretHttpClient(SecretHttpClient&&) noexcept;
  SecretHttpClient& operator=(SecretHttpClient&&) noexcept;
  ~SecretHttpClient();

  // The easy handle with the fixed settings applied; the caller adds method, headers, body
  // and callbacks, and performs it once (on the blocking pool).
  CURL* handle() const;
  // The address and port the transfer connected to, once it has.
  std::optional<CheckedAddress> peer() const;

  struct State;

 private:
  explicit SecretHttpClient(std::unique_ptr<State> state);
  friend Result<SecretHttpClient> build_secret_http_client(const Url&, const HttpGrant&, const CheckedAddressList&,
                                                           SecretHttpLimits);
  std::unique_ptr<State> state_;
};

// `url` must be the URL whose host `addresses` was resolved from; the grant supplies only
// "ca_pem". A "ca_pem" that does not parse as a certificate gives kCouldNotInitializeExecutor.
Result<SecretHttpClient> build_secret_http_client(const Url& url, const HttpGrant& grant,
                                                  const CheckedAddressList& addresses,
                                                  SecretHttpLimits limits = {});

}  // namespace dorv::edge
