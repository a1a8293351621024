/*
 * Recognises deep-link URLs and registers this program as their desktop handler. parse_url_scheme
 * and its validators decide whether one argument is a link, and deep_link_from_args matches that
 * link against the configured schemes. The extension's setup stores a DeepLinkState holding the
 * schemes and the startup link; get_current reads it, and deep_link_handle_args overwrites it
 * under its mutex before emitting the new-url event. deep_link_register_schemes rewrites the
 * desktop entry once per scheme through register_desktop_handler, which writes through a temporary
 * file and then runs update-desktop-database and xdg-mime.
 */
#include "dorv/shell/extensions/deep_link.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dorv/common/log.hpp"
#include "dorv/shell/extensions/support.hpp"

namespace dorv::shell {

namespace fs = std::filesystem;

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool valid_port(std::string_view port) {
  // An empty port, from "host:" or from no colon at all, passes; allowing at most five digits
  // keeps stoul in range, and "65536" fails the bound.
  if (port.empty()) return true;
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return false;
  return std::stoul(std::string(port)) <= 65535;
}

// An opaque host (the host of a URL whose scheme is not a web scheme) or a bracketed IPv6
// literal.
bool valid_host(std::string_view host) {
  // In the bracketed form at least one character sits inside, and only hex digits, colons and dots
  // are allowed: "[::1]" passes, "[]" fails.
  if (host.starts_with('[')) {
    if (host.size() < 3 || !host.ends_with(']')) return false;
    auto inner = host.substr(1, host.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](char c) { return is_hex(c) || c == ':' || c == '.'; });
  }
  constexpr std::string_view kForbidden = " #/:<>?@[\\]^|";
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (kForbidden.find(c) != std::string_view::npos) return false;
    // A percent sign needs two hex digits after it: "a%2f" passes, but "a%2" fails because i+2
    // reaches the end.
    if (c == '%' && (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2]))) return false;
  }
  return true;
}

