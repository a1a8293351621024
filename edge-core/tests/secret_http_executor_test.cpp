#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/edge/secrets/audit.hpp"
#include "dorv/edge/secrets/http_executor.hpp"
#include "dorv/edge/secrets/http_policy.hpp"
#include "dorv/edge/secrets/references.hpp"
#include "link_test_helpers.hpp"
#include "op_test_helpers.hpp"
#include "secret_exec_helpers.hpp"

namespace dorv::edge {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace secret_testing;
using namespace std::chrono_literals;
using dorv::testing::TempDir;
using ws::testing::TestCertificates;

// A value that must reach the destination's wire and nothing else.
const std::string kMarker = "MARKER-7f3a9c";
// A native locator of 32 'b' characters; install() points the "api" alias at it, and the fixture's
// native map serves its fields.
const std::string kLocator = "native://" + std::string(32, 'b');

// Reads the whole file in binary; a file that cannot be opened gives an empty string, since the
// failed stream yields no characters.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Json script() {
  return Json{{"/ok", {{"status", 200}, {"body", 100}}},
              {"/empty", {{"status", 204}}},
              {"/missing", {{"status", 404}, {"body", 10}}},
              {"/moved", {{"status", 302}}},
              {"/limit", {{"body", 262'144}}},
              {"/over", {{"body", 262'145}, {"chunked", true}}},
              {"/announced", {{"announce", 300'000}, {"stall", true}}},
              {"/stall", {{"announce", 1000}, {"stall", true}}},
              {"/drop", {{"announce", 1000}, {"drop_after", 10}}}};
}

class SecretHttpExecutorTest : public ::testing::Test {
 protected:
  TestCertificates certs{"DNS:api.test"};
  // A second certificate set for the same DNS name but with its own CA, for rows where a matching
  // name must not be enough.
  TestCertificates unrelated{"DNS:api.test"};
  // Declared after certs because members initialise in declaration order and the peer reads certs'
  // certificate and key files.
  SecretHttpsPeer peer{script(), certs.cert_file, certs.key_file};
  TempDir data;
  op_testing::FakeOp op;
  // The "colon" field holds a colon, which trips the basic username check, and "lf" holds a line
  // feed, which trips the header-value check; RefusalsBeforeAnythingIsSent erases kLocator from
  // this map to make the secret absent.
  NativeValues native = {{kLocator, {{"token", kMarker}, {"user", "ada"}, {"colon", "a:b"}, {"lf", "x\ny"}}}};

  // Clears the catalog that install() set, so no later test sees this test's aliases.
  void TearDown() override { set_active_catalog({}); }

  std::string origin() const { return "https://api.test:" + std::to_string(peer.port()); }

  // Starts from the default grant and replaces each top-level member named in overrides, so a row
  // sets only auth or ca_pem. An override of null keeps the key with a null value, which TrustRows
  // then erases.
  Json grant(Json overrides = Json::object()) const {
    Json g = {{"kind", "http"},
              {"origin", origin()},
              {"methods", {"GET", "POST", "HEAD"}},
              {"paths", {"/ok", "/empty", "/missing", "/moved", "/limit", "/over", "/announced", "/stall", "/drop"}},
              {"auth", {{"mode", "bearer"}, {"field", "token"}}},
              {"allow_private", true},
              {"allowed_headers", Json::array()},
              {"ca_pem", slurp(certs.ca_file)}};
    for (auto& [key, value] : overrides.items()) g[key] = value;
    return g;
  }

  // The active catalog: "api" (native) with `g`, and "mail" (1Password) with the same grant
  // on its "password" field.
  void install(const Json& g) {
    // The "mail" alias gets a copy of the grant whose auth reads "password", the only field that
    // alias declares.
    Json op_grant = g;
    op_grant["auth"] = {{"mode", "bearer"}, {"field", "password"}};
    set_active_catalog({alias_from(Json{{"alias", "api"},
                                        {"provider", "native"},
                                        {"locator", kLocator},
                                        {"fields", {"token", "user", "colon", "lf"}},
                                        {"usages", {g}}}),
                        alias_from(Json{{"alias", "mail"},
                                        {"provider", "one_password"},
                                        {"locator", "op://Private/Mail"},
                                        {"fields", {"password"}},
                                        {"usages", {op_grant}}})});
  }

  // Built again on every run, so the native reader reflects the current contents of `native`, and
  // logs land in the fixture's temporary directory.
  SecretProviderContext context() const {
    SecretProviderContext c;
    c.data_dir = data.path();
    c.read_native = native_reader_of(native);
    c.op = op.options();
    return c;
  }

  SecretHttpExecutorOptions options() const {
    SecretHttpExecutorOptions o;
    const auto port = static_cast<std::uint16_t>(peer.port());
    o.resolve = [](const std::string& host, std::uint16_t port) -> Result<CheckedAddressList> {
      if (host != "api.test") return Err(std::string("unknown host"));
      return CheckedAddressList{{ip::make_address("127.0.0.1"), port}};
    };
    (void)port;
    return o;
  }
  // The same with the execution's and the transfer's own limits at two minutes: a stalled
  // connection ends within a minute only when the execution gives it up, so that a test can
  // tell that from those limits (which still end a test whose giving up is broken).
  SecretHttpExecutorOptions patient() const {
    SecretHttpExecutorOptions o = options();
    o.limit = std::chrono::minutes(2);
    o.client.total = std::chrono::minutes(2);
    return o;
  }

  // Tool arguments: the token reference and a URL under origin(); members of `more` are added or
  // replace these.
  Json args(const std::string& path, Json more = Json::object()) const {
    Json a = {{"reference", "secret://api/token"}, {"url", origin() + path}};
    for (auto& [key, value] : more.items()) a[key] = value;
    return a;
  }

  // Blocks the test thread on the executor's task, using the fixture's default options unless `o`
  // is given.
  Result<Json> run(const Json& arguments, std::optional<SecretHttpExecutorOptions> o = std::nullopt) {
    return rt::block_on(execute_secret_http_request(context(), arguments, o ? *o : options()));
  }
  // The error text of a run, or "(answered)" when it gave a result.
  std::string error_of(const Json& arguments, std::optional<SecretHttpExecutorOptions> o = std::nullopt) {
    auto result = run(arguments, std::move(o));
    // The "(answered)" prefix and the dumped result make a wrong answer visible in the failure
    // message, and it can never equal an expected error text.
    return result ? "(answered) " + result->dump() : result.error();
  }

  // Reads back up to 100 secret-kind log lines and keeps each line's entry; last_result() treats
  // the final one as the latest run's record.
  std::vector<Json> audit() const {
    std::vector<Json> entries;
    for (const auto& line : read_edge_logs(data.path(), std::string(kEdgeLogKindSecret), 100)) {
      entries.push_back(line.at("entry"));
    }
    return entries;
  }
  std::string last_result() const {
    auto entries = audit();
    // Gives an empty string when there are no records, so a missing record shows as a mismatch
    // instead of throwing.
    return entries.empty() ? "" : entries.back().at("result").get<std::string>();
  }
};

// The executor returns its summary Json as text in the first content item, and tests compare that
// text exactly.
std::string text_of(const Json& result) { return result.at("content").at(0).at("text").get<std::string>(); }

// The whole header list after Host is compared per auth mode, including its order, so any extra
// header fails the row; for example, x-other is allowed by the grant but never sent.
TEST_F(SecretHttpExecutorTest, ExactRequestHeadPerAuthMode) {
  struct Row {
    const char* name;
    Json auth;
    Json more;
    std::vector<std::vector<std::string>> head;  // after Host
    std::string method;
    std::string body;
  };
  // The basic rows compare against fixed encoded credentials, so the encoding is checked byte for
  // byte; the last row uses "user" as both the username and the password field.
  const std::vector<Row> rows = {
      {"bearer, default accept", {{"mode", "bearer"}, {"field", "token"}}, Json::object(),
       {{"Accept", "*/*"}, {"authorization", "Bearer " + kMarker}}, "GET", ""},
      {"header mode, the caller's accept and headers in name order", {{"mode", "header"}, {"field", "token"}, {"name", "X-Api-Key"}},
       {{"headers", {{"idempotency-key", "k1"}, {"Accept", "application/json"}}}},
       {{"X-Api-Key", kMarker}, {"Accept", "application/json"}, {"idempotency-key", "k1"}}, "GET", ""},
      {"basic, a body with its content type", {{"mode", "basic"}, {"field", "token"}, {"username_field", "user"}},
       {{"method", "POST"}, {"body", "{\"a\":1}"}, {"headers", {{"Content-Type", "application/json"}}}},
       {{"Accept", "*/*"}, {"authorization", "Basic " + std::string("YWRhOk1BUktFUi03ZjNhOWM=")},
        {"Content-Type", "application/json"}, {"Content-Length", "7"}},
       "POST", "{\"a\":1}"},
      {"basic with one field for both", {{"mode", "basic"}, {"field", "user"}, {"username_field", "user"}},
       {{"method", "POST"}, {"body", "x"}},
       {{"Accept", "*/*"}, {"authorization", "Basic YWRhOmFkYQ=="}, {"Content-Length", "1"}}, "POST", "x"},
  };
  std::size_t seen = 0;
  for (const auto& row : rows) {
    install(grant({{"auth", row.auth}, {"allowed_headers", {"x-other"}}}));
    Json a = args("/ok", row.more);
    // The reference names the same field that the row's auth mode reads.
    a["reference"] = "secret://api/" + row.auth.at("field").get<std::string>();
    auto result = run(a);
    ASSERT_TRUE(result.has_value()) << row.name << ": " << result.error();
    EXPECT_EQ(text_of(*result), R"({"status":200,"success":true})") << row.name;
    EXPECT_EQ(result->at("isError"), false);
    ASSERT_TRUE(peer.wait_requests(++seen)) << row.name;
    const Json request = peer.requests().back();
    EXPECT_EQ(request.at("method"), row.method) << row.name;
    EXPECT_EQ(request.at("path"), "/ok") << row.name;
    EXPECT_EQ(request.at("body"), row.body) << row.name;
    Json head = row.head;
    head.insert(head.begin(), Json{"Host", "api.test:" + std::to_string(peer.port())});
    EXPECT_EQ(request.at("headers"), head) << row.name;
  }
  // The value reached the wire only: not a result, the audit or any log line.
  const std::string logs = slurp(data.path() / "logs.jsonl");
  // Searches the raw logs file rather than only the audit entries, so a leak into any log kind
  // fails the test.
  EXPECT_EQ(logs.find(kMarker), std::string::npos);
  EXPECT_EQ(audit().size(), rows.size());
  EXPECT_EQ(audit().front().at("reference"), "secret://api/token");
  EXPECT_EQ(audit().front().at("origin"), origin());
  EXPECT_EQ(audit().front().at("usage"), "http");
}

// Each row runs a path with a scripted status or size. A 404 comes back as an answer with isError
// set, while a redirect, an oversized body and a broken body are errors of the call; each row also
// has its own audit result word.
TEST_F(SecretHttpExecutorTest, StatusesAndSizes) {
  install(grant());
  struct Row {
    const char* path;
    Result<std::string> text;
    bool is_error;
    const char* audit;
  };
  const std::vector<Row> rows = {
      {"/empty", std::string(R"({"status":204,"success":true})"), false, "success"},
      {"/missing", std::string(R"({"status":404,"success":false})"), true, "unsuccessful_status"},
      {"/moved", Err(std::string(kRedirectNotPermitted)), true, "denied_or_failed"},
      {"/limit", std::string(R"({"status":200,"success":true})"), false, "success"},
      {"/over", Err(std::string(kHttpResponseTooLarge)), true, "denied_or_failed"},
      // Refused on the announced length: the stalled body is never waited for.
      {"/announced", Err(std::string(kHttpResponseTooLarge)), true, "denied_or_failed"},
      {"/drop", Err(std::string(kHttpResponseUnreadable)), true, "denied_or_failed"},
  };
  for (const auto& row : rows) {
    auto result = run(args(row.path));
    if (row.text) {
      ASSERT_TRUE(result.has_value()) << row.path << ": " << result.error();
      EXPECT_EQ(text_of(*result), *row.text) << row.path;
      EXPECT_EQ(result->at("isError"), row.is_error) << row.path;
    } else {
      ASSERT_FALSE(result.has_value()) << row.path;
      EXPECT_EQ(result.error(), row.text.error()) << row.path;
    }
    EXPECT_EQ(last_result(), row.audit) << row.path;
  }
  EXPECT_EQ(audit().size(), rows.size());
  // Every row, failures included, must have given back its slot.
  EXPECT_EQ(authenticated_http_slots().in_use(), 0u);
}

TEST_F(SecretHttpExecutorTest, TrustRows) {
  struct Row {
    const char* name;
    Json overrides;
    bool closed_port;
    std::string_view error;
  };
  const std::vector<Row> rows = {
      {"no ca_pem: the system's roots do not know the test CA", {{"ca_pem", nullptr}}, false, kHttpTransportFailed},
      {"an unrelated CA", {{"ca_pem", slurp(unrelated.ca_file)}}, false, kHttpTransportFailed},
      {"a PEM body that is not a certificate",
       {{"ca_pem", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n"}}, false,
       kCouldNotInitializeExecutor},
      {"a closed port", Json::object(), true, kHttpTransportFailed},
  };
  for (const auto& row : rows) {
    Json g = grant(row.overrides);
    // A null override would leave "ca_pem": null in the grant, so the member is removed to test a
    // grant that has none.
    if (g.at("ca_pem").is_null()) g.erase("ca_pem");
    std::string url = origin() + "/ok";
    if (row.closed_port) {
      g["origin"] = "https://api.test:9";
      url = "https://api.test:9/ok";
    }
    install(g);
    auto result = run(Json{{"reference", "secret://api/token"}, {"url", url}});
    ASSERT_FALSE(result.has_value()) << row.name;
    EXPECT_EQ(result.error(), row.error) << row.name;
    EXPECT_EQ(last_result(), "denied_or_failed") << row.name;
  }
  EXPECT_TRUE(peer.requests().empty());
}

// With "ca_pem" the grant's certificate is the only root: a server the system's store trusts
// (SSL_CERT_FILE names its CA, as OpenSSL's default paths read it) is still refused when the
// grant names another CA.
TEST_F(SecretHttpExecutorTest, AGrantsCaIsTheOnlyRootWhateverTheSystemTrusts) {
  // An empty SSL_CERT_DIR means only the file named by SSL_CERT_FILE feeds OpenSSL's default
  // store.
  TempDir empty("dorv-no-certs");
  dorv::testing::ScopedEnv file("SSL_CERT_FILE", certs.ca_file);
  dorv::testing::ScopedEnv dir("SSL_CERT_DIR", empty.path().string());
  {
    // The precondition: the system's store, as OpenSSL reads it now, trusts the server.
    X509_STORE* store = X509_STORE_new();
    ASSERT_EQ(X509_STORE_set_default_paths(store), 1);
    BIO* bio = BIO_new_file(certs.cert_file.c_str(), "r");
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // Verifies the server's own certificate against the store loaded from the default paths; the
    // calls that follow free each OpenSSL object this block created.
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    EXPECT_EQ(X509_verify_cert(ctx), 1) << "the system's store should trust the test server here";
    X509_STORE_CTX_free(ctx);
    X509_free(cert);
    X509_STORE_free(store);
  }
  // The system's store trusts the server, yet an unrelated ca_pem still fails, so the grant's CA
  // replaces the system roots rather than adding to them.
  install(grant({{"ca_pem", slurp(unrelated.ca_file)}}));
  EXPECT_EQ(error_of(args("/ok")), kHttpTransportFailed);
  EXPECT_TRUE(peer.requests().empty());
  // The grant's own CA reaches it.
  install(grant());
  auto answered = run(args("/ok"));
  ASSERT_TRUE(answered) << answered.error();
}

TEST_F(SecretHttpExecutorTest, RefusalsBeforeAnythingIsSent) {
  install(grant({{"auth", {{"mode", "basic"}, {"field", "token"}, {"username_field", "colon"}}}}));
  EXPECT_EQ(error_of(args("/ok")), kBasicUsernameSeparator);
  install(grant({{"auth", {{"mode", "bearer"}, {"field", "lf"}}}}));
  EXPECT_EQ(error_of(args("/ok", {{"reference", "secret://api/lf"}})), kSecretNotHeaderValue);
  install(grant({{"allow_private", false}}));
  EXPECT_EQ(error_of(args("/ok")), kPrivateDestinationNeedsGrant);
  install(grant());
  EXPECT_EQ(error_of(args("/ok", {{"reference", "secret://api/nothing"}})), kHttpUseNotAllowed);
  // Unreadable arguments: no audit record.
  const std::size_t before = audit().size();
  // An unknown argument member makes the arguments unreadable; that is refused before any
  // reference is read, so no record is written.
  EXPECT_EQ(error_of(args("/ok", {{"extra", 1}})), kInvalidAuthenticatedHttpRequest);
  EXPECT_EQ(audit().size(), before);
  // A malformed reference is audited as unavailable, with no origin.
  EXPECT_EQ(error_of(args("/ok", {{"reference", "secret:api"}})), kMalformedSecretReference);
  EXPECT_EQ(audit().back().at("reference"), "unavailable");
  EXPECT_EQ(audit().back().at("origin"), nullptr);
  EXPECT_EQ(audit().back().at("result"), "denied_or_failed");
  // A provider's text passes through; the 1Password alias works like the native one.
  native.erase(kLocator);
  EXPECT_EQ(error_of(args("/ok")), "native secret is absent from this host/profile");
  auto through_op = run(args("/empty", {{"reference", "secret://mail/password"}}));
  ASSERT_TRUE(through_op.has_value()) << through_op.error();
  ASSERT_TRUE(peer.wait_requests(1));
  EXPECT_EQ(peer.requests().size(), 1u);
  // Index 2 follows Host and Accept; it carries the bearer value read through the "mail" alias.
  EXPECT_EQ(peer.requests().back().at("headers").at(2), Json({"authorization", "Bearer s3cr3t-value"}));
}

// patient() keeps the transfer's own limits at two minutes, so ending in under 60 s with
// kHttpRequestTimedOut shows that the 400 ms execution limit stopped the transfer.
TEST_F(SecretHttpExecutorTest, DeadlineStopsTheTransfer) {
  install(grant());
  auto o = patient();
  o.limit = 400ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(args("/stall"), o), kHttpRequestTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "ended by the transfer's own limit, not the deadline";
  EXPECT_EQ(last_result(), "denied_or_failed");
  EXPECT_EQ(authenticated_http_slots().in_use(), 0u);
  EXPECT_TRUE(peer.wait_closed(1));  // the connection ends (the stalling peer itself never would)
  // The client's own total limit, shortened, is a transport failure of the body read.
  o.limit = 10s;
  o.client.total = 300ms;
  EXPECT_EQ(error_of(args("/stall"), o), kHttpResponseUnreadable);
}

// Starts an execution on its own strand; `cancel` drops it as the link does.
struct Running {
  // The signal and the promise are held by shared pointer and captured by copy in the completion
  // handler and the posted cancel, so each of those keeps them alive on its own.
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  // The call runs on this strand, and cancel() posts to it, so the signal is emitted on the
  // executor that runs the coroutine.
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(rt::io());
  std::shared_ptr<std::promise<std::optional<Result<Json>>>> done = std::make_shared<std::promise<std::optional<Result<Json>>>>();
  std::future<std::optional<Result<Json>>> outcome = done->get_future();

  Running(SecretProviderContext context, Json arguments, SecretHttpExecutorOptions options) {
    // Wraps the Result in an optional, so the completion value has the same type as the promise.
    auto task = [](SecretProviderContext c, Json a, SecretHttpExecutorOptions o) -> rt::Task<std::optional<Result<Json>>> {
      co_return co_await execute_secret_http_request(std::move(c), std::move(a), std::move(o));
    };
    asio::co_spawn(strand, task(std::move(context), std::move(arguments), std::move(options)),
                   asio::bind_cancellation_slot(signal->slot(), [done = done](std::exception_ptr e, auto value) {
                     // A call that ends by an exception, which is how a cancelled call ends here,
                     // stores nullopt; otherwise its Result is stored.
                     done->set_value(e ? std::nullopt : std::move(value));
                   }));
  }
  void cancel() {
    asio::post(strand, [signal = signal] { signal->emit(asio::cancellation_type::all); });
  }
  // Blocks until the completion handler has run; a std::future can be read only once.
  std::optional<Result<Json>> wait() { return outcome.get(); }
};

// Four stalled calls fill every slot, so a fifth is refused. Cancelling one frees exactly one slot
// and admits a new call. The audit then holds one refusal, one success and four cancellations: six
// records.
TEST_F(SecretHttpExecutorTest, FourSlotsAndCancelledCalls) {
  install(grant());
  std::vector<std::unique_ptr<Running>> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(std::make_unique<Running>(context(), args("/stall"), patient()));
  ASSERT_TRUE(peer.wait_requests(4));
  EXPECT_EQ(authenticated_http_slots().in_use(), 4u);
  EXPECT_EQ(error_of(args("/empty")), kTooManyHttpRequests);
  EXPECT_EQ(last_result(), "denied_or_failed");

  // A cancelled call: no answer, one "cancelled" record, its slot free, its connection closed.
  stalled.front()->cancel();
  // No value means the handler saw an exception, the way a cancelled call ends.
  EXPECT_FALSE(stalled.front()->wait().has_value());
  EXPECT_TRUE(peer.wait_closed(1));
  EXPECT_EQ(last_result(), "cancelled");
  EXPECT_EQ(authenticated_http_slots().in_use(), 3u);
  // The freed slot admits this call, which shows the limit counts calls in flight, not calls ever
  // made.
  auto fifth = run(args("/empty"));
  ASSERT_TRUE(fifth.has_value()) << fifth.error();
  for (std::size_t i = 1; i < stalled.size(); ++i) stalled[i]->cancel();
  for (std::size_t i = 1; i < stalled.size(); ++i) EXPECT_FALSE(stalled[i]->wait().has_value());
  EXPECT_TRUE(peer.wait_closed(4));
  EXPECT_EQ(authenticated_http_slots().in_use(), 0u);
  std::size_t cancelled = 0;
  for (const auto& entry : audit()) cancelled += entry.at("result") == "cancelled";
  EXPECT_EQ(cancelled, 4u);
  EXPECT_EQ(audit().size(), 6u);
}

// The fake op's read blocks on a gate file. While it blocks, the catalog is replaced with a
// relabelled "mail" alias, and the call must then refuse with kSecretPolicyChanged without sending
// anything.
TEST_F(SecretHttpExecutorTest, AliasChangedWhileTheValueIsFetched) {
  install(grant());
  const auto gate = data.path() / "answer-now";
  // Scripts the fake op's read to wait until the gate file is written.
  op.scenario({{"read", {{"wait_for", gate.string()}}}});
  Running call(context(), args("/empty", {{"reference", "secret://mail/password"}}), options());
  // However the test ends, `op` answers and the call ends before what it uses goes.
  dorv::testing::OnExit end_call([&] {
    std::ofstream(gate) << "go";
    dorv::testing::wait_or_end_program(call.outcome, "the call after op answered");
  });
  // Once `op` runs, the catalog is activated again with a relabelled alias.
  ASSERT_TRUE(dorv::testing::eventually([&] { return !op.runs().empty(); })) << "op never ran";
  ASSERT_EQ(op.runs().size(), 1u);
  Json g = grant();
  Json op_grant = g;
  op_grant["auth"] = {{"mode", "bearer"}, {"field", "password"}};
  // The new catalog holds only "mail", with the same locator, field and grant; only its label is
  // new.
  set_active_catalog({alias_from(Json{{"alias", "mail"},
                                      {"provider", "one_password"},
                                      {"locator", "op://Private/Mail"},
                                      {"fields", {"password"}},
                                      {"usages", {op_grant}},
                                      {"label", "relabelled"}})});
  // Writing the gate lets op answer, and the call then rechecks the catalog.
  std::ofstream(gate) << "go";
  auto outcome = call.wait();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, Err(std::string(kSecretPolicyChanged)));
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(last_result(), "denied_or_failed");
}

// Each input must fail, add at most one audit record and send nothing. The inputs are a
// non-object, a 200-deep nested array, 1 MiB strings, 5000 headers, CR/LF in the reference and
// URL, a 1 MiB body and a nested header value.
TEST_F(SecretHttpExecutorTest, BadInputGivesOneTextAndAtMostOneRecord) {
  install(grant());
  Json deep = "x";
  for (int i = 0; i < 200; ++i) deep = Json::array({deep});
  Json many_headers = Json::object();
  for (int i = 0; i < 5000; ++i) many_headers["X-" + std::to_string(i)] = "v";
  const std::vector<Json> inputs = {
      Json(5),
      deep,
      Json{{"reference", std::string(1 << 20, 'r')}, {"url", std::string(1 << 20, 'u')}},
      Json{{"reference", "secret://api/token"}, {"url", origin() + "/ok"}, {"headers", many_headers}},
      Json{{"reference", "secret://api/token\n"}, {"url", origin() + "/ok\r\nX: y"}},
      Json{{"reference", "secret://api/token"}, {"url", origin() + "/ok"}, {"body", std::string(1 << 20, 'b')}},
      Json{{"reference", "secret://api/token"}, {"url", origin() + "/ok"}, {"headers", {{"A", deep}}}},
  };
  // Moves forward after each input, so each input is held to at most one record of its own.
  std::size_t records = audit().size();
  for (const auto& input : inputs) {
    auto result = run(input);
    EXPECT_FALSE(result.has_value());
    EXPECT_LE(audit().size(), records + 1);
    records = audit().size();
  }
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace dorv::edge
