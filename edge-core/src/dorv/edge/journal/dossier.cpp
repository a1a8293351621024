/*
 * Converts a `Dossier` to its JSON object and back, and compares version strings. `dossier_value`
 * builds the nested objects `opened`, `roots`, `applied` and `config` itself, writing each absent
 * optional as null. `read_dossier` uses the shared record reader instead, whose handler functions
 * receive the record being built as an untyped pointer and each fill one nested member.
 * `parse_version_triple` trims Unicode white space and reads up to three dot-separated numbers,
 * and `version_is_newer` orders two such triples.
 */
#include "dorv/edge/journal/dossier.hpp"

#include <charconv>

#include <fmt/format.h>

#include "dorv/common/json_read.hpp"

namespace dorv::edge::journal {
namespace {

namespace jr = dorv::json_read;
using Members = Json::object_t::Container;

// An absent text becomes null, so the key is still written and the member order stays fixed.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json identity_value(const acp::Identity& root) {
  Json out = Json::object();
  out["path"] = root.path;
  out["canonical"] = root.canonical;
  out["device"] = root.device;
  out["inode"] = root.inode;
  // Null when the file system gave no birth time; the reader takes the key as optional, so a value
  // without it also reads.
  out["birth_ns"] = root.birth_ns ? Json(*root.birth_ns) : Json(nullptr);
  return out;
}

// ---- reading ----

// Every record of the dossier is an object (the shared record reader would also take an array).
template <class R>
Result<R> read_object_record(const Json& value, std::string_view name, std::span<const jr::Field> fields) {
  // The type error names the record, for example "struct Dossier".
  if (!value.is_object()) return Err(jr::invalid_type(value, fmt::format("struct {}", name)));
  return jr::read_record<R>(value, jr::RecordShape{name}, fields);
}

// Casts the reader's untyped record back to `R`; the caller must pass the `R` being built, so
// `read_roots` assumes `record` points at a `Dossier`.
template <class R, class T>
T& member(void* record, T R::*field) {
  return static_cast<R*>(record)->*field;
}

Status read_identity(const Json& value, acp::Identity& out) {
  static constexpr jr::Field kFields[] = {
      jr::field<&acp::Identity::path>("path"),
      jr::field<&acp::Identity::canonical>("canonical"),
      jr::field<&acp::Identity::device>("device"),
      jr::field<&acp::Identity::inode>("inode"),
      jr::field<&acp::Identity::birth_ns>("birth_ns", jr::kOptional),
  };
  auto read = read_object_record<acp::Identity>(value, "Identity", kFields);
  if (!read) return Err(std::move(read).error());
  out = std::move(*read);
  return {};
}

Status read_roots(const Json& value, void* record) {
  if (!value.is_array()) return Err(jr::invalid_type(value, "a sequence"));
  auto& roots = member(record, &Dossier::roots);
  // Cleared so the roots are exactly this array's elements; the first bad element returns its
  // status, leaving only the earlier ones.
  roots.clear();
  for (const Json& element : value) {
    acp::Identity root;
    if (auto status = read_identity(element, root); !status) return status;
    roots.push_back(std::move(root));
  }
  return {};
}

Status read_mcp_servers(const Json& value, void* record) {
  if (!value.is_array()) return Err(jr::invalid_type(value, "a sequence"));
  std::vector<Json> servers;
  servers.reserve(value.size());
  for (const Json& element : value) {
    Json server;
    if (auto status = jr::read(element, server); !status) return status;  // repeats collapsed
    servers.push_back(std::move(server));
  }
  // The whole list is decoded at once, and its error is returned unchanged; `mcp_servers` is set
  // only on success.
  auto decoded = acp::collect_mcp_servers(servers);
  if (!decoded) return Err(std::move(decoded).error());
  member(record, &DossierOpened::mcp_servers) = std::move(*decoded);
  return {};
}

// `record` is the `Dossier` being read; the nested `DossierOpened` is read on its own and then
// moved into it.
Status read_opened(const Json& value, void* record) {
  static constexpr jr::Field kFields[] = {
      jr::field<&DossierOpened::cwd>("cwd"),
      jr::field<&DossierOpened::additional>("additional"),
      jr::Field{"mcp_servers", jr::kRequired, &read_mcp_servers},
  };
  auto read = read_object_record<DossierOpened>(value, "Opened", kFields);
  if (!read) return Err(std::move(read).error());
  member(record, &Dossier::opened) = std::move(*read);
  return {};
}

// A map, not a record: any ids, a repeated id keeps its last value.
Status read_options(const Json& value, void* record) {
  if (!value.is_object()) return Err(jr::invalid_type(value, "a map"));
  auto& options = member(record, &acp::Applied::options);
  options.clear();
  // Walks the object's underlying member container in its stored order, so with repeated ids
  // `insert_or_assign` leaves the later value.
  for (const auto& [id, option] : static_cast<const Members&>(value.get_ref<const Json::object_t&>())) {
    Json taken;
    if (auto status = jr::read(option, taken); !status) return status;
    options.insert_or_assign(id, std::move(taken));
  }
  return {};
}

Status read_applied(const Json& value, void* record) {
  static constexpr jr::Field kFields[] = {
      jr::field<&acp::Applied::mode>("mode", jr::kOptional),
      jr::Field{"options", jr::kRequired, &read_options},
  };
  auto read = read_object_record<acp::Applied>(value, "Applied", kFields);
  if (!read) return Err(std::move(read).error());
  member(record, &Dossier::applied) = std::move(*read);
  return {};
}

Status read_config(const Json& value, void* record) {
  static constexpr jr::Field kFields[] = {
      jr::field<&acp::SessionConfig::config_options>("config_options", jr::kOptional),
      jr::field<&acp::SessionConfig::modes>("modes", jr::kOptional),
  };
  auto read = read_object_record<acp::SessionConfig>(value, "SessionConfig", kFields);
  if (!read) return Err(std::move(read).error());
  member(record, &Dossier::config) = std::move(*read);
  return {};
}

// The code points with the Unicode White_Space property; the replacement 0xFFFD is not among them,
// so a broken byte stops trimming.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `text[at]` and its length in bytes; a broken sequence is one
// byte that is not white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The lead byte gives the length; a stray continuation byte (0x80 to 0xBF) gives 0 and so a
  // one-byte replacement.
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
  // Keeps the lead's payload bits (`0x7F >> 3` is 0x0F for three bytes). Example: E2 80 83 gives
  // 0x2, then 0x80, then 0x2003, an em space.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (next & 0x3F);
  }
  return {c, length};
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto [c, length] = decode_at(text, 0);
    if (!is_unicode_white_space(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // The start of the last code point: step back over continuation bytes (at most three).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [c, length] = decode_at(text, start);
    // A sequence cut short at the end decodes to fewer bytes than remain, so it is kept as text.
    if (start + length != text.size() || !is_unicode_white_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

// Example: "12rc" gives 12; "" and "rc" give 0; twenty nines overflow 64 bits, so `from_chars`
// fails and the piece reads as 0.
std::uint64_t leading_number(std::string_view piece) {
  std::size_t digits = 0;
  while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + digits, value);
  if (digits == 0 || error != std::errc()) return 0;
  (void)end;
  return value;
}

}  // namespace

// Every member is written each time, in this order, so writing the same record twice gives the
// same bytes.
Json dossier_value(const Dossier& dossier) {
  Json opened = Json::object();
  opened["cwd"] = dossier.opened.cwd;
  acp::write_string_list_param(opened, "additional", dossier.opened.additional);
  acp::write_mcp_servers_param(opened, "mcp_servers", dossier.opened.mcp_servers);

  Json roots = Json::array();
  for (const auto& root : dossier.roots) roots.push_back(identity_value(root));

  Json options = Json::object();
  for (const auto& [id, value] : dossier.applied.options) options[id] = value;  // the map is in byte order
  Json applied = Json::object();
  applied["mode"] = optional_text(dossier.applied.mode);
  applied["options"] = std::move(options);

  Json config = Json::object();
  // An absent configuration is written as null, never left out.
  config["config_options"] = dossier.config.config_options ? *dossier.config.config_options : Json(nullptr);
  config["modes"] = dossier.config.modes ? *dossier.config.modes : Json(nullptr);

  Json out = Json::object();
  out["id"] = dossier.id;
  out["process_id"] = dossier.process_id;
  out["opened"] = std::move(opened);
  out["roots"] = std::move(roots);
  out["applied"] = std::move(applied);
  out["briefing"] = optional_text(dossier.briefing);
  out["config"] = std::move(config);
  out["instance"] = optional_text(dossier.instance);
  out["adapter_version"] = optional_text(dossier.adapter_version);
  out["system_prompt"] = optional_text(dossier.system_prompt);
  return out;
}

// The handlers fill `opened`, `roots`, `applied` and `config` through the `Dossier` the reader
// builds; the other members are read directly.
Result<Dossier> read_dossier(const Json& value) {
  static constexpr jr::Field kFields[] = {
      jr::field<&Dossier::id>("id"),
      jr::field<&Dossier::process_id>("process_id"),
      jr::Field{"opened", jr::kRequired, &read_opened},
      jr::Field{"roots", jr::kRequired, &read_roots},
      jr::Field{"applied", jr::kRequired, &read_applied},
      jr::field<&Dossier::briefing>("briefing", jr::kOptional),
      jr::Field{"config", jr::kRequired, &read_config},
      jr::field<&Dossier::instance>("instance", jr::kOptional),
      jr::field<&Dossier::adapter_version>("adapter_version", jr::kOptional),
      jr::field<&Dossier::system_prompt>("system_prompt", jr::kOptional),
  };
  return read_object_record<Dossier>(value, "Dossier", kFields);
}

VersionTriple parse_version_triple(std::string_view text) {
  text = trim_white_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::uint64_t parts[3] = {0, 0, 0};
  for (std::size_t index = 0; index < 3; ++index) {
    const std::size_t dot = text.find('.');
    parts[index] = leading_number(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return VersionTriple{parts[0], parts[1], parts[2]};
}

// The defaulted `<=>` compares major, then minor, then patch: "1.10.0" is newer than "1.9.9", and
// equal versions are not newer.
bool version_is_newer(std::string_view a, std::string_view b) { return parse_version_triple(a) > parse_version_triple(b); }

}  // namespace dorv::edge::journal
