#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/edge/secrets/active_catalog.hpp"
#include "dorv/edge/secrets/http.hpp"
#include "dorv/edge/secrets/http_policy.hpp"
#include "dorv/edge/secrets/references.hpp"
#include "secret_exec_helpers.hpp"

namespace dorv::edge {
namespace {

using namespace secret_testing;

Json http_grant(Json overrides = Json::object()) {
  Json grant = {{"kind", "http"},
                {"origin", "https://api.test"},
                {"methods", {"GET", "POST"}},
                {"paths", {"/v1/items", "/"}},
                {"auth", {{"mode", "bearer"}, {"field", "token"}}},
                {"allow_private", false},
                {"allowed_headers", {"X-Trace"}}};
  // Each override replaces a whole top-level member and does not merge into it, so passing
  // {"auth", {...}} swaps out the entire auth object.
  for (auto& [key, value] : overrides.items()) grant[key] = value;
  return grant;
}

SecretAlias alias_with(Json usages) {
  return alias_from(Json{{"alias", "gh"},
                         {"provider", "native"},
                         {"locator", "native://" + std::string(32, 'a')},
                         {"fields", {"token", "user"}},
                         {"usages", std::move(usages)}});
}

HttpRequest request(std::string url, std::string method = "GET", json_read::StringMap headers = {},
                    std::string reference = "secret://gh/token") {
  HttpRequest r;
  r.reference = std::move(reference);
  r.url = std::move(url);
  r.method = std::move(method);
  r.headers = std::move(headers);
  return r;
}

// Each text is read with `parse_json_keeping_repeats`, so repeated members reach the reader, and
// every refusal must carry the single error kInvalidAuthenticatedHttpRequest. The array form is
// positional (reference, url, method, headers, body), and the rows admit two to five elements but
// not one or six.
TEST(HttpRequestReader, KindsMembersAndArrayForm) {
  struct Row {
    const char* name;
    const char* text;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"minimal", R"({"reference":"secret://a/b","url":"https://x.test/"})", true},
      {"all members", R"({"reference":"r","url":"u","method":"POST","headers":{"A":"1"},"body":"b"})", true},
      {"null body", R"({"reference":"r","url":"u","body":null})", true},
      {"array form", R"(["r","u","PUT",{"A":"1"},"b"])", true},
      {"short array form", R"(["r","u"])", true},
      {"missing reference", R"({"url":"u"})", false},
      {"missing url", R"({"reference":"r"})", false},
      {"unknown member", R"({"reference":"r","url":"u","timeout":5})", false},
      {"repeated member", R"({"reference":"r","url":"u","url":"v"})", false},
      {"number header", R"({"reference":"r","url":"u","headers":{"A":1}})", false},
      {"headers as array", R"({"reference":"r","url":"u","headers":[["A","1"]]})", false},
      {"null method", R"({"reference":"r","url":"u","method":null})", false},
      {"number url", R"({"reference":"r","url":5})", false},
      {"too long array", R"(["r","u","GET",{},"b","extra"])", false},
      {"array missing url", R"(["r"])", false},
      {"not an object", R"("secret://a/b")", false},
      {"null", R"(null)", false},
  };
  for (const auto& row : rows) {
    auto parsed = parse_json_keeping_repeats(row.text);
    // This assertion makes sure every text is valid JSON, so a failed row can only come from
    // `read_http_request`.
    ASSERT_TRUE(parsed.has_value()) << row.name;
    auto read = read_http_request(*parsed);
    EXPECT_EQ(read.has_value(), row.ok) << row.name;
    if (!read) {
      EXPECT_EQ(read.error(), kInvalidAuthenticatedHttpRequest) << row.name;
    }
  }
  // When method and body are left out, the reader supplies "GET" and no body.
  auto read = read_http_request(*parse_json(R"({"reference":"r","url":"u","headers":{"b":"2","B":"1","a":"3"}})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->method, "GET");
  EXPECT_EQ(read->body, std::nullopt);
  // Ordered by name, byte order: upper case first.
  std::vector<std::string> names;
  // Headers come back in the map's iteration order, which is byte order by name.
  for (const auto& [name, value] : read->headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
  // A repeated member inside "headers" keeps its last value.
  auto repeated = read_http_request(*parse_json_keeping_repeats(R"({"reference":"r","url":"u","headers":{"a":"1","a":"2"}})"));
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->headers.at("a"), "2");
}

// Rows that fail more than one check show which check runs first. For example, the 8,192-byte row
// also names the unknown alias "zz", yet it is refused for input limits. A row with an empty error
// must be admitted.
TEST(HttpRequestPolicy, EveryCheckInOrder) {
  const std::vector<SecretAlias> aliases = {alias_with(Json::array({http_grant()}))};
  const std::string ok = "https://api.test/v1/items";
  // Seventeen distinct names, X-H0 to X-H16, which the table shows is one more than the header
  // limit.
  json_read::StringMap seventeen;
  for (int i = 0; i < 17; ++i) seventeen["X-H" + std::to_string(i)] = "v";
  struct Row {
    const char* name;
    HttpRequest request;
    std::string_view error;  // empty: admitted
  };
  // Builds a POST request to the granted path with a body of `size` 'b' bytes. The table admits
  // 65,536 bytes and refuses 65,537.
  auto with_body = [&](std::size_t size) {
    auto r = request(ok, "POST");
    r.body = std::string(size, 'b');
    return r;
  };
  // The rows are in check order. First the reference is parsed, then the input limits apply (URL
  // length, control characters, backslash, body size, header count), then the URL is parsed, then
  // path and method are checked, then the alias is looked up, and last the headers are checked.
  // The long URL is 17 + 8,190 = 8,207 bytes. Two headers whose names differ only in case are
  // separate map keys, but together they are refused.
  const std::vector<Row> rows = {
      {"admitted", request(ok), ""},
      {"with a query", request(ok + "?page=2&q=a"), ""},
      {"no path means /", request("https://api.test"), ""},
      {"explicit default port", request("https://api.test:443/v1/items"), ""},
      {"body of 65,536 bytes", with_body(65'536), ""},
      {"malformed reference", request(ok, "GET", {}, "secret:/gh/token"), kMalformedSecretReference},
      // Input limits come before the URL is parsed, and before the alias is looked up.
      {"URL over 8,192 bytes", request("https://api.test/" + std::string(8'190, 'a'), "GET", {}, "secret://zz/x"),
       kHttpInputLimits},
      {"control character", request("https://api.test/v1/\titems"), kHttpInputLimits},
      {"C1 control character", request("https://api.test/v1/\xc2\x85items"), kHttpInputLimits},
      {"backslash", request("https://api.test\\v1/items"), kHttpInputLimits},
      {"body over 65,536 bytes", with_body(65'537), kHttpInputLimits},
      {"17 headers", request(ok, "GET", seventeen), kHttpInputLimits},
      {"not https", request("http://api.test/v1/items"), "secret destinations require HTTPS without userinfo"},
      {"userinfo", request("https://u:p@api.test/v1/items"), "secret destinations require HTTPS without userinfo"},
      {"not a URL", request("https://[::1/"), "invalid secret destination URL"},
      {"fragment", request(ok + "#top"), kUnsupportedHttpPathOrMethod},
      {"percent-encoding", request("https://api.test/v1/it%65ms"), kUnsupportedHttpPathOrMethod},
      {"dot-dot segment", request("https://api.test/v1/x/../items"), kUnsupportedHttpPathOrMethod},
      {"double slash", request("https://api.test/v1//items"), kUnsupportedHttpPathOrMethod},
      {"lower-case method", request(ok, "get"), kUnsupportedHttpPathOrMethod},
      {"unknown method", request(ok, "TRACE"), kUnsupportedHttpPathOrMethod},
      {"unknown alias", request(ok, "GET", {}, "secret://other/token"), kSecretAliasNotAvailable},
      {"deny-listed header", request(ok, "GET", {{"Cookie", "a"}}), "HTTP header could override authentication or routing"},
      {"host header", request(ok, "GET", {{"Host", "a"}}), "HTTP header could override authentication or routing"},
      {"method override", request(ok, "GET", {{"X-HTTP-Method-Override", "a"}}),
       "HTTP header could override authentication or routing"},
      {"names differing in case", request(ok, "GET", {{"Accept", "a"}, {"accept", "b"}}), kHttpHeaderNotPermitted},
      {"value over 4,096 bytes", request(ok, "GET", {{"Accept", std::string(4'097, 'a')}}), kHttpHeaderNotPermitted},
      {"line feed in a value", request(ok, "GET", {{"Accept", "a\nb"}}), kHttpHeaderNotPermitted},
      {"DEL in a value", request(ok, "GET", {{"Accept", "a\x7f"}}), kHttpHeaderNotPermitted},
      {"tab and high bytes in a value", request(ok, "GET", {{"Accept", "a\tb \xc3\xa9"}}), ""},
      {"value of 4,096 bytes", request(ok, "GET", {{"Accept", std::string(4'096, 'a')}}), ""},
  };
  for (const auto& row : rows) {
    auto plan = check_http_request_policy(row.request, aliases);
    // When the row is admitted but refused anyway, the message also prints the refusal text.
    if (row.error.empty()) {
      EXPECT_TRUE(plan.has_value()) << row.name << ": " << (plan ? "" : plan.error());
    } else {
      // The assertion stops the row here, so `plan.error()` is read only when the plan holds no
      // value.
      ASSERT_FALSE(plan.has_value()) << row.name;
      EXPECT_EQ(plan.error(), row.error) << row.name;
    }
  }
}

// Each row builds an alias holding only its grant. It checks `find_http_grant` on field "token"
// directly, then runs the full policy, where a refusal must be kHttpUseNotAllowed. A grant that
// fails to match, including one whose origin will not parse, causes that one refusal and not a URL
// error.
TEST(HttpRequestPolicy, GrantMatchingRules) {
  const std::string ok = "https://api.test/v1/items";
  struct Row {
    const char* name;
    Json grant;
    HttpRequest request;
    bool admitted;
  };
  const std::vector<Row> rows = {
      {"other field", http_grant({{"auth", {{"mode", "bearer"}, {"field", "user"}}}}), request(ok), false},
      {"method not granted", http_grant({{"methods", {"POST"}}}), request(ok), false},
      {"path not granted", http_grant({{"paths", {"/v1/item"}}}), request(ok), false},
      {"path with trailing slash", http_grant(), request(ok + "/"), false},
      {"other host", http_grant({{"origin", "https://api2.test"}}), request(ok), false},
      {"other port", http_grant({{"origin", "https://api.test:8443"}}), request(ok), false},
      {"explicit default port in the grant", http_grant({{"origin", "https://api.test:443"}}), request(ok), true},
      {"host case", http_grant({{"origin", "https://API.test"}}), request("https://api.TEST/v1/items"), true},
      {"origin that does not parse", http_grant({{"origin", "http://api.test"}}), request(ok), false},
      {"always admitted headers", http_grant(),
       request(ok, "GET", {{"ACCEPT", "a"}, {"Content-Type", "b"}, {"if-match", "c"}, {"If-None-Match", "d"},
                           {"Idempotency-Key", "e"}}),
       true},
      {"listed custom header in any case", http_grant(), request(ok, "GET", {{"x-trace", "1"}}), true},
      {"unlisted custom header", http_grant(), request(ok, "GET", {{"X-Other", "1"}}), false},
      {"header mode's own header", http_grant({{"auth", {{"mode", "header"}, {"field", "token"}, {"name", "X-Key"}}},
                                               {"allowed_headers", {"x-key"}}}),
       request(ok, "GET", {{"X-KEY", "1"}}), false},
  };
  for (const auto& row : rows) {
    const SecretAlias alias = alias_with(Json::array({row.grant}));
    // The request URL goes through the same destination parser as the policy. Asserting that it
    // parses ensures each refusal comes from grant matching alone.
    auto url = parse_secret_destination(row.request.url);
    ASSERT_TRUE(url.has_value()) << row.name;
    // "token" is the field named by the default reference, and a null grant pointer means nothing
    // matched.
    EXPECT_EQ(find_http_grant(alias, "token", row.request, *url) != nullptr, row.admitted) << row.name;
    auto plan = check_http_request_policy(row.request, std::vector<SecretAlias>{alias});
    EXPECT_EQ(plan.has_value(), row.admitted) << row.name;
    if (!row.admitted && plan.error() != kHttpUseNotAllowed) ADD_FAILURE() << row.name << ": " << plan.error();
  }
}

// The first grant allows only PUT and the second usage is a browser kind, so neither admits GET.
// The third usage is the first to admit the request, so its ca_pem "second" and allow_private true
// end up in the plan, and the fourth is never used. The plan also carries the alias and the parsed
// URL.
TEST(HttpRequestPolicy, TheFirstAdmittingGrantSuppliesTrustAndPrivacy) {
  const SecretAlias alias = alias_with(Json::array({
      http_grant({{"methods", {"PUT"}}, {"ca_pem", "first"}}),  // does not admit GET
      {{"kind", "browser"}, {"server", "b"}, {"field", "token"}, {"origin", "https://api.test"},
       {"page_url", "https://api.test/login"}, {"submit_url", "https://api.test/login"},
       {"form_selector", "form"}, {"bindings", Json::array()}, {"actions", Json::array()},
       {"allow_private", true}},
      http_grant({{"allow_private", true}, {"ca_pem", "second"}}),
      http_grant({{"ca_pem", "third"}}),
  }));
  auto plan = check_http_request_policy(request("https://api.test/v1/items"), std::vector<SecretAlias>{alias});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->grant.ca_pem, "second");
  EXPECT_TRUE(plan->grant.allow_private);
  EXPECT_EQ(plan->alias, alias);
  // `pathname` comes from the URL parsed during the check.
  EXPECT_EQ(plan->url.pathname(), "/v1/items");
}

// The text is compact, with no spaces, and "status" comes before "success".
TEST(HttpStatusResult, CompactText) {
  EXPECT_EQ(write_http_status_result(204, true), R"({"status":204,"success":true})");
  EXPECT_EQ(write_http_status_result(404, false), R"({"status":404,"success":false})");
}

// The whole alias writes every member in a fixed order, including the grant's ca_pem and the
// optional label and account. Because alias_from gets no url, it is written as null.
TEST(SecretAliasJson, WholeAliasBesideTheListing) {
  SecretAlias alias = alias_from(Json{{"alias", "gh"},
                                      {"provider", "one_password"},
                                      {"locator", "op://Private/GitHub"},
                                      {"fields", {"token", "user"}},
                                      {"usages", {http_grant({{"ca_pem", "PEM"}})}},
                                      {"label", "GitHub"},
                                      {"account", "ACCT1"}});
  const Json whole = secret_alias_json(alias);
  EXPECT_EQ(whole.dump(),
            R"({"alias":"gh","provider":"one_password","locator":"op://Private/GitHub","fields":["token","user"],)"
            R"("usages":[{"kind":"http","origin":"https://api.test","methods":["GET","POST"],"paths":["/v1/items","/"],)"
            R"("auth":{"mode":"bearer","field":"token"},"allow_private":false,"allowed_headers":["X-Trace"],"ca_pem":"PEM"}],)"
            R"("url":null,"label":"GitHub","account":"ACCT1"})");
  // The listing shares the usage writer, without "ca_pem", provider, locator or account.
  const Json listed = secrets_list_view({alias}).at("aliases").at(0);
  EXPECT_EQ(listed.at("usages").at(0), [&] {
    Json usage = whole.at("usages").at(0);
    usage.erase("ca_pem");
    return usage;
  }());
  // Field order, a label or a grant change makes the aliases differ.
  SecretAlias reordered = alias;
  // Swapping the two fields changes only their order, yet the JSON must still differ, because
  // field order counts.
  std::swap(reordered.fields[0], reordered.fields[1]);
  SecretAlias relabelled = alias;
  relabelled.label = "GitHub 2";
  SecretAlias regranted = alias;
  // The usage grant is a variant, and this usage is the HTTP kind, so `std::get<HttpGrant>`
  // reaches its paths.
  std::get<HttpGrant>(regranted.usages[0].grant).paths.push_back("/v2");
  for (const auto* changed : {&reordered, &relabelled, &regranted}) EXPECT_NE(secret_alias_json(*changed), whole);
  // A clone writes the same JSON as the alias it came from.
  EXPECT_EQ(secret_alias_json(clone_secret_alias(alias)), whole);
}

}  // namespace
}  // namespace dorv::edge
