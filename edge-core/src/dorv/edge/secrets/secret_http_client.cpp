/*
 * Builds a libcurl easy handle that can reach only a checked address list. CURLOPT_RESOLVE pins
 * the URL's host to those addresses, and the open-socket callback refuses any other destination.
 * With a grant CA, the SSL context callback swaps in a store holding only that certificate. Both
 * callbacks receive State's raw pointer, so State lives on the heap behind a unique_ptr and keeps
 * its address when the client moves.
 */
#include "dorv/edge/secrets/secret_http_client.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace dorv::edge {

namespace ip = boost::asio::ip;

struct SecretHttpClient::State {
  CURL* curl = nullptr;
  curl_slist* resolve = nullptr;
  X509* ca = nullptr;  // the grant's one trusted root, or none for the system's roots
  CheckedAddressList allowed;

  // curl_slist_free_all and X509_free accept null, so a State abandoned at any step of the build
  // can still be destroyed.
  ~State() {
    if (curl) curl_easy_cleanup(curl);
    curl_slist_free_all(resolve);
    X509_free(ca);
  }
};

namespace {

// Addresses and ports arrive in network byte order and are converted to host order. Any family
// other than IPv4 or IPv6 yields nullopt, which the callback refuses.
std::optional<CheckedAddress> socket_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(address);
    return CheckedAddress{ip::address_v4(ntohl(sin->sin_addr.s_addr)), ntohs(sin->sin_port)};
  }
  if (address->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(address);
    ip::address_v6::bytes_type bytes;
    std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
    return CheckedAddress{ip::address_v6(bytes), ntohs(sin6->sin6_port)};
  }
  return std::nullopt;
}

bool same_destination(const CheckedAddress& a, const CheckedAddress& b) {
  // Scope ids are not part of what was checked; compare address bytes and port.
  if (a.port != b.port || a.ip.is_v4() != b.ip.is_v4()) return false;
  return a.ip.is_v4() ? a.ip.to_v4() == b.ip.to_v4() : a.ip.to_v6().to_bytes() == b.ip.to_v6().to_bytes();
}

// The pinned resolution already names only checked addresses; this refuses any other socket
// so that nothing in libcurl (a happy-eyeballs fallback, a future option) can reach one.
curl_socket_t open_checked_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
  const auto* state = static_cast<const SecretHttpClient::State*>(clientp);
  const auto target = socket_address(&address->addr);
  bool allowed = false;
  if (target) {
    for (const auto& checked : state->allowed) allowed = allowed || same_destination(checked, *target);
  }
  // Returning CURL_SOCKET_BAD makes libcurl fail that connection attempt without opening a socket.
  if (!allowed) return CURL_SOCKET_BAD;
  // SOCK_CLOEXEC keeps the socket from being inherited by a program that the process executes
  // later.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Replaces whatever libcurl loaded with a store holding the grant's certificate alone.
CURLcode trust_only_grant_ca(CURL*, void* ssl_ctx, void* userptr) {
  auto* state = static_cast<SecretHttpClient::State*>(userptr);
  X509_STORE* store = X509_STORE_new();
  // X509_STORE_add_cert takes its own reference to the certificate, so State still owns and frees
  // ca. On any failure the new store is freed (a null one included) and the handshake is refused.
  if (store == nullptr || X509_STORE_add_cert(store, state->ca) != 1) {
    X509_STORE_free(store);
    return CURLE_SSL_CACERT_BADFILE;
  }
  // OpenSSL frees the store being replaced, along with any roots libcurl had loaded into it.
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // the context owns it now
  return CURLE_OK;
}

X509* parse_certificate(const std::string& pem) {
  // Only the first PEM certificate in the text is read; if there is none, the result is nullptr.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

std::string resolve_entry(const std::string& host, std::uint16_t port, const CheckedAddressList& addresses) {
  std::string entry = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ",";
    const auto& ip = addresses[i].ip;
    entry += ip.is_v6() ? "[" + ip.to_v6().to_string() + "]" : ip.to_string();
  }
  return entry;
}

}  // namespace

