// The records of the secret catalog: aliases, where their values live, and their usage grants.
//
// The same JSON form serves the catalog file and the arguments of the catalog commands, so
// these readers are what turns a command's `aliases` or `initial` argument into records, with
// the reader's own messages ("missing field `alias`", "unknown variant `x`, expected `http`
// or `browser`", "unknown field `x`, expected one of …"). Members not listed are ignored in an
// alias and refused inside a grant, a binding, an action or an `auth` object. The records
// never hold a secret value: they name fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::edge {

// Where an alias's values live: the native vault in the OS keychain, or 1Password.
enum class SecretProvider { Native, OnePassword };

struct SecretProviderValue {
  SecretProvider value = SecretProvider::Native;
  static Result<SecretProviderValue> from_json(const Json& json);
  bool operator==(const SecretProviderValue&) const = default;
};

// "native" or "one_password", as written in the catalog.
std::string_view provider_name(SecretProvider provider);

// How a secret value is put into an authenticated request (tag "mode").
struct HttpAuthBearer {
  std::string field;
  bool operator==(const HttpAuthBearer&) const = default;
};
struct HttpAuthHeader {
  std::string field;
  std::string name;
  bool operator==(const HttpAuthHeader&) const = default;
};
struct HttpAuthBasic {
  std::string field;
  std::string username_field;
  bool operator==(const HttpAuthBasic&) const = default;
};
struct HttpAuth {
  std::variant<HttpAuthBearer, HttpAuthHeader, HttpAuthBasic> mode;
  static Result<HttpAuth> from_json(const Json& json);
  bool operator==(const HttpAuth&) const = default;
};

// Permission to send an alias's values in authenticated HTTPS requests to one origin.
struct HttpGrant {
  std::string origin;
  std::vector<std::string> methods;
  std::vector<std::string> paths;
  HttpAuth auth;
  bool allow_private = false;
  std::vector<std::string> allowed_headers;
  std::optional<std::string> ca_pem;
  static Result<HttpGrant> from_json(const Json& json);
  bool operator==(const HttpGrant&) const = default;
};

struct BrowserBinding {
  std::string field;
  std::string selector;
  static Result<BrowserBinding> from_json(const Json& json);
  bool operator==(const BrowserBinding&) const = default;
};

struct BrowserAction {
  std::string name;
  std::string selector;
  static Result<BrowserAction> from_json(const Json& json);
  bool operator==(const BrowserAction&) const = default;
};

// Permission to use an alias's values for a login in the protected browser.
struct BrowserGrant {
  std::string server;
  std::string field;
  std::string origin;
  std::string page_url;
  std::string submit_url;
  std::string form_selector;
  std::vector<BrowserBinding> bindings;
  std::vector<BrowserAction> actions;
  bool allow_private = false;
  std::optional<std::string> ca_pem;
  static Result<BrowserGrant> from_json(const Json& json);
  bool operator==(const BrowserGrant&) const = default;
};

// One usage grant, tagged by "kind": "http" or "browser".
struct SecretUsage {
  std::variant<HttpGrant, BrowserGrant> grant;
  static Result<SecretUsage> from_json(const Json& json);
  bool operator==(const SecretUsage&) const = default;
};

struct SecretAlias {
  std::string alias;
  SecretProviderValue provider;
  std::string locator;
  std::vector<std::string> fields;
  std::vector<SecretUsage> usages;
  std::optional<std::string> url;
  std::optional<std::string> label;
  std::optional<std::string> account;
  static Result<SecretAlias> from_json(const Json& json);
  bool operator==(const SecretAlias&) const = default;
};

// A deep copy of one alias with all its grants (the records own their texts, so a copy is one).
SecretAlias clone_secret_alias(const SecretAlias& alias);

}  // namespace dorv::edge
