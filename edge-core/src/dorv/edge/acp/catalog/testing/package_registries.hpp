// For tests: the stand-in of the package registries (tests/peers/package_registries.py), an
// HTTPS server on 127.0.0.1 with its own CA that serves a folder of answers and scripted faults
// and counts requests. Started in the constructor, killed with its process group in the
// destructor. `network()` gives catalog settings that reach it and trust its CA
// (`ScopedCatalogNetwork` points the process-wide settings there for one scope).
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/child_process.hpp"
#include "dorv/common/http_client.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/catalog/endpoints.hpp"
#include "dorv/edge/acp/catalog/testing/scoped_catalog_network.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge::acp::testing {

class PackageRegistries {
 public:
  static constexpr std::chrono::seconds kHangBound = ::dorv::testing::kHangBound;

  // `source_dir`: the repository's root (tests pass ::dorv::build_tree::source_dir()).
  explicit PackageRegistries(const std::filesystem::path& source_dir)
      : child_(start(source_dir, files_.path(), work_.path())) {
    std::string line;
    char c = 0;
    int fd = child_.stdout_pipe().get();
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    auto hello = parse_json(line);
    if (!hello || !hello->contains("port")) throw std::runtime_error("package registries did not start: " + line);
    port_ = (*hello)["port"].get<int>();
    ca_ = (*hello)["ca"].get<std::string>();
  }

  // "https://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  const std::filesystem::path& ca() const { return ca_; }

  // Writes the answer served at `path` ("/acp/registry/v1/latest/registry.json").
  void put(std::string_view path, std::string_view bytes) const {
    auto target = files_.path() / std::filesystem::path(std::string(path.substr(1)));
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << bytes;
  }

  // Takes the answer at `path` away (the server answers 404).
  void remove(std::string_view path) const {
    std::filesystem::remove(files_.path() / std::filesystem::path(std::string(path.substr(1))));
  }

  // Settings that reach this server: the ACP registry under "/acp" (or `acp_base`), trusting its
  // CA. The product's limits (npm's answer, connecting, each read) are raised to a bound that
  // only catches a hang: npm and the TLS handshakes can take many seconds on a loaded machine,
  // and a test about a limit sets its own.
  CatalogNetwork network(std::string_view acp_base = "/acp") const {
    CatalogNetwork network;
    network.acp_registry_base = url(acp_base);
    network.ca_file = ca_;
    network.npm_timeout = kHangBound;
    network.connect_timeout = kHangBound;
    network.read_timeout = kHangBound;
    return network;
  }

  // Ends every stall ("/stall/...", "/stall-head/..."), those asked for later too: the held
  // connections close.
  void release_stalls() const { (void)control("/_release", "release"); }

  // How many requests the server got for `path`.
  int count(std::string_view path) const {
    Json all = counts();
    auto it = all.find(std::string(path));
    return it == all.end() ? 0 : it->get<int>();
  }
  // Requests of any path.
  int total() const {
    int sum = 0;
    const Json all = counts();
    for (const auto& [path, n] : all.items()) sum += n.get<int>();
    return sum;
  }
  Json counts() const { return Json::parse(control("/_counts", "counts")); }

 private:
  // Asks the server's control `path`; its answer's body.
  std::string control(std::string_view path, std::string_view what) const {
    http::Request request;
    request.url = url(path);
    request.ca_file = ca_;
    auto answer = http::exchange(request);
    if (!answer) throw std::runtime_error("package registries " + std::string(what) + ": " + answer.error());
    return answer->body;
  }

  static Child start(const std::filesystem::path& source_dir, const std::filesystem::path& files,
                     const std::filesystem::path& work) {
    ChildCommand command;
    command.program = "/usr/bin/python3";
    command.args = {(source_dir / "tests/peers/package_registries.py").string(), "--dir", files.string(),
                    "--workdir", work.string()};
    command.stdout_mode = Stdio::Pipe;
    command.stderr_mode = Stdio::Inherit;
    auto child = spawn_child(command);
    if (!child) throw std::runtime_error("package registries: " + child.error());
    return std::move(*child);
  }

  dorv::testing::TempDir files_{"dorv-registries-files"};
  dorv::testing::TempDir work_{"dorv-registries"};
  Child child_;
  int port_ = 0;
  std::filesystem::path ca_;
};

}  // namespace dorv::edge::acp::testing
