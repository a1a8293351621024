/*
 * Turns catalog JSON into a `CatalogDocument` and writes records back as compact text by hand.
 * Reading parses with repeated members kept and nesting bounded, then hands the tree to the record
 * readers. Writing goes through the local `Writer`, whose single `first_` flag decides every
 * comma. The per-record writers emit members in the order the readers' field tables declare them,
 * and `append_catalog_aliases` is shared by the file text and the reply array, so both come out
 * byte for byte the same.
 */
#include "dorv/edge/secrets/catalog_document.hpp"

#include <array>
#include <variant>

#include "dorv/common/json_read.hpp"

namespace dorv::edge {

using namespace dorv::json_read;

// Only `revision` and `aliases` are read; any other top-level member is ignored and so vanishes on
// the next write.
Result<CatalogDocument> CatalogDocument::from_json(const Json& json) {
  static constexpr Field kFields[] = {field<&CatalogDocument::revision>("revision"),
                                      field<&CatalogDocument::aliases>("aliases")};
  return read_record<CatalogDocument>(json, RecordShape{"Document", UnknownFields::Ignore},
                                      kFields);
}

Result<CatalogDocument> parse_catalog_document(std::string_view text) {
  // Repeated members stay in the tree instead of being collapsed, so the record readers can see
  // and refuse a repeated declared member.
  auto json = parse_json_keeping_repeats(text, kCatalogMaxDepth);
  if (!json) return Err(std::move(json).error());
  return CatalogDocument::from_json(*json);
}

namespace {

// A small writer of compact JSON text; each `member` and `element` puts the comma itself.
class Writer {
 public:
  // Appends to the caller's string, which must outlive the writer; a new writer starts as if at a
  // first item, so its first output takes no comma.
  explicit Writer(std::string& out) : out_(out) {}

  void open_object() {
    separate();
    out_ += '{';
    first_ = true;
  }
  void close_object() {
    out_ += '}';
    first_ = false;
  }
  void open_array() {
    separate();
    out_ += '[';
    first_ = true;
  }
  void close_array() {
    out_ += ']';
    first_ = false;
  }
  // The key of the next value.
  void key(std::string_view name) {
    separate();
    string_body(name);
    out_ += ':';
    // The value that follows takes no comma.
    first_ = true;  // the value that follows takes no comma
  }
  void string(std::string_view text) {
    separate();
    string_body(text);
  }
  void optional_string(const std::optional<std::string>& text) {
    if (text) {
      string(*text);
    } else {
      separate();
      out_ += "null";
    }
  }
  void boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
  }
  void strings(const std::vector<std::string>& texts) {
    open_array();
    for (const auto& text : texts) string(text);
    close_array();
  }
  void member(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }

 private:
  // Writes a comma unless nothing has been written since the last open or key, then records that
  // an item now exists.
  void separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void string_body(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    std::size_t plain = 0;  // start of the run of bytes copied as they are
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      // Bytes from 0x20 up, other than quotation mark and reverse solidus, are copied in runs,
      // which passes every byte of a multi-byte UTF-8 character through unchanged.
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(text.substr(plain, i - plain));
      plain = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xf];
      }
    }
    out_.append(text.substr(plain));
    out_ += '"';
  }

  std::string& out_;
  bool first_ = true;
};

// The last branch takes the one remaining alternative, basic, with std::get.
void write_auth(Writer& w, const HttpAuth& auth) {
  w.open_object();
  if (const auto* bearer = std::get_if<HttpAuthBearer>(&auth.mode)) {
    w.member("mode", "bearer");
    w.member("field", bearer->field);
  } else if (const auto* header = std::get_if<HttpAuthHeader>(&auth.mode)) {
    w.member("mode", "header");
    w.member("field", header->field);
    w.member("name", header->name);
  } else {
    const auto& basic = std::get<HttpAuthBasic>(auth.mode);
    w.member("mode", "basic");
    w.member("field", basic.field);
    w.member("username_field", basic.username_field);
  }
  w.close_object();
}