SecretHttpClient::SecretHttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
SecretHttpClient::SecretHttpClient(SecretHttpClient&&) noexcept = default;
SecretHttpClient& SecretHttpClient::operator=(SecretHttpClient&&) noexcept = default;
SecretHttpClient::~SecretHttpClient() = default;

CURL* SecretHttpClient::handle() const { return state_->curl; }

// Reads back from libcurl where the transfer connected. Before any connection the IP text is empty
// and the result is nullopt. If the port query fails, the port stays 0.
std::optional<CheckedAddress> SecretHttpClient::peer() const {
  char* text = nullptr;
  long port = 0;
  if (curl_easy_getinfo(state_->curl, CURLINFO_PRIMARY_IP, &text) != CURLE_OK || text == nullptr || *text == 0) {
    return std::nullopt;
  }
  curl_easy_getinfo(state_->curl, CURLINFO_PRIMARY_PORT, &port);
  boost::system::error_code error;
  const auto address = ip::make_address(text, error);
  if (error) return std::nullopt;
  return CheckedAddress{address, static_cast<std::uint16_t>(port)};
}

Result<SecretHttpClient> build_secret_http_client(const Url& url, const HttpGrant& grant,
                                                  const CheckedAddressList& addresses, SecretHttpLimits limits) {
  const auto& host = url.host();
  // An IP host passes this check; a domain host must have a non-empty name.
  if (!host || (host->kind == UrlHost::Kind::Domain && host->name.empty())) {
    return Err(std::string(kMissingDestinationHost));
  }
  auto fail = [] { return Err(std::string(kCouldNotInitializeExecutor)); };
  auto state = std::make_unique<SecretHttpClient::State>();
  state->allowed = addresses;
  if (grant.ca_pem) {
    state->ca = parse_certificate(*grant.ca_pem);
    // A CA that does not parse fails before libcurl is touched. On each early return the
    // unique_ptr frees whatever State already holds.
    if (state->ca == nullptr) return fail();
  }
  state->curl = curl_easy_init();
  if (state->curl == nullptr || addresses.empty()) return fail();

  // The port of the first checked address is used for the whole resolve entry, which is why an
  // empty list fails above.
  const std::uint16_t port = addresses.front().port;
  // hostname() is the parser's lower-cased form; IPv6 literals keep their brackets, as
  // CURLOPT_RESOLVE expects.
  state->resolve = curl_slist_append(nullptr, resolve_entry(url.hostname(), port, addresses).c_str());
  if (state->resolve == nullptr) return fail();

  CURL* c = state->curl;
  bool ok = true;
  // Each setopt result is folded into ok, and the remaining options are still applied; any single
  // failure fails the build below. The empty proxy plus NOPROXY "*" keeps environment proxies out.
  // FORBID_REUSE, FRESH_CONNECT, MAXCONNECTS and the disabled session cache stop connection and
  // TLS session reuse.
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(c, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(c, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())));
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count())));
  set(curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L));
  set(curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L));
  set(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(c, CURLOPT_RESOLVE, state->resolve));
  set(curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket));
  set(curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, state.get()));
  // Without a grant CA none of these options is set, and libcurl's default trust roots verify the
  // peer.
  if (state->ca != nullptr) {
    // Nothing of the system's is loaded, and the context's store is replaced on every handshake.
    set(curl_easy_setopt(c, CURLOPT_CAINFO, nullptr));
    set(curl_easy_setopt(c, CURLOPT_CAPATH, nullptr));
    set(curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, trust_only_grant_ca));
    set(curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, state.get()));
  }
  if (!ok) return fail();
  // State moves into the client through its pointer, so the address handed to libcurl as callback
  // data stays valid.
  return SecretHttpClient(std::move(state));
}

}  // namespace dorv::edge
