/*
 * Reads the JSON that `op` prints for accounts, vaults, items and an item's fields, keeping only
 * the members the readers list. A SAX reader walks the parse events against a fixed tree of Shape
 * constants. It builds a Json holding just the listed members and skips unlisted values without
 * storing them. Each public reader converts that value into records, adding its own rules, such as
 * choosing an item's URL or building unique field identifiers. The to_json writers then turn the
 * records into reply objects.
 */
#include "dorv/edge/secrets/op_records.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "dorv/common/url.hpp"

namespace dorv::edge {
namespace {

// Wraps one of the fixed texts as an error result.
std::unexpected<std::string> fail(std::string_view text) { return Err(std::string(text)); }

// ---- the shapes the readers accept ----

struct Shape {
  enum class Type { String, Bool, Object, Array };
  Type type = Type::String;
  bool nullable = false;
  struct Member {
    std::string_view name;
    const Shape* shape;
    bool required;
  };
  std::vector<Member> members;    // Object
  const Shape* element = nullptr; // Array
};

const Shape kString{Shape::Type::String};
const Shape kStringOrNull{Shape::Type::String, true};
const Shape kBool{Shape::Type::Bool};

const Shape kAccount{Shape::Type::Object, false,
                     {{"url", &kString, true}, {"email", &kString, true}, {"account_uuid", &kString, true}}};
const Shape kAccounts{Shape::Type::Array, false, {}, &kAccount};
const Shape kVault{Shape::Type::Object, false, {{"id", &kString, true}, {"name", &kString, true}}};
const Shape kVaults{Shape::Type::Array, false, {}, &kVault};
const Shape kUrl{Shape::Type::Object, false, {{"href", &kString, true}, {"primary", &kBool, false}}};
const Shape kUrls{Shape::Type::Array, false, {}, &kUrl};
const Shape kItem{Shape::Type::Object,
                  false,
                  {{"id", &kString, true}, {"title", &kString, true}, {"category", &kString, true}, {"urls", &kUrls, false}}};
const Shape kItems{Shape::Type::Array, false, {}, &kItem};
// A field's "section" may be null, and its "label" may be null or missing; both cases later read
// as no section label.
const Shape kSection{Shape::Type::Object, true, {{"id", &kString, true}, {"label", &kStringOrNull, false}}};
const Shape kField{Shape::Type::Object,
                   false,
                   {{"id", &kString, true}, {"label", &kString, true}, {"type", &kString, true}, {"section", &kSection, false}}};
const Shape kFields{Shape::Type::Array, false, {}, &kField};
// "fields" is optional, so an item description without it still passes.
const Shape kDescription{Shape::Type::Object, false, {{"fields", &kFields, false}}};

// Builds the value of `root` from parser events, keeping only the listed members; anything
// else refuses the whole document.
class ShapeReader final : public nlohmann::json_sax<Json> {
 public:
  explicit ShapeReader(const Shape& root) : root_(root) {}
  // Gives a value only once the top-level value was complete; after a refused parse, take is not
  // reached.
  std::optional<Json> take() { return done_ ? std::optional<Json>(std::move(result_)) : std::nullopt; }

