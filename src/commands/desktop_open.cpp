#include "commands/desktop_open.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "dorv/common/child_process.hpp"
#include "dorv/common/log.hpp"

namespace dorv::app {
namespace {

// A handler query answers at once; anything slower is stuck and is not waited for.
constexpr auto kMimeQueryLimit = std::chrono::seconds(10);
// `xdg-open` reports a missing handler or target within moments. When it is still running
// after this long it has started a program and waits for it to end.
constexpr auto kOpenerReportLimit = std::chrono::seconds(5);

std::shared_ptr<spdlog::logger> logger() {
  static auto log = dorv::log::logger("dorv_desktop_lib::commands");
  return log;
}

std::string disallowed_scheme(std::string_view url) {
  return fmt::format("refused to open URL with disallowed scheme: {}", url);
}

std::string not_plain_number(std::string_view url) {
  return fmt::format("refused to open tel: URL that is not a plain number: {}", url);
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The standard output of `argv`, read until the program closes it or the limit passes (then
// the program is killed). The exit status is not looked at. Error: the program cannot start.
Result<std::string> run_for_output(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds limit) {
  ChildCommand command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.stdout_mode = Stdio::Pipe;
  // A handler name is short; more is not worth keeping.
  auto run = DORV_TRY(run_child(command, RunLimits{limit, 1u << 20}));
  if (run.timed_out) return Err(fmt::format("{} did not answer in time", argv[0]));
  return std::move(run.out);
}

std::string describe_opener_exit(ExitStatus status) {
  if (status.signaled()) return fmt::format("xdg-open was killed by signal {}", status.signal());
  int code = status.code();
  const char* meaning = "it failed";
  switch (code) {
    case 1:
      meaning = "error in command line syntax";
      break;
    case 2:
      meaning = "the file or URL does not exist";
      break;
    case 3:
      meaning = "a required tool could not be found";
      break;
    case 4:
      meaning = "the action failed";
      break;
  }
  return fmt::format("xdg-open failed: {} (exit status {})", meaning, code);
}

}  // namespace

Result<UrlCheck> check_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return Err(disallowed_scheme(url));
  std::string_view scheme = url.substr(0, colon);
  if (!ascii_alpha(scheme[0])) return Err(disallowed_scheme(url));
  for (char c : scheme.substr(1)) {
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return Err(disallowed_scheme(url));
    }
  }
  std::string lower(scheme);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "http" || lower == "https" || lower == "mailto") return UrlCheck::Open;
  if (lower != "tel") return Err(disallowed_scheme(url));

  std::string_view number = url.substr(colon + 1);
  if (number.size() > 40) return Err(not_plain_number(url));
  if (number.starts_with('+')) number.remove_prefix(1);
  bool has_digit = false;
  for (char c : number) {
    if (ascii_digit(c)) {
      has_digit = true;
    } else if (c != ' ' && c != '(' && c != ')' && c != '-' && c != '.') {
      return Err(not_plain_number(url));
    }
  }
  if (!has_digit) return Err(not_plain_number(url));  // also the empty number
  return UrlCheck::OpenIfTelHandled;
}

Status xdg_open(const std::string& target) {
  ChildCommand command;
  command.program = "xdg-open";
  command.args = {target};
  // The opener stays in our process group: it starts the user's programs, which must not be
  // tied to a group we might kill.
  command.new_process_group = false;
  // The browser or mail program it starts is the user's, not ours to end with the program.
  command.outlives_program = true;
  auto child = spawn_child(command);
  if (!child) return Err(child.error());
  auto status = child->wait_for(kOpenerReportLimit);
  if (!status) {
    std::move(*child).reap_in_background();
    return {};
  }
  if (status->success()) return {};
  return Err(describe_opener_exit(*status));
}

Status open_url_blocking(const std::string& url) {
  UrlCheck check = DORV_TRY(check_url(url));
  if (check == UrlCheck::OpenIfTelHandled) {
    auto handler =
        run_for_output({"xdg-mime", "query", "default", "x-scheme-handler/tel"}, kMimeQueryLimit);
    if (!handler) {
      // Without the query tool the desktop is asked directly; the opener reports a failure.
      logger()->debug("tel: handler query skipped: {}", handler.error());
    } else {
      std::string_view text = *handler;
      auto first = text.find_first_not_of(" \t\r\n\f\v");
      if (first == std::string_view::npos) {
        return Err("no application handles tel: links on this desktop");
      }
    }
  }
  return xdg_open(url);
}

Status open_path_blocking(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return Err(fmt::format("refused to open a non-absolute path: {}", path));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return Err(fmt::format("refused to open a path that does not exist: {}", path));
    }
    return Err(fmt::format("open_path: {}: {}", path, std::strerror(errno)));
  }
  return xdg_open(path);
}

namespace {

rt::Task<Result<Json>> run_open(Status (*work)(const std::string&), std::string argument,
                                std::string_view command) {
  // The blocking call is built outside the awaited expression and nothing is returned from
  // inside the try block: g++ 12 destroys temporaries of such expressions twice.
  auto call = [work, argument = std::move(argument)] { return work(argument); };
  auto pending = rt::run_blocking(std::move(call));
  std::optional<Status> done;
  std::string failure;
  try {
    done = co_await std::move(pending);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!done) co_return Err(fmt::format("{} task failed: {}", command, failure));
  if (!*done) co_return Err(std::move(*done).error());
  co_return Json(nullptr);
}

}  // namespace

rt::Task<Result<Json>> open_in_default_browser(std::string url) {
  return run_open(open_url_blocking, std::move(url), "open_in_default_browser");
}

rt::Task<Result<Json>> open_path(std::string path) {
  return run_open(open_path_blocking, std::move(path), "open_path");
}

Result<Json> open_screen_recording_settings() {
  return Err("open privacy settings is not available on this platform");
}

}  // namespace dorv::app
