/*
 * Turns secret aliases and their usage grants into JSON and owns the process-wide active catalog.
 * auth_object and usage_object visit the variant alternatives and tag each object with "mode" or
 * "kind". write_secret_usages and write_browser_grant_members build on them. secret_alias_json and
 * secrets_list_view put those pieces together into the full alias and the reduced list view.
 */
#include "dorv/edge/secrets/active_catalog.hpp"

#include <type_traits>

namespace dorv::edge {
namespace {

// Absent values become JSON null rather than being left out, so the key is always written.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json auth_object(const HttpAuth& auth) {
  // Bearer writes only its field and header adds the header name; any other mode is written as
  // basic with a username field, e.g. {"mode":"basic","field":…,"username_field":…}.
  return std::visit(
      [](const auto& mode) -> Json {
        using M = std::decay_t<decltype(mode)>;
        Json object = Json::object();
        if constexpr (std::is_same_v<M, HttpAuthBearer>) {
          object["mode"] = "bearer";
          object["field"] = mode.field;
        } else if constexpr (std::is_same_v<M, HttpAuthHeader>) {
          object["mode"] = "header";
          object["field"] = mode.field;
          object["name"] = mode.name;
        } else {
          object["mode"] = "basic";
          object["field"] = mode.field;
          object["username_field"] = mode.username_field;
        }
        return object;
      },
      auth.mode);
}

Json usage_object(const SecretUsage& usage, bool with_ca_pem) {
  return std::visit(
      [with_ca_pem](const auto& grant) -> Json {
        using G = std::decay_t<decltype(grant)>;
        Json object = Json::object();
        if constexpr (std::is_same_v<G, HttpGrant>) {
          object["kind"] = "http";
          object["origin"] = grant.origin;
          object["methods"] = grant.methods;
          object["paths"] = grant.paths;
          object["auth"] = auth_object(grant.auth);
          object["allow_private"] = grant.allow_private;
          object["allowed_headers"] = grant.allowed_headers;
        } else {
          object["kind"] = "browser";
          write_browser_grant_members(object, grant);
        }
        // ca_pem is added only when the flag is set and the grant holds one, for either kind, so
        // the list view never carries it.
        if (with_ca_pem && grant.ca_pem) object["ca_pem"] = *grant.ca_pem;
        return object;
      },
      usage.grant);
}

}  // namespace

void write_browser_grant_members(Json& object, const BrowserGrant& grant) {
  object["server"] = grant.server;
  object["field"] = grant.field;
  object["origin"] = grant.origin;
  object["page_url"] = grant.page_url;
  object["submit_url"] = grant.submit_url;
  object["form_selector"] = grant.form_selector;
  Json bindings = Json::array();
  // Bindings and actions keep their catalog order, each written as a small object in an array.
  for (const auto& b : grant.bindings) bindings.push_back(Json{{"field", b.field}, {"selector", b.selector}});
  object["bindings"] = std::move(bindings);
  Json actions = Json::array();
  for (const auto& a : grant.actions) actions.push_back(Json{{"name", a.name}, {"selector", a.selector}});
  object["actions"] = std::move(actions);
  object["allow_private"] = grant.allow_private;
}

ActiveSecretCatalog& edge_secret_catalog() {
  // Allocated on the heap at first call and never freed, so no destructor runs while tasks may
  // still hold the lock at exit.
  static auto* catalog = new ActiveSecretCatalog();  // lives until the process ends
  return *catalog;
}

void write_secret_usages(Json& object, const std::vector<SecretUsage>& usages, bool with_ca_pem) {
  Json list = Json::array();
  for (const auto& usage : usages) list.push_back(usage_object(usage, with_ca_pem));
  object["usages"] = std::move(list);
}

Json secret_alias_json(const SecretAlias& alias) {
  Json object = Json::object();
  object["alias"] = alias.alias;
  object["provider"] = provider_name(alias.provider.value);
  object["locator"] = alias.locator;
  object["fields"] = alias.fields;
  // Includes ca_pem, because this value stands for the whole alias in equality checks.
  write_secret_usages(object, alias.usages, /*with_ca_pem=*/true);
  object["url"] = optional_text(alias.url);
  object["label"] = optional_text(alias.label);
  object["account"] = optional_text(alias.account);
  return object;
}

Json secrets_list_view(const std::vector<SecretAlias>& aliases) {
  Json views = Json::array();
  for (const auto& alias : aliases) {
    Json view = Json::object();
    // Usages are written without ca_pem, the list view's only difference in grant content.
    write_secret_usages(view, alias.usages, /*with_ca_pem=*/false);
    // An alias with no usage grants is flagged as needing configuration instead of being left out.
    view["needs_configuration"] = alias.usages.empty();
    view["alias"] = alias.alias;
    view["fields"] = alias.fields;
    view["url"] = optional_text(alias.url);
    view["label"] = optional_text(alias.label);
    views.push_back(std::move(view));
  }
  return Json{{"aliases", std::move(views)}, {"usage", kSecretsListUsage}};
}

}  // namespace dorv::edge
