// Shared by the Secrets panel GUI tests: the fake `op` (tests/peers/op/op) found through a
// fixed PATH, HOME and SHELL for as long as the environment lives, and the script prelude
// that waits for the page and finds the panel.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "dorv/common/testing/scoped.hpp"
#include "page_test.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::app::gui_testing {

class FakeOpEnvironment {
 public:
  // `root` holds bin/op, the scenario (empty at first: every listing succeeds) and the run log.
  explicit FakeOpEnvironment(const std::filesystem::path& root)
      : scenario_(root / "scenario.json"), log_(root / "runs.jsonl") {
    std::filesystem::create_directories(root / "bin");
    std::filesystem::copy_file(std::filesystem::path(::dorv::build_tree::source_dir()) / "tests/peers/op/op", root / "bin" / "op");
    std::ofstream(scenario_) << "{}";
    home_.emplace("HOME", root.string());
    shell_.emplace("SHELL", "/bin/false");
    path_.emplace("PATH", (root / "bin").string() + ":/usr/bin:/bin");
    scenario_env_.emplace("DORV_FAKE_OP_SCENARIO", scenario_.string());
    log_env_.emplace("DORV_FAKE_OP_LOG", log_.string());
  }
  const std::filesystem::path& scenario() const { return scenario_; }
  const std::filesystem::path& log() const { return log_; }

 private:
  std::filesystem::path scenario_;
  std::filesystem::path log_;
  std::optional<dorv::testing::ScopedEnv> home_, shell_, path_, scenario_env_, log_env_;
};

// Waits for the page, then defines `panel`, `text(selector)` and `rows(selector)` (a table's
// body cells as text).
inline std::string secrets_panel_prelude() {
  return until_js() + R"JS(
  await until(() => document.body.dataset.ready === "true");
  const panel = document.querySelector('#panel-secrets');
  const text = (selector) => panel.querySelector(selector)?.textContent ?? null;
  const rows = (selector) => [...panel.querySelectorAll(selector + ' tbody tr')]
      .map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent));
)JS";
}
}  // namespace dorv::app::gui_testing