  bool null() override { return scalar(Json(nullptr), std::nullopt); }
  bool boolean(bool value) override { return scalar(Json(value), Shape::Type::Bool); }
  // A number event passes a null Json plus the number flag, so scalar skips it under an unlisted
  // member but refuses it under any listed one, because no shape accepts numbers.
  bool number_integer(number_integer_t) override { return scalar(Json(), std::nullopt, true); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Json(), std::nullopt, true); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Json(), std::nullopt, true); }
  bool string(string_t& value) override { return scalar(Json(std::move(value)), Shape::Type::String); }
  // Binary values cannot come from JSON text; refusing them stops the parse.
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Shape::Type::Object); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Shape::Type::Array); }
  bool end_array() override { return close(); }

  // Clears `next` first, so the value of an unlisted key has no shape and is skipped. A listed key
  // seen twice in one object returns false, which refuses the whole document. Duplicates of
  // unlisted keys are not tracked.
  bool key(string_t& name) override {
    if (skipping_ > 0) return true;
    Frame& frame = frames_.back();
    frame.next = nullptr;
    frame.has_key = true;
    for (const auto& member : frame.shape->members) {
      if (member.name != name) continue;
      if (std::find(frame.seen.begin(), frame.seen.end(), member.name) != frame.seen.end()) return false;
      frame.seen.push_back(member.name);
      frame.next = member.shape;
      frame.key = member.name;
    }
    return true;
  }

  // Any syntax error stops the parse, and read_shaped then gives nothing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // One listed object or array still open, with the part of its value built so far. `seen` records
  // which listed keys have appeared, for the duplicate and required checks.
  struct Frame {
    const Shape* shape;
    Json value;
    std::vector<std::string_view> seen;
    bool has_key = false;         // objects: a key was read and its value not yet
    const Shape* next = nullptr;  // objects: the shape of that value, null when not listed
    std::string_view key;
  };

  // The shape the next value must have; nullptr when it is to be skipped.
  const Shape* expected() const {
    if (frames_.empty()) return &root_;
    const Frame& frame = frames_.back();
    if (frame.shape->type == Shape::Type::Array) return frame.shape->element;
    return frame.next;
  }

  // A value placed with no frame open is the top-level value, which completes the read. In an
  // array it is appended; in an object it is stored under the last listed key.
  void place(Json value) {
    if (frames_.empty()) {
      result_ = std::move(value);
      done_ = true;
      return;
    }
    Frame& frame = frames_.back();
    if (frame.shape->type == Shape::Type::Array) {
      frame.value.push_back(std::move(value));
    } else {
      frame.value[std::string(frame.key)] = std::move(value);
    }
  }

  void value_read() {
    if (!frames_.empty()) frames_.back().has_key = false;
  }

  // For example, a section's "label": null has the nullable kStringOrNull shape and is placed as
  // null. A field's "id": null has kString, which is not nullable, so it is refused. A bool where
  // a string is listed is refused at the type comparison.
  bool scalar(Json value, std::optional<Shape::Type> type, bool number = false) {
    if (skipping_ > 0) return true;
    const Shape* shape = expected();
    value_read();
    if (!shape) return true;  // an unlisted member
    if (value.is_null() && !number) {
      if (!shape->nullable) return false;
      place(std::move(value));
      return true;
    }
    if (number || shape->type != type) return false;
    place(std::move(value));
    return true;
  }

  // `skipping_` counts the depth of containers inside an unlisted value. For "value": {"a": [1]},
  // skipping_ goes 1, 2, then back to 1 and 0 as each container closes; the keys and scalars in
  // between are ignored.
  bool open(Shape::Type type) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    const Shape* shape = expected();
    value_read();
    if (!shape) {
      skipping_ = 1;
      return true;
    }
    if (shape->type != type) return false;
    frames_.push_back(Frame{shape, type == Shape::Type::Object ? Json::object() : Json::array()});
    return true;
  }

  // Required members are checked when their object closes. For example, one account missing
  // "email" refuses the whole list, not just that account.
  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    for (const auto& member : frame.shape->members) {
      if (member.required &&
          std::find(frame.seen.begin(), frame.seen.end(), member.name) == frame.seen.end()) {
        return false;
      }
    }
    place(std::move(frame.value));
    return true;
  }

  // A reference: the reader must not outlive its Shape, which is one of this file's constants
  // here.
  const Shape& root_;
  std::vector<Frame> frames_;
  int skipping_ = 0;
  Json result_;
  bool done_ = false;
};

// The document shaped as `root`, holding only listed members; nothing when it is not.
std::optional<Json> read_shaped(std::string_view output, const Shape& root) {
  ShapeReader reader(root);
  bool ok = false;
  try {
    // Strict mode refuses anything after the value except white space. The catch turns any
    // exception raised during the parse into a refusal.
    ok = Json::sax_parse(output, &reader, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  return ok ? reader.take() : std::nullopt;
}

// Throws if the member is missing or not a string. Callers use it only for members that their
// shape marks required and String, which read_shaped has already checked.
std::string text_of(const Json& object, const char* key) { return object.at(key).get<std::string>(); }

// Used for a section's label, which its shape allows to be missing or null; both give nothing.
std::optional<std::string> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// The field rule of secret references: 1 to 256 bytes, no control character (U+0000-U+001F,
// U+007F-U+009F), no "?" or "#", no "/"-separated piece that is empty, "." or "..".
// Secrets I's `check_reference_field` is the same rule; this stands in until it is here.
bool op_reference_field_ok(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 32 || byte == 127 || byte == '?' || byte == '#') return false;
    // A C1 control is encoded in UTF-8 as 0xC2 followed by a byte from 0x80 to 0x9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  // Splits on "/" and checks every piece. For example, "login/password" passes, while "a//b" and
  // "a/" contain an empty piece and "../x" contains "..".
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const std::string_view piece = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

bool check_op_field_identifier(std::string_view text) {
  if (text.find_first_not_of(' ') == std::string_view::npos) return false;  // empty or spaces
  if (!op_reference_field_ok(text)) return false;
  // Together with the checks above: "api key" passes; "a/b" passes the reference rule but fails
  // here on "/"; ".." passes the character set but the reference rule refuses it.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ' ';
  });
}

std::optional<std::string> op_web_origin(std::string_view href) {
  auto url = Url::parse(href);
  if (!url || (url->scheme() != "https" && url->scheme() != "http") || !url->host()) return std::nullopt;
  std::string origin = url->scheme() + "://" + url->host()->serialize();
  if (url->port()) origin += ":" + std::to_string(*url->port());
  return origin;
}

