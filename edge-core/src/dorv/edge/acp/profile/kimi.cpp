/*
 * Checks a Kimi profile's config.toml and refuses it when an entry would leave the managed
 * provider, the listed base URLs or the file-backed OAuth store. It also refuses adapter arguments
 * that would replace the profile's login or settings. For the status probe, scan_kimi_address
 * pulls the port and token from the server's output lines. kimi_login_state then asks that
 * loopback server, at most twice, who is signed in. Every check returns nothing to pass or a
 * refusal text beginning "auth_profile_conflict:", and stops at the first rule broken, so the
 * order of the checks decides which message is seen.
 */
#include "dorv/edge/acp/profile/kimi.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <variant>

#include <fmt/format.h>

#include "dorv/common/http_client.hpp"
#include "dorv/common/json_untrusted.hpp"
#include "dorv/common/utf8.hpp"
#include "dorv/edge/acp/profile/settings_files.hpp"
#include "dorv/edge/acp/profile/toml_document.hpp"

namespace dorv::edge::acp {

namespace fs = std::filesystem;

namespace {

// The service's addresses per region: deployment values of the Kimi service, the only ones the
// settings check accepts.
constexpr std::string_view kGlobalOauthHost = "https://auth.kimi.com";
constexpr std::string_view kGlobalBaseUrl = "https://api.kimi.com/coding/v1";
constexpr std::string_view kMainlandOauthHost = "https://auth.moonshot.cn";
constexpr std::string_view kMainlandBaseUrl = "https://api.moonshot.cn/coding/v1";

// Both arrays are in region order, index 0 global and 1 mainland, matching regions();
// check_kimi_entry accepts exactly these values and the public span functions expose them.
constexpr std::string_view kOauthHosts[] = {kGlobalOauthHost, kMainlandOauthHost};
constexpr std::string_view kBaseUrls[] = {kGlobalBaseUrl, kMainlandBaseUrl};

// Built once on first call as a function-local static, so the span that kimi_regions returns stays
// valid for the rest of the process; each row's environment pairs point the program at that
// region's OAuth host and base URL.
const std::vector<ProfileRegion>& regions() {
  static const std::vector<ProfileRegion> rows = {
      {"global", "kimi.com (Global)", "kimi login --region global",
       {{"KIMI_CODE_OAUTH_HOST", kGlobalOauthHost}, {"KIMI_CODE_BASE_URL", kGlobalBaseUrl}}},
      {"mainland-cn", "moonshot.cn (Mainland China)", "kimi login --region mainland-cn",
       {{"KIMI_CODE_OAUTH_HOST", kMainlandOauthHost}, {"KIMI_CODE_BASE_URL", kMainlandBaseUrl}}},
  };
  return rows;
}

constexpr std::string_view kUseToml = "auth_profile_conflict: use config.toml for Kimi profiles";
constexpr std::string_view kCannotInspect = "auth_profile_conflict: cannot inspect Kimi settings";
constexpr std::string_view kInvalid = "auth_profile_conflict: invalid Kimi settings";
constexpr std::string_view kInvalidProviders = "auth_profile_conflict: invalid Kimi providers";
constexpr std::string_view kManagedProviderOnly =
    "auth_profile_conflict: Kimi profiles require the managed Kimi Code provider";
constexpr std::string_view kModelsUseManaged =
    "auth_profile_conflict: Kimi models must use the profile's managed provider";
constexpr std::string_view kEndpointOverride = "auth_profile_conflict: remove the Kimi endpoint override";
constexpr std::string_view kOauthLocalStore =
    "auth_profile_conflict: Kimi OAuth must use the profile's local credential store";
constexpr std::string_view kAdapterOverride =
    "auth_profile_conflict: use the Kimi profile's local login and settings";

// Nothing for a missing node or one that is not a TOML string, so a number or table where text is
// expected fails the comparisons below; the view points into the parsed document and lives only as
// long as it.
std::optional<std::string_view> string_of(const toml::node* node) {
  if (!node || !node->is_string()) return std::nullopt;
  return node->value<std::string_view>();
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts the bare key, or the 20-byte prefix followed by exactly 16 hex digits of either case (36
// bytes in all), e.g. "oauth/kimi-code-env-0123456789abcdef"; 15 or 17 digits, or any non-hex
// character, are refused.
bool is_oauth_key(std::string_view key) {
  if (key == "oauth/kimi-code") return true;
  constexpr std::string_view kEnvPrefix = "oauth/kimi-code-env-";
  if (key.size() != 36 || !key.starts_with(kEnvPrefix)) return false;
  for (char c : key.substr(kEnvPrefix.size()))
    if (!is_hex(c)) return false;
  return true;
}

// Only an empty string or an empty table counts as empty; an empty array, false or 0 is a value,
// so check_kimi_entry refuses such a key.
bool is_empty_value(const toml::node& node) {
  if (auto text = string_of(&node)) return text->empty();
  if (const auto* table = node.as_table()) return table->empty();
  return false;
}

// A non-table entry passes here. The keys are tested in a fixed order and the first breach
// returns, so an entry holding both api_key and a foreign base_url reports api_key.
std::optional<std::string> check_kimi_entry(const toml::node& entry_node) {
  const auto* entry = entry_node.as_table();
  if (!entry) return std::nullopt;  // holds none of the keys below
  for (std::string_view key : {"api_key", "env", "custom_headers", "source"}) {
    if (const toml::node* value = entry->get(key); value && !is_empty_value(*value))
      return "auth_profile_conflict: remove " + std::string(key) + " from Kimi profile settings";
  }
  if (const toml::node* base = entry->get("base_url")) {
    auto text = string_of(base);
    bool accepted = false;
    // Accepted when equal to a listed URL or that URL followed by '/' and more: ".../coding/v1/x"
    // passes, ".../coding/v1x" does not, and a base_url that is not a string is always refused
    // because text is empty.
    for (auto url : kBaseUrls)
      accepted = accepted || (text && (*text == url || (text->starts_with(url) && text->size() > url.size() &&
                                                        (*text)[url.size()] == '/')));
    if (!accepted) return std::string(kEndpointOverride);
  }
  // A present oauth value must be a table with a local key, a listed host if one is given, and
  // storage "file"; a missing storage is refused while a missing host is accepted.
  if (const toml::node* oauth_node = entry->get("oauth")) {
    const auto* oauth = oauth_node->as_table();
    if (!oauth) return std::string(kOauthLocalStore);
    auto key = string_of(oauth->get("key"));
    if (!key || !is_oauth_key(*key)) return std::string(kOauthLocalStore);
    const toml::node* host = oauth->get("oauth_host");
    // The camel-case spelling is read only when the snake-case key is absent, so when both are
    // present only oauth_host is checked.
    if (!host) host = oauth->get("oauthHost");
    if (host) {
      auto text = string_of(host);
      bool accepted = false;
      for (auto origin : kOauthHosts) accepted = accepted || (text && *text == origin);
      if (!accepted) return std::string(kOauthLocalStore);
    }
    auto storage = string_of(oauth->get("storage"));
    if (!storage || *storage != "file") return std::string(kOauthLocalStore);
  }
  return std::nullopt;
}

// Providers come first: any key other than the managed provider is refused before its entry is
// looked at. Then models and services, in that order: each section must be a table, an entry's
// provider must name the managed provider when present, and the entry itself then goes through
// check_kimi_entry. An absent section passes.
std::optional<std::string> check_kimi_document(const toml::table& document) {
  if (const toml::node* providers_node = document.get("providers")) {
    const auto* providers = providers_node->as_table();
    if (!providers) return std::string(kInvalidProviders);
    for (const auto& [key, value] : *providers) {
      if (key.str() != kKimiManagedProvider) return std::string(kManagedProviderOnly);
      if (auto refused = check_kimi_entry(value)) return refused;
    }
  }
  for (std::string_view section : {"models", "services"}) {
    const toml::node* node = document.get(section);
    if (!node) continue;
    const auto* entries = node->as_table();
    if (!entries) return std::string(kInvalid);
    for (const auto& [key, value] : *entries) {
      if (const auto* entry = value.as_table()) {
        if (const toml::node* provider = entry->get("provider")) {
          auto text = string_of(provider);
          if (!text || *text != kKimiManagedProvider) return std::string(kModelsUseManaged);
        }
      }
      if (auto refused = check_kimi_entry(value)) return refused;
    }
  }
  return std::nullopt;
}

// ---- the address line ----

bool is_scan_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Accepts an optional leading '+' and decimal digits only, testing the running value after each
// digit so it cannot overflow: "65535" gives 65535, "65536" is refused at its last digit, and "0",
// "+" or "" are refused.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_token_text(std::string_view token) {
  // Letters, digits, '_' and '-' only, at most 256 bytes; an empty token passes here, so
  // address_of_line tests emptiness itself.
  if (token.size() > 256) return false;
  for (char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The address of one complete line, or nothing when the line does not qualify.
std::optional<KimiServerAddress> address_of_line(std::string_view line) {
  constexpr std::string_view kHost = "http://127.0.0.1:";
  constexpr std::string_view kToken = "/#token=";
  const auto host = line.find(kHost);
  if (host == std::string_view::npos) return std::nullopt;
  const auto port_begin = host + kHost.size();
  const auto token_marker = line.find(kToken, port_begin);
  if (token_marker == std::string_view::npos) return std::nullopt;
  auto port = parse_port(line.substr(port_begin, token_marker - port_begin));
  std::string_view rest = line.substr(token_marker + kToken.size());
  while (!rest.empty() && is_scan_space(rest.front())) rest.remove_prefix(1);
  std::size_t word_end = 0;
  while (word_end < rest.size() && !is_scan_space(rest[word_end])) ++word_end;
  const std::string_view token = rest.substr(0, word_end);
  // The port result is tested only here, after the token is cut out; any failing part leaves the
  // whole line unqualified.
  if (!port || token.empty() || !is_token_text(token)) return std::nullopt;
  return KimiServerAddress{*port, std::string(token)};
}

// ---- the login state ----

constexpr std::size_t kKimiBodyLimit = 65'536;

std::optional<Json> kimi_status_request(std::uint16_t port, const std::string& token, std::string_view path) {
  http::Request request;
  request.url = fmt::format("http://127.0.0.1:{}/api/v1/{}", port, path);
  request.headers = {"Authorization: Bearer " + token};
  request.connect_timeout = std::chrono::seconds(8);
  request.read_timeout = std::chrono::seconds(8);
  request.total_timeout = std::chrono::seconds(8);
  request.max_redirects = 0;
  request.https_only = false;
  // The token is for this machine's Kimi server only: never a proxy, never another address.
  request.loopback_only = true;
  request.environment_proxy = false;
  auto response = http::exchange(request, kKimiBodyLimit);
  // The size is tested here as well, so the limit holds without relying on how exchange treats it.
  if (!response || response->status != 200 || response->body_error || response->body.size() > kKimiBodyLimit)
    return std::nullopt;
  auto document = parse_untrusted_json(response->body, 128);
  if (!document || !document->is_object()) return std::nullopt;
  const Json* code = json_member(*document, "code");
  // An integer 0; a fractional number (0.0 included) does not count.
  if (!code || !(code->is_number_integer() || code->is_number_unsigned()) || code->get<std::int64_t>() != 0)
    return std::nullopt;
  const Json* data = json_member(*document, "data");
  if (!data || !data->is_object()) return std::nullopt;
  return *data;
}

// Non-string members give nothing; a string goes through trimmed_text with 512, and its result is
// returned as is.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return trimmed_text(value->get_ref<const std::string&>(), 512);
}

}  // namespace

// Spans over the static table and arrays above, valid for the whole process.
std::span<const ProfileRegion> kimi_regions() { return regions(); }
std::span<const std::string_view> kimi_oauth_hosts() { return kOauthHosts; }
std::span<const std::string_view> kimi_base_urls() { return kBaseUrls; }

// A config.json in the profile refuses it outright. lstat does not follow links, so even a
// dangling symlink counts, and any lstat error other than ENOENT also refuses. Only then is
// config.toml read: missing passes, unreadable refuses, otherwise its text is checked.
std::optional<std::string> check_kimi_settings(const fs::path& profile_dir, const fs::path&) {
  struct stat st {};
  if (::lstat((profile_dir / "config.json").c_str(), &st) == 0 || errno != ENOENT) return std::string(kUseToml);
  auto read = read_settings_file(profile_dir / "config.toml");
  if (std::holds_alternative<SettingsFileMissing>(read)) return std::nullopt;
  if (std::holds_alternative<SettingsFileUnreadable>(read)) return std::string(kCannotInspect);
  return check_kimi_settings_text(std::get<std::string>(read));
}

std::optional<std::string> check_kimi_settings_text(std::string_view toml_text) {
  auto document = parse_toml_document(toml_text);
  if (!document) return std::string(kInvalid);
  return check_kimi_document(*document);
}

// Compares the part of each argument before the first '=' (all of it when there is none), so
// "--config" and "--config=x" both refuse while "--configx" does not; the argument after a flag is
// not examined.
std::optional<std::string> check_kimi_adapter_args(std::span<const std::string> args) {
  for (const auto& arg : args) {
    const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
    if (name == "--login" || name == "--config-file" || name == "--config" || name == "--region")
      return std::string(kAdapterOverride);
  }
  return std::nullopt;
}

// The whole buffer must be valid UTF-8 before any line is read, so a piece that ends inside a
// multibyte character gives nothing and leaves offset unchanged until more arrives. Each complete
// line moves offset past its newline, the qualifying one included, so a later call continues after
// it.
std::optional<KimiServerAddress> scan_kimi_address(std::string_view buffer, std::size_t& offset) {
  if (!is_valid_utf8(buffer)) return std::nullopt;
  while (offset < buffer.size()) {
    const auto end = buffer.find('\n', offset);
    if (end == std::string_view::npos) return std::nullopt;  // wait for the rest of the line
    const std::string_view line = buffer.substr(offset, end - offset);
    offset = end + 1;
    if (auto address = address_of_line(line)) return address;
  }
  return std::nullopt;
}

// Asks oauth/userinfo first. kind "ok" needs a userInfo object with userId and gives
// authenticated, with email and level when present. kind "error" with an integer status of 401 or
// 403 means login required, and any other status member gives nothing. Only an error without
// status goes on to "auth", where a null managed_provider, or the managed provider with status
// revoked or unauthenticated, means login required.
std::optional<KimiLogin> kimi_login_state(std::uint16_t port, const std::string& token) {
  auto userinfo = kimi_status_request(port, token, "oauth/userinfo");
  if (!userinfo) return std::nullopt;
  auto kind = json_string(*userinfo, "kind");
  if (kind && *kind == "ok") {
    const Json* info = json_member(*userinfo, "userInfo");
    if (!info || !info->is_object()) return std::nullopt;
    auto user_id = text_member(*info, "userId");
    if (!user_id) return std::nullopt;
    return KimiLogin{.status = kStateAuthenticated,
                     .user_id = std::move(user_id),
                     .email = text_member(*info, "email"),
                     .user_level_name = text_member(*info, "userLevelName")};
  }
  if (!kind || *kind != "error") return std::nullopt;
  if (const Json* status = json_member(*userinfo, "status")) {
    const bool integer = status->is_number_integer() || status->is_number_unsigned();
    if (integer && (status->get<std::int64_t>() == 401 || status->get<std::int64_t>() == 403))
      return KimiLogin{.status = kStateLoginRequired};
    return std::nullopt;
  }
  auto auth = kimi_status_request(port, token, "auth");
  if (!auth) return std::nullopt;
  const Json* managed = json_member(*auth, "managed_provider");
  if (!managed) return std::nullopt;
  if (managed->is_null()) return KimiLogin{.status = kStateLoginRequired};
  if (!managed->is_object()) return std::nullopt;
  auto name = json_string(*managed, "name");
  if (!name || *name != kKimiManagedProvider) return std::nullopt;
  auto state = json_string(*managed, "status");
  if (state && (*state == "revoked" || *state == "unauthenticated")) return KimiLogin{.status = kStateLoginRequired};
  return std::nullopt;
}

// No answer maps to unknown and any non-authenticated answer to login required; an authenticated
// one keeps email and level (as plan) but drops user_id.
ProfileStatus kimi_login_status(std::uint16_t port, const std::string& token) {
  auto login = kimi_login_state(port, token);
  if (!login) return ProfileStatus::unknown();
  if (login->status != kStateAuthenticated) return ProfileStatus::login_required();
  return ProfileStatus{.state = std::string(kStateAuthenticated), .email = login->email,
                       .plan = login->user_level_name};
}

}  // namespace dorv::edge::acp
