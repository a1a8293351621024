// For tests and benchmarks: the stand-in of the model download hosts (tests/peers/model_host.py),
// an HTTPS server on 127.0.0.1 with its own CA, serving the files of one folder and scripted
// faults, counting requests. Started in the constructor, killed with its process group in the
// destructor. `catalog_for` helpers build catalogs whose URLs point at it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dorv/common/child_process.hpp"
#include "dorv/common/http_client.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge::testing {

class ModelHost {
 public:
  // `source_dir`: the repository's root (tests pass ::dorv::build_tree::source_dir()); `files`: what /files/ serves.
  ModelHost(const std::filesystem::path& source_dir, const std::filesystem::path& files)
      : child_(start(source_dir, files, work_.path())) {
    std::string line;
    char c = 0;
    int fd = child_.stdout_pipe().get();
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    auto hello = parse_json(line);
    if (!hello || !hello->contains("port")) throw std::runtime_error("model host did not start: " + line);
    port_ = (*hello)["port"].get<int>();
    ca_ = (*hello)["ca"].get<std::string>();
  }

  // "https://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // "127.0.0.1:{port}": the host value a deployment table names it by.
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& ca() const { return ca_; }
  int port() const { return port_; }

  // How many requests the host got for `path` ("/files/a.bin"; a HEAD request as "HEAD /…").
  int count(std::string_view path) const {
    Json all = counts();
    auto it = all.find(std::string(path));
    return it == all.end() ? 0 : it->get<int>();
  }
  // Every request path the host got, with its count.
  Json counts() const { return Json::parse(get("/_counts")); }
  // Lets the downloads of "/gated/N/{name}" send the rest of the file.
  void open_gate(std::string_view name) const { get("/_open/" + std::string(name)); }

 private:
  // The body of a request the host does not count.
  std::string get(const std::string& path) const {
    http::Request request;
    request.url = url(path);
    request.ca_file = ca_;
    std::string body;
    auto sink = [&body](std::string_view bytes) {
      body.append(bytes);
      return true;
    };
    auto answer = http::perform(request, {}, sink);
    if (!answer) throw std::runtime_error("model host " + path + ": " + answer.error().message);
    return body;
  }

  static Child start(const std::filesystem::path& source_dir, const std::filesystem::path& files,
                     const std::filesystem::path& work) {
    ChildCommand command;
    command.program = "/usr/bin/python3";
    command.args = {(source_dir / "tests/peers/model_host.py").string(), "--dir", files.string(), "--workdir",
                 work.string()};
    command.stdout_mode = Stdio::Pipe;
    command.stderr_mode = Stdio::Inherit;
    auto child = spawn_child(command);
    if (!child) throw std::runtime_error("model host: " + child.error());
    return std::move(*child);
  }

  dorv::testing::TempDir work_{"dorv-model-host"};
  Child child_;
  int port_ = 0;
  std::filesystem::path ca_;
};

}  // namespace dorv::edge::testing