Result<std::vector<OpAccount>> read_op_accounts(std::string_view output) {
  auto read = read_shaped(output, kAccounts);
  if (!read) return fail(kOpAccountMetadataInvalid);
  std::vector<OpAccount> accounts;
  for (const Json& raw : *read) {
    // The record's id comes from "account_uuid", not from the "url" member; the accounts stay in
    // `op`'s order.
    accounts.push_back({text_of(raw, "account_uuid"), text_of(raw, "email"), text_of(raw, "url")});
  }
  return accounts;
}

Result<std::vector<OpVault>> read_op_vaults(std::string_view output) {
  auto read = read_shaped(output, kVaults);
  if (!read) return fail(kOpVaultMetadataInvalid);
  std::vector<OpVault> vaults;
  for (const Json& raw : *read) vaults.push_back({text_of(raw, "id"), text_of(raw, "name")});
  return vaults;
}

Result<std::vector<OpItem>> read_op_items(std::string_view output) {
  auto read = read_shaped(output, kItems);
  if (!read) return fail(kOpItemMetadataInvalid);
  std::vector<OpItem> items;
  for (const Json& raw : *read) {
    OpItem item{text_of(raw, "id"), text_of(raw, "title"), text_of(raw, "category"), std::nullopt};
    // Picks the first URL marked primary, else the first URL in the list. With no "urls" member or
    // an empty list, the item has no url. A chosen href that is not http(s) also gives no url, and
    // the other URLs are not tried.
    const Json* chosen = nullptr;
    if (auto urls = raw.find("urls"); urls != raw.end()) {
      for (const Json& url : *urls) {
        // A URL without "primary" reads as false here.
        if (url.value("primary", false)) {
          chosen = &url;
          break;
        }
      }
      if (!chosen && !urls->empty()) chosen = &urls->front();
    }
    if (chosen) item.url = op_web_origin(text_of(*chosen, "href"));
    items.push_back(std::move(item));
  }
  return items;
}

Result<std::vector<OpField>> read_op_fields(std::string_view output) {
  auto read = read_shaped(output, kDescription);
  if (!read) return fail(kOpFieldMetadataInvalid);
  // A description without "fields" reads as an empty list, so the reply is [].
  const Json empty = Json::array();
  auto fields_it = read->find("fields");
  const Json& raw_fields = fields_it == read->end() ? empty : *fields_it;
  // The count is checked before any field is read; 257 fields refuse the item without looking at
  // them.
  if (raw_fields.size() > kOpMaxFields) return fail(kOpTooManyFields);
  std::set<std::string> seen;
  std::vector<OpField> fields;
  for (const Json& raw : raw_fields) {
    const std::string id = text_of(raw, "id");
    if (!check_op_field_identifier(id)) return fail(kOpFieldIdentifierInvalid);
    std::string identifier = id;
    std::optional<std::string> section_label;
    if (auto section = raw.find("section"); section != raw.end() && !section->is_null()) {
      const std::string section_id = text_of(*section, "id");
      if (!check_op_field_identifier(section_id)) return fail(kOpFieldIdentifierInvalid);
      // A field in a section is named by both identifiers. For example, section "login" with field
      // "password" gives "login/password"; a field with no section, or with a null one, keeps its
      // own id.
      identifier = section_id + "/" + id;
      section_label = optional_text(*section, "label");
    }
    // The combined name is checked again because joining two valid parts can exceed 256 bytes. A
    // name met twice refuses the whole list, since a reference to it could not tell the two fields
    // apart.
    if (!op_reference_field_ok(identifier) || !seen.insert(identifier).second) {
      return fail(kOpFieldIdentifierAmbiguous);
    }
    fields.push_back({std::move(identifier), text_of(raw, "label"), text_of(raw, "type"), std::move(section_label)});
  }
  return fields;
}

// The reply's "id" is the account_uuid that read_op_accounts stored.
Json write_op_accounts(const std::vector<OpAccount>& accounts) {
  Json out = Json::array();
  for (const auto& account : accounts) {
    Json entry = Json::object();
    entry["id"] = account.id;
    entry["email"] = account.email;
    entry["url"] = account.url;
    out.push_back(std::move(entry));
  }
  return out;
}

Json to_json(const OpVault& vault) {
  Json out = Json::object();
  out["id"] = vault.id;
  out["name"] = vault.name;
  return out;
}

Json to_json(const OpItem& item) {
  Json out = Json::object();
  out["id"] = item.id;
  out["title"] = item.title;
  out["category"] = item.category;
  // The url is null when the item had no usable http(s) URL.
  out["url"] = item.url ? Json(*item.url) : Json(nullptr);
  return out;
}

Json to_json(const OpField& field) {
  Json out = Json::object();
  out["field"] = field.field;
  out["label"] = field.label;
  out["kind"] = field.kind;
  // The section is null when the field has no section or its section has no label.
  out["section"] = field.section ? Json(*field.section) : Json(nullptr);
  return out;
}

}  // namespace dorv::edge
