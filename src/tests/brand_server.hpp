// For tests and benchmarks of the brand bridge: the stand-in of the brand's hosts
// (tests/peers/brand_http_server.py), HTTPS and plain HTTP on 127.0.0.1 with its own CA, and
// the client set-up that reaches it under public-looking names. Started in the constructor,
// killed with its process group in the destructor.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brand/brand_net.hpp"
#include "brand/brand_policy.hpp"
#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::app::testing {

// The names the server's certificate carries; the client pins them to 127.0.0.1.
inline const std::vector<std::string> kBrandTestNames = {"files.example.test", "a.blob.example.test",
                                                         "b.blob.example.test", "other.example.test"};

class BrandServer {
 public:
  explicit BrandServer(const std::filesystem::path& source_dir) : child_(start(source_dir, work_.path())) {
    std::string line;
    char c = 0;
    int fd = child_.stdout_pipe().get();
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    auto hello = Json::parse(line, nullptr, false);
    if (!hello.is_object() || !hello.contains("https_port")) throw std::runtime_error("brand server: " + line);
    https_port_ = hello["https_port"].get<int>();
    http_port_ = hello["http_port"].get<int>();
    ca_ = hello["ca"].get<std::string>();
    log_ = hello["log"].get<std::string>();
  }

  std::string https(std::string_view host, std::string_view path) const {
    return "https://" + std::string(host) + ":" + std::to_string(https_port_) + std::string(path);
  }
  std::string http(std::string_view host, std::string_view path) const {
    return "http://" + std::string(host) + ":" + std::to_string(http_port_) + std::string(path);
  }
  int https_port() const { return https_port_; }
  const std::filesystem::path& ca() const { return ca_; }

  // Client options that reach this server: its CA, every test name pinned to 127.0.0.1.
  BrandNetOptions options() const {
    BrandNetOptions options;
    options.ca_file = ca_;
    for (const auto& name : kBrandTestNames) {
      options.resolve.push_back(name + ":" + std::to_string(https_port_) + ":127.0.0.1");
      options.resolve.push_back(name + ":" + std::to_string(http_port_) + ":127.0.0.1");
    }
    return options;
  }

  // Lets the held request /hold/NAME answer, or /pause-body/NAME read its body.
  void release(std::string_view name) const { std::ofstream(work_.path() / "release" / std::string(name)) << ""; }
  // Whether the head of /pause-body/NAME has arrived (its body is not read until released).
  bool arrived(std::string_view name) const { return std::filesystem::exists(work_.path() / "arrived" / std::string(name)); }

  // Every request so far, oldest first (see the server's log lines).
  Json requests() const {
    Json out = Json::array();
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto entry = Json::parse(line, nullptr, false);
      if (!entry.is_discarded()) out.push_back(std::move(entry));
    }
    return out;
  }
  // The paths requested, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& entry : requests()) out.push_back(entry["path"].get<std::string>());
    return out;
  }

 private:
  static Child start(const std::filesystem::path& source_dir, const std::filesystem::path& work) {
    ChildCommand command;
    command.program = "/usr/bin/python3";
    command.args = {(source_dir / "tests/peers/brand_http_server.py").string(), "--workdir", work.string()};
    command.stdout_mode = Stdio::Pipe;
    command.stderr_mode = Stdio::Inherit;
    auto child = spawn_child(command);
    if (!child) throw std::runtime_error("brand server: " + child.error());
    return std::move(*child);
  }

  dorv::testing::TempDir work_{"dorv-brand-server"};
  Child child_;
  int https_port_ = 0;
  int http_port_ = 0;
  std::filesystem::path ca_;
  std::filesystem::path log_;
};

// The real-shaped policy (["files.example.test", "*.blob.example.test"], private refused)
// and the client options for `server`: once per process, or once per `BrandRecordsScope`.
inline void install_shipped_policy(const BrandServer& server, BrandNetOptions options) {
  install_brand_net_policy(BrandNetPolicy{{Exact{"files.example.test"}, Suffix{"blob.example.test"}}, false});
  (void)server;
  set_brand_net_options(std::move(options));
}

// The brand's process-wide records (policy, keys, client options and client) as before setup
// for one scope, and what was there put back at its end: each test of a program that runs many
// installs its own.
struct BrandRecordsScope {
  ScopedBrandGuardRecords guard;
  ScopedBrandNetOptions net;
};

// A test's brand set-up: the records of its own, the server, no proxy from the environment,
// the shipped policy and the server's client options (after `tune`).
struct BrandTestEnv {
  BrandRecordsScope records;
  BrandServer server{::dorv::build_tree::source_dir()};
  std::optional<dorv::testing::ScopedEnv> proxies[4];
  explicit BrandTestEnv(const std::function<void(BrandNetOptions&)>& tune = {}) {
    const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"};
    for (int i = 0; i < 4; ++i) proxies[i].emplace(names[i], std::nullopt);
    auto options = server.options();
    if (tune) tune(options);
    install_shipped_policy(server, std::move(options));
  }
};

}  // namespace dorv::app::testing