// Members go into the usage object `write_alias` opened after "kind"; `allow_private` and
// `allowed_headers` are always written, `ca_pem` only when set.
void write_http(Writer& w, const HttpGrant& grant) {
  w.member("origin", grant.origin);
  w.key("methods");
  w.strings(grant.methods);
  w.key("paths");
  w.strings(grant.paths);
  w.key("auth");
  write_auth(w, grant.auth);
  w.key("allow_private");
  w.boolean(grant.allow_private);
  w.key("allowed_headers");
  w.strings(grant.allowed_headers);
  if (grant.ca_pem) w.member("ca_pem", *grant.ca_pem);
}

// Like the HTTP grant, written into the open usage object; `bindings` and `actions` appear even
// when empty.
void write_browser(Writer& w, const BrowserGrant& grant) {
  w.member("server", grant.server);
  w.member("field", grant.field);
  w.member("origin", grant.origin);
  w.member("page_url", grant.page_url);
  w.member("submit_url", grant.submit_url);
  w.member("form_selector", grant.form_selector);
  w.key("bindings");
  w.open_array();
  for (const auto& binding : grant.bindings) {
    w.open_object();
    w.member("field", binding.field);
    w.member("selector", binding.selector);
    w.close_object();
  }
  w.close_array();
  w.key("actions");
  w.open_array();
  for (const auto& action : grant.actions) {
    w.open_object();
    w.member("name", action.name);
    w.member("selector", action.selector);
    w.close_object();
  }
  w.close_array();
  w.key("allow_private");
  w.boolean(grant.allow_private);
  if (grant.ca_pem) w.member("ca_pem", *grant.ca_pem);
}

// `usages` is written even when empty, and an absent `url`, `label` or `account` is written as
// null rather than left out.
void write_alias(Writer& w, const SecretAlias& alias) {
  w.open_object();
  w.member("alias", alias.alias);
  w.member("provider", provider_name(alias.provider.value));
  w.member("locator", alias.locator);
  w.key("fields");
  w.strings(alias.fields);
  w.key("usages");
  w.open_array();
  for (const auto& usage : alias.usages) {
    w.open_object();
    if (const auto* http = std::get_if<HttpGrant>(&usage.grant)) {
      w.member("kind", "http");
      write_http(w, *http);
    } else {
      w.member("kind", "browser");
      write_browser(w, std::get<BrowserGrant>(usage.grant));
    }
    w.close_object();
  }
  w.close_array();
  w.key("url");
  w.optional_string(alias.url);
  w.key("label");
  w.optional_string(alias.label);
  w.key("account");
  w.optional_string(alias.account);
  w.close_object();
}

}  // namespace

// Its own writer starts at a first item, so no comma precedes the key; a caller that already wrote
// a member must add the comma.
void append_catalog_aliases(std::string& out, std::span<const SecretAlias> aliases) {
  Writer w(out);
  w.key("aliases");
  w.open_array();
  for (const auto& alias : aliases) write_alias(w, alias);
  w.close_array();
}

std::string catalog_document_text(std::string_view revision,
                                  std::span<const SecretAlias> aliases) {
  std::string out;
  Writer w(out);
  w.open_object();
  w.member("revision", revision);
  // Written by hand because the writer inside `append_catalog_aliases` knows nothing of the
  // `revision` member before it.
  out += ',';
  append_catalog_aliases(out, aliases);
  out += '}';
  return out;
}

void serialize_catalog_aliases(Json& reply, std::span<const SecretAlias> aliases) {
  // One writer for both forms: the reply takes the array the file would hold.
  std::string text = "{";
  append_catalog_aliases(text, aliases);
  text += '}';
  // The braces make the text a whole parsable object; only its "aliases" value is moved into
  // `reply`.
  reply["aliases"] = std::move(Json::parse(text)["aliases"]);
}

}  // namespace dorv::edge
