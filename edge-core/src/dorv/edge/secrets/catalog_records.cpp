/*
 * Reads each catalog record from a JSON tree through the table-driven `read_record`, one field
 * table per record. Tagged records read their tag first (`mode` for auth, `kind` for a usage),
 * then read the body from the same object with that tag member accepted beside the body's fields.
 * Grants, auth bodies, bindings and actions refuse unknown members while an alias ignores them,
 * and the two grant field tables are shared by the standalone grant readers and the usage reader.
 */
#include "dorv/edge/secrets/catalog_records.hpp"

#include <array>

#include "dorv/common/json_read.hpp"

namespace dorv::edge {

using namespace dorv::json_read;

namespace {

// Every strict record is read here; `tag` is given when the discriminating member sits in the same
// object, so it is not taken for an unknown member.
template <class R>
Result<R> read_refusing_unknown(const Json& json, std::string_view name,
                                std::span<const Field> fields, std::string_view tag = {}) {
  return read_record<R>(json, RecordShape{name, UnknownFields::Refuse, tag}, fields);
}

}  // namespace

std::string_view provider_name(SecretProvider provider) {
  // Any value other than Native gives "one_password", the spelling
  // `SecretProviderValue::from_json` maps back.
  return provider == SecretProvider::Native ? "native" : "one_password";
}

SecretAlias clone_secret_alias(const SecretAlias& alias) { return alias; }

Result<SecretProviderValue> SecretProviderValue::from_json(const Json& json) {
  static constexpr std::array<std::string_view, 2> kVariants{"native", "one_password"};
  auto index = read_unit_variant(json, kVariants);
  if (!index) return Err(std::move(index).error());
  // The index follows `kVariants`: 0 is native, 1 is one_password.
  return SecretProviderValue{*index == 0 ? SecretProvider::Native : SecretProvider::OnePassword};
}

Result<HttpAuth> HttpAuth::from_json(const Json& json) {
  static constexpr std::array<std::string_view, 3> kModes{"bearer", "header", "basic"};
  auto mode = read_tag(json, "HttpAuth", "mode", kModes);
  if (!mode) return Err(std::move(mode).error());
  // The index follows `kModes`, so the default case is 2, basic.
  switch (*mode) {
    case 0: {
      static constexpr Field kFields[] = {field<&HttpAuthBearer::field>("field")};
      auto body = read_refusing_unknown<HttpAuthBearer>(json, "Bearer", kFields, "mode");
      if (!body) return Err(std::move(body).error());
      return HttpAuth{*std::move(body)};
    }
    case 1: {
      static constexpr Field kFields[] = {field<&HttpAuthHeader::field>("field"),
                                          field<&HttpAuthHeader::name>("name")};
      auto body = read_refusing_unknown<HttpAuthHeader>(json, "Header", kFields, "mode");
      if (!body) return Err(std::move(body).error());
      return HttpAuth{*std::move(body)};
    }
    default: {
      static constexpr Field kFields[] = {field<&HttpAuthBasic::field>("field"),
                                          field<&HttpAuthBasic::username_field>("username_field")};
      auto body = read_refusing_unknown<HttpAuthBasic>(json, "Basic", kFields, "mode");
      if (!body) return Err(std::move(body).error());
      return HttpAuth{*std::move(body)};
    }
  }
}

namespace {

// Shared by `HttpGrant::from_json` and the http branch of `SecretUsage::from_json`; the order
// matches what the document writer emits, and the last three members may be absent.
constexpr Field kHttpGrantFields[] = {
    field<&HttpGrant::origin>("origin"),
    field<&HttpGrant::methods>("methods"),
    field<&HttpGrant::paths>("paths"),
    field<&HttpGrant::auth>("auth"),
    field<&HttpGrant::allow_private>("allow_private", kOptional),
    field<&HttpGrant::allowed_headers>("allowed_headers", kOptional),
    field<&HttpGrant::ca_pem>("ca_pem", kOptional),
};

// `actions`, `allow_private` and `ca_pem` may be absent; every other member is required.
constexpr Field kBrowserGrantFields[] = {
    field<&BrowserGrant::server>("server"),
    field<&BrowserGrant::field>("field"),
    field<&BrowserGrant::origin>("origin"),
    field<&BrowserGrant::page_url>("page_url"),
    field<&BrowserGrant::submit_url>("submit_url"),
    field<&BrowserGrant::form_selector>("form_selector"),
    field<&BrowserGrant::bindings>("bindings"),
    field<&BrowserGrant::actions>("actions", kOptional),
    field<&BrowserGrant::allow_private>("allow_private", kOptional),
    field<&BrowserGrant::ca_pem>("ca_pem", kOptional),
};

}  // namespace

Result<HttpGrant> HttpGrant::from_json(const Json& json) {
  return read_refusing_unknown<HttpGrant>(json, "HttpGrant", kHttpGrantFields);
}

Result<BrowserGrant> BrowserGrant::from_json(const Json& json) {
  return read_refusing_unknown<BrowserGrant>(json, "BrowserGrant", kBrowserGrantFields);
}

Result<BrowserBinding> BrowserBinding::from_json(const Json& json) {
  // Qualified: inside this class `field` names the member.
  static constexpr Field kFields[] = {json_read::field<&BrowserBinding::field>("field"),
                                      json_read::field<&BrowserBinding::selector>("selector")};
  return read_refusing_unknown<BrowserBinding>(json, "BrowserBinding", kFields);
}

Result<BrowserAction> BrowserAction::from_json(const Json& json) {
  static constexpr Field kFields[] = {field<&BrowserAction::name>("name"),
                                      field<&BrowserAction::selector>("selector")};
  return read_refusing_unknown<BrowserAction>(json, "BrowserAction", kFields);
}

Result<SecretUsage> SecretUsage::from_json(const Json& json) {
  static constexpr std::array<std::string_view, 2> kKinds{"http", "browser"};
  auto kind = read_tag(json, "SecretUsage", "kind", kKinds);
  if (!kind) return Err(std::move(kind).error());
  // Index 0 is http; the only other index `kKinds` allows is browser.
  if (*kind == 0) {
    // The grant is read from the usage object itself with "kind" as its tag, so a usage is one
    // flat object, not a wrapper around a grant.
    auto grant = read_refusing_unknown<HttpGrant>(json, "Http", kHttpGrantFields, "kind");
    if (!grant) return Err(std::move(grant).error());
    return SecretUsage{*std::move(grant)};
  }
  auto grant = read_refusing_unknown<BrowserGrant>(json, "Browser", kBrowserGrantFields, "kind");
  if (!grant) return Err(std::move(grant).error());
  return SecretUsage{*std::move(grant)};
}

Result<SecretAlias> SecretAlias::from_json(const Json& json) {
  // `alias`, `provider`, `locator` and `fields` are required; the rest may be absent.
  static constexpr Field kFields[] = {
      field<&SecretAlias::alias>("alias"),
      field<&SecretAlias::provider>("provider"),
      field<&SecretAlias::locator>("locator"),
      field<&SecretAlias::fields>("fields"),
      field<&SecretAlias::usages>("usages", kOptional),
      field<&SecretAlias::url>("url", kOptional),
      field<&SecretAlias::label>("label", kOptional),
      field<&SecretAlias::account>("account", kOptional),
  };
  // Unlike the grants, an alias ignores members outside its table, so they are dropped when the
  // alias is written back.
  return read_record<SecretAlias>(json, RecordShape{"SecretAlias", UnknownFields::Ignore}, kFields);
}

}  // namespace dorv::edge
