// What the cookbook tests share: a valid request and the link it is valid on, the exact
// reply texts, and a data folder with a clock the test moves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dorv/common/json.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/ws/cookbook/run.hpp"
#include "dorv/edge/ws/cookbook/store.hpp"

namespace dorv::edge::ws::cookbook::testing {

inline constexpr const char* kLink =
    "wss://svc.example/base/ws?client_type=desktop&device_id=dev-1&acp_manageable=true";
inline constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::uint64_t kEpoch = 1'800'000'000;  // the tests' "now" at start

// A valid request of `operation`; "start" carries a valid preview start.
inline Json request(const std::string& operation = "capabilities", const std::string& execution = "exec-1") {
  Json frame = Json::parse(R"({"type":"cookbook_request","request_id":"req-1","protocol":1})");
  frame["operation"] = operation;
  frame["execution_id"] = execution;
  frame["expected"] = Json::parse(
      R"({"api_url":"https://svc.example/base/api","user_id":"user-1","tenant_id":"tenant_1","device_id":"dev-1"})");
  if (operation == "start") {
    frame["start"] = Json::parse(R"({"name":"kit","version":"1.0.2","action":"preview","answers":{"a":1}})");
    frame["start"]["archive_sha256"] = kDigest;
  }
  return frame;
}

inline std::string error_text(const std::string& code, const std::string& id = "req-1") {
  return R"({"action":"cookbook_result","protocol":1,"request_id":")" + id + R"(","error":")" + code +
         R"(","error_code":")" + code + R"("})";
}

inline std::string capabilities_text(const std::string& id = "req-1") {
  return R"({"action":"cookbook_result","protocol":1,"request_id":")" + id +
         R"(","receipt":{"protocol":1,"state":"ready","edge_version":"0.26.0"}})";
}

// Records "cookbook_runner_unavailable" in the receipt and answers it: admission's tests stop
// there, without a download.
class UnavailablePreparation final : public CookbookPreparation {
 public:
  Result<Json> prepare(const CookbookPreparationRequest& request) override {
    return receipt_write_failed(request.execution_dir, request.receipt, "cookbook_runner_unavailable",
                                request.now());
  }
};

// A temporary data folder and a clock the test sets; starts end in `UnavailablePreparation`.
struct Store {
  dorv::testing::TempDir dir{"dorv-cookbook"};
  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(kEpoch);
  CookbookServices services;

  Store() {
    services.now = [clock = clock] { return clock->load(); };
    services.preparation = std::make_shared<UnavailablePreparation>();
    services.admission_timing = {.wait = std::chrono::milliseconds(100), .step = std::chrono::milliseconds(10)};
  }
  const std::filesystem::path& data() const { return dir.path(); }
  std::filesystem::path root() const { return dir.path() / "cookbooks"; }
  // The execution folder of the requests above.
  std::filesystem::path execution(const std::string& id = "exec-1") const {
    Identity expected{"https://svc.example/base/api", "user-1", "tenant_1", "dev-1"};
    return std::filesystem::canonical(root()) / identity_folder_name(expected) / id;
  }
  // The reply as text, or "(none)".
  std::string answer(const Json& frame, const std::string& link = kLink) const {
    auto reply = cookbook_answer(services, frame, link, dir.path());
    return reply ? to_compact(*reply) : "(none)";
  }
  Json answer_json(const Json& frame, const std::string& link = kLink) const {
    auto reply = cookbook_answer(services, frame, link, dir.path());
    return reply ? *reply : Json();
  }
};

}  // namespace dorv::edge::ws::cookbook::testing