bool valid_authority(std::string_view authority) {
  // The last '@' ends the user info, so user info that itself contains '@' is still split off.
  auto at = authority.rfind('@');
  auto host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = host_port, port;
  // A bracketed host keeps its brackets for valid_host: "[::1]:8080" gives host "[::1]" and port
  // "8080", and anything after ']' other than ":port" fails.
  if (host_port.starts_with('[')) {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return false;
    host = host_port.substr(0, close + 1);
    auto rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (auto colon = host_port.find(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  return valid_host(host) && valid_port(port);
}

}  // namespace

std::optional<std::string> parse_url_scheme(std::string_view text) {
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  if (text.empty() || !is_alpha(text.front())) return std::nullopt;
  // Blanks and C0 controls were trimmed from both ends, so a control character or DEL still
  // present inside refuses the whole text.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  std::size_t i = 1;
  while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  auto scheme = ascii_lower(text.substr(0, i));
  auto rest = text.substr(i + 1);
  // Only the "//" form has its authority checked, up to the first '/', '?' or '#'; "mailto:x" and
  // a bare "x:" pass without one.
  if (rest.starts_with("//")) {
    auto authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (!valid_authority(authority)) return std::nullopt;
  }
  return scheme;
}

std::vector<std::string> deep_link_schemes(const AppConfig& config) {
  std::vector<std::string> schemes;
  const Json* section = config.plugin("deep-link");
  if (!section || !section->is_object()) return schemes;
  const Json* desktop = json_member(*section, "desktop");
  if (!desktop || !desktop->is_object()) return schemes;
  const Json* list = json_member(*desktop, "schemes");
  if (!list || !list->is_array()) return schemes;
  // Entries that are not strings are skipped, and duplicates are kept.
  for (const auto& entry : *list) {
    if (entry.is_string()) schemes.push_back(ascii_lower(entry.get<std::string>()));
  }
  return schemes;
}

std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes) {
  // This requires the program plus exactly one argument; the untrimmed original text is returned,
  // not the scheme.
  if (args.size() != 2) return std::nullopt;
  auto scheme = parse_url_scheme(args[1]);
  if (!scheme || std::find(schemes.begin(), schemes.end(), *scheme) == schemes.end()) return std::nullopt;
  return args[1];
}

Extension make_deep_link_extension(std::vector<std::string> startup_args) {
  Extension ext;
  ext.name = "deep-link";
  // Setup moves the startup arguments in and publishes the state through app.manage, so
  // get_current and later starts can find it.
  ext.setup = [startup_args = std::move(startup_args)](AppHandle& app) -> Status {
    auto state = std::make_shared<DeepLinkState>();
    state->schemes = deep_link_schemes(app.config());
    if (auto url = deep_link_from_args(startup_args, state->schemes)) {
      state->current = std::vector<std::string>{*url};
    }
    app.manage<DeepLinkState>(state);
    return {};
  };
  ext.handle = [](InvokeRequest& request, std::string_view operation) -> bool {
    // Returning false reports that this extension does not answer the operation.
    if (operation != "get_current") return false;
    auto state = request.app ? request.app->state<DeepLinkState>() : nullptr;
    // Without registered state or a recorded link, the page receives null.
    Json answer = nullptr;
    if (state) {
      std::lock_guard lock(state->mutex);
      if (state->current) answer = *state->current;
    }
    request.responder.resolve(answer);
    return true;
  };
  return ext;
}

void deep_link_handle_args(AppHandle& app, const std::vector<std::string>& args) {
  auto state = app.state<DeepLinkState>();
  if (!state) return;
  auto url = deep_link_from_args(args, state->schemes);
  if (!url) return;
  {
    std::lock_guard lock(state->mutex);
    // The lock covers only the write; emit runs after the lock is released.
    state->current = std::vector<std::string>{*url};
  }
  // The link itself may carry a sign-in code: only the fact is logged.
  log::logger("dorv_shell::deep_link")->debug("deep link of a second start sent to the pages as {}", kDeepLinkNewUrlEvent);
  app.emit(kDeepLinkNewUrlEvent, Json::array({*url}));
}

fs::path deep_link_entry_path(const fs::path& data_home, const fs::path& exe) {
  return data_home / "applications" / fmt::format("{}-handler.desktop", exe.filename().string());
}

std::string desktop_exec_argument(std::string_view arg) {
  // Inside the quotes, `"`, backquote, `$` and backslash are escaped with a backslash; then
  // the whole value is a desktop-entry string, in which a backslash is written twice. A
  // percent sign is written twice so it is not read as a field code.
  std::string quoted = "\"";
  for (char c : arg) {
    // For '"', backquote and '$' the output is two backslashes followed by the character, and a
    // backslash becomes four: a"b gives "a\\"b".
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

Result<fs::path> handler_program() {
  if (auto appimage = ext::running_appimage()) return *appimage;
  return ext::current_exe();
}

Status register_desktop_handler(const fs::path& data_home, const fs::path& exe, const fs::path& program,
                                const std::string& name, const std::vector<std::string>& schemes) {
  // With no schemes nothing is written, and the call succeeds.
  if (schemes.empty()) return {};
  const auto& program_text = program.native();
  // A control character such as a newline in the program path would split the entry's lines, so
  // such paths are refused.
  if (std::any_of(program_text.begin(), program_text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return Err(fmt::format("program path `{}` cannot be written into a desktop entry", program_text));
  }
  for (const auto& scheme : schemes) {
    // Appending ':' lets parse_url_scheme check each scheme's syntax on its own.
    if (!parse_url_scheme(scheme + ":")) return Err(fmt::format("invalid URL scheme `{}`", scheme));
  }
  std::error_code ec;
  fs::path entry = deep_link_entry_path(data_home, exe);
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return Err(fmt::format("create {}: {}", entry.parent_path().string(), ec.message()));

  std::string mime;
  // Every scheme is listed with a trailing ';': ["a","b"] gives
  // "x-scheme-handler/a;x-scheme-handler/b;".
  for (const auto& scheme : schemes) mime += fmt::format("x-scheme-handler/{};", scheme);
  std::string display_name;
  // Line breaks in the name become spaces, so the Name line stays a single line.
  for (char c : name) display_name += (c == '\n' || c == '\r') ? ' ' : c;
  std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\nNoDisplay=true\nMimeType={}\n",
      display_name, desktop_exec_argument(program.string()), mime);

  // Written beside the entry and renamed over it, so the desktop never reads half an entry.
  fs::path temp = entry;
  temp += ".tmp";
  // A stale temporary file left by an earlier run is removed first, because O_EXCL refuses an
  // existing file.
  fs::remove(temp, ec);
  {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Err(fmt::format("write {}: {}", temp.string(), std::strerror(errno)));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close is called whether or not the write succeeded, and a failed close also counts as a
    // failed write.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
      fs::remove(temp, ec);
      return Err(fmt::format("write {}: short write", temp.string()));
    }
  }
  // The rename replaces the entry in one step; if it fails, the temporary file is removed.
  fs::rename(temp, entry, ec);
  if (ec) {
    fs::remove(temp, ec);
    return Err(fmt::format("write {}: {}", entry.string(), ec.message()));
  }

  // The database only speeds up lookups; xdg-mime finds the entry without it.
  auto refreshed = ext::run_program({"update-desktop-database", entry.parent_path().string()});
  // A missing tool or a nonzero exit status here is only logged, at debug level.
  if (!refreshed || *refreshed != 0) {
    log::logger("dorv_shell::deep_link")
        ->debug("update-desktop-database: {}", refreshed ? fmt::format("exit status {}", *refreshed) : refreshed.error());
  }
  // Only the last scheme in the list is made the default in this call.
  auto made_default = ext::run_program(
      {"xdg-mime", "default", entry.filename().string(), fmt::format("x-scheme-handler/{}", schemes.back())});
  if (!made_default) return Err(fmt::format("xdg-mime default: {}", made_default.error()));
  if (*made_default != 0) return Err(fmt::format("xdg-mime default: exit status {}", *made_default));
  return {};
}

Status deep_link_register_schemes(AppHandle& app) {
  auto state = app.state<DeepLinkState>();
  if (!state || state->schemes.empty()) return {};
  auto data_home = ext::xdg_data_home();
  if (!data_home) return Err("no XDG data folder (HOME is not set)");
  auto exe = ext::current_exe();
  if (!exe) return Err(exe.error());
  auto program = handler_program();
  if (!program) return Err(program.error());
  const auto& config = app.config();
  // The display name falls back to the executable's file name when no product name is configured.
  std::string name = config.product_name.value_or(exe->filename().string());
  std::vector<std::string> registered;
  // The entry is rewritten once per scheme with a growing list. For [a, b], the first call lists a
  // and makes it the default; the second lists a and b and makes b the default. Each scheme is
  // therefore made the default in turn.
  for (const auto& scheme : state->schemes) {
    registered.push_back(scheme);
    // The first failing scheme stops the loop, and its name prefixes the error.
    if (auto done = register_desktop_handler(*data_home, *exe, *program, name, registered); !done) {
      return Err(fmt::format("{}: {}", scheme, done.error()));
    }
  }
  return {};
}

}  // namespace dorv::shell
