#include "dorv/edge/ws/cookbook/archive.hpp"

#include <unistd.h>

#include "dorv/common/http_client.hpp"
#include "dorv/common/log.hpp"
#include "dorv/common/url.hpp"
#include "dorv/edge/tool_path.hpp"
#include "dorv/edge/ws/cookbook/codes.hpp"
#include "dorv/edge/ws/cookbook/scripts.hpp"

namespace dorv::edge::ws::cookbook {
namespace {

const std::shared_ptr<spdlog::logger>& archive_log() {
  static auto log = log::logger("dorv_edge_core::ws::cookbook");
  return log;
}

std::unexpected<std::string> fail(std::string_view code) { return Err(std::string(code)); }

}  // namespace

Result<std::string> download_archive(std::string_view url, const ArchiveFetch& fetch) {
  auto parsed = Url::parse(url);
  if (!parsed) return fail(kDownloadFailed);
  const bool plain = parsed->scheme() == "http";
  if (!plain && parsed->scheme() != "https") return fail(kDownloadFailed);
  if (plain && (!parsed->host() || !parsed->host()->is_loopback())) {
    archive_log()->warn("cookbook: plain http is only fetched from this machine");
    return fail(kDownloadFailed);
  }

  http::Request request;
  request.url = std::string(url);
  request.https_only = !plain;
  request.loopback_only = plain;
  request.environment_proxy = false;
  request.max_redirects = 0;
  request.total_timeout = fetch.limit;
  request.connect_timeout = fetch.limit;
  request.read_timeout = std::chrono::seconds(0);  // the overall limit is the only one
  request.ca_file = fetch.ca_file;
  request.resolve = fetch.resolve;

  std::string body;
  std::optional<std::string_view> refused;  // the code of a transfer we stopped
  auto on_head = [&](const http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      refused = kArchiveUnavailable;
      return false;
    }
    return true;
  };
  auto on_body = [&](std::string_view piece) {
    if (body.size() + piece.size() > kArchiveMaxBytes) {
      refused = kArchiveTooLarge;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto done = http::perform(request, on_head, on_body);
  if (refused) return fail(*refused);
  if (!done) {
    archive_log()->info("cookbook: archive download failed: {}", done.error().message);
    return fail(kDownloadFailed);
  }
  return body;
}

ChildCommand find_python3(const std::string& search_path) {
  ChildCommand command;
  command.program = "python3";
  command.search_path = search_path;
  command.env = environment_with_path(search_path);
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Null;
  command.stderr_mode = Stdio::Null;
  return command;
}

ChildCommand extractor_command(ChildCommand python, const std::filesystem::path& execution_dir,
                               const std::string& expected) {
  python.args = {"-I", "-c", std::string(extractor_script()), execution_dir.string(), expected};
  return python;
}

Status extract_archive(const ChildCommand& command, std::chrono::milliseconds limit) {
  auto child = spawn_child(command);
  if (!child) {
    archive_log()->warn("cookbook: the extractor cannot start: {}", child.error());
    return fail(kPythonUnavailable);
  }
  std::optional<ExitStatus> status = child->wait_for(limit);
  if (!status) {
    child->kill_and_reap();
    return fail(kExtractionTimeout);
  }
  if (status->success()) return {};
  if (status->exited() && status->code() == 78) return fail(kPythonVersionRequired);
  archive_log()->info("cookbook: the extractor refused the archive ({})", status->describe());
  return fail(kUnsafeArchive);
}

}  // namespace dorv::edge::ws::cookbook
