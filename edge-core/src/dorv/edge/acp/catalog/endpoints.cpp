#include "dorv/edge/acp/catalog/endpoints.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "dorv/common/child_process.hpp"
#include "dorv/edge/acp/catalog/registry.hpp"
#include "dorv/edge/tool_path.hpp"

namespace dorv::edge::acp {
namespace {

struct Settings {
  std::mutex mutex;
  CatalogNetwork network;
  std::optional<Result<std::string>> npm_answer;  // npm's answer, once asked
};

Settings& settings() {
  static Settings instance;
  return instance;
}

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

CatalogNetwork catalog_network() {
  std::lock_guard lock(settings().mutex);
  return settings().network;
}

void set_catalog_network(CatalogNetwork network) {
  {
    std::lock_guard lock(settings().mutex);
    settings().network = std::move(network);
    settings().npm_answer.reset();
  }
  // Not under the settings' lock: a registry fetch holds the cache's lock while it reads them.
  forget_acp_registry();
}

http::Request catalog_request(const CatalogNetwork& network, std::string url) {
  http::Request request;
  request.url = std::move(url);
  request.connect_timeout = network.connect_timeout;
  request.read_timeout = network.read_timeout;
  request.max_redirects = network.max_redirects;
  request.https_only = true;
  request.ca_file = network.ca_file;
  return request;
}

Status stream_catalog_answer(const http::Request& request, std::size_t max_bytes,
                             const std::function<Status(std::string_view)>& feed,
                             std::string_view who, std::string_view decode_what) {
  long status = 0;
  std::size_t received = 0;
  bool over = false;
  std::optional<std::string> decode_error;
  auto on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    return status < 400;  // an error answer's body is not read
  };
  auto on_body = [&](std::string_view piece) {
    received += piece.size();
    if (received > max_bytes) {
      over = true;
      return false;
    }
    if (auto fed = feed(piece); !fed) {
      decode_error = std::move(fed).error();
      return false;
    }
    return true;
  };
  auto done = http::perform(request, on_head, on_body);
  if (status >= 400) return Err(fmt::format("{} answered {}", who, status));
  if (!done) {
    if (done.error().stage == http::Stage::Transport) return Err(std::move(done.error().message));
    if (over) return Err(fmt::format("{}: the response body is over {} bytes", decode_what, max_bytes));
    if (decode_error) return Err(fmt::format("{}: {}", decode_what, *decode_error));
    return Err(fmt::format("{}: {}", decode_what, done.error().message));
  }
  return {};
}

Result<std::string> ask_npm_registry(const CatalogNetwork& network, const std::string& search_path) {
  std::optional<std::filesystem::path> program;
  if (network.npm_program.find('/') != std::string::npos) {
    if (::access(network.npm_program.c_str(), X_OK) == 0) program = network.npm_program;
  } else {
    program = find_program(network.npm_program, search_path);
  }
  if (!program) return Err("npm is not installed");

  ChildCommand command;
  command.program = program->string();
  command.args = {"config", "get", "registry"};
  command.env = environment_with_path(search_path);
  // A configuration question must not turn into a network check for a newer npm.
  command.env->push_back("npm_config_update_notifier=false");
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  auto run = run_child(command, RunLimits{.timeout = network.npm_timeout, .output_cap = 64 * 1024});
  if (!run) return Err("npm config get registry: " + run.error());
  if (run->timed_out) {
    return Err("npm config get registry: no answer within " + std::to_string(network.npm_timeout.count()) + " ms");
  }
  if (!run->status.success()) {
    std::string detail(trim(run->err));
    if (detail.size() > 200) detail = detail.substr(0, 200) + "…";
    return Err("npm config get registry: " + run->status.describe() + (detail.empty() ? "" : ": " + detail));
  }
  std::string_view answer = trim(run->out);
  if (!answer.starts_with("https://") || answer.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Err("npm config get registry: not an https address: " + std::string(answer.substr(0, 200)));
  }
  return without_trailing_slashes(answer);
}

Result<std::string> npm_registry_base() {
  // Held across the question, so that concurrent first callers ask npm once.
  std::lock_guard lock(settings().mutex);
  auto& s = settings();
  if (!s.npm_answer) s.npm_answer = ask_npm_registry(s.network, tool_search_path());
  return *s.npm_answer;
}

std::string python_index_base_from(const std::optional<std::string>& uv_index_url,
                                   const std::optional<std::string>& pip_index_url) {
  const auto& chosen = uv_index_url ? uv_index_url : pip_index_url;
  if (!chosen) return std::string(kPythonIndexBase);
  std::string base = without_trailing_slashes(trim(*chosen));
  if (base.ends_with("/simple")) base = without_trailing_slashes(base.substr(0, base.size() - 7));
  return base;
}

std::string python_index_base() {
  return python_index_base_from(environment("UV_INDEX_URL"), environment("PIP_INDEX_URL"));
}

}  // namespace dorv::edge::acp
