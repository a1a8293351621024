#include "dorv/shell/extensions/process.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "dorv/common/log.hpp"
#include "dorv/shell/extensions/support.hpp"

namespace dorv::shell {

namespace {

std::atomic<bool> restart_armed{false};

// The arguments this process was started with (/proc/self/cmdline).
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Runs at process exit, after the shell has delivered the exit event and returned: replaces
// this process with a fresh start. Descriptors are close-on-exec, so the single-instance bus
// name is free again when the new image starts.
void exec_again() {
  auto program = ext::running_appimage();
  std::string path;
  if (program) {
    path = program->string();
  } else if (auto exe = ext::current_exe()) {
    path = exe->string();
  } else {
    return;
  }
  auto args = own_arguments();
  if (args.empty()) args.push_back(path);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  log::logger("dorv_shell::process")->error("restart: exec {}: {}", path, std::strerror(errno));
}

}  // namespace

void request_restart(AppHandle& app) {
  if (!restart_armed.exchange(true)) std::atexit(exec_again);
  app.exit(0);
}

Extension make_process_extension() {
  Extension ext;
  ext.name = "process";
  ext.handle = [](InvokeRequest& request, std::string_view operation) -> bool {
    if (operation == "restart") {
      request.responder.resolve(nullptr);
      if (request.app) request_restart(*request.app);
      return true;
    }
    if (operation == "exit") {
      int code = 0;
      if (const Json* args = std::get_if<Json>(&request.payload); args && args->is_object()) {
        if (const Json* value = json_member(*args, "code"); value && value->is_number_integer()) {
          code = value->get<int>();
        }
      }
      request.responder.resolve(nullptr);
      if (request.app) request.app->exit(code);
      return true;
    }
    return false;
  };
  return ext;
}

}  // namespace dorv::shell
