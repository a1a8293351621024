// Catalog activation on a real folder: a disable empties the active catalog whatever the file;
// an enable installs the validated file, or the empty list on an invalid file or a held lock
// (never an older list); a disable arriving during an enable's reload wins (a FIFO in place
// of the catalog file holds the reload until the test writes it).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "dorv/common/runtime.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/secrets/activation.hpp"
#include "dorv/edge/secrets/active_catalog.hpp"
#include "dorv/edge/secrets/catalog_document.hpp"
#include "dorv/edge/secrets/catalog_store.hpp"
#include "lock_holder_helpers.hpp"
#include "native_vault_test_helpers.hpp"

namespace dorv::edge {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> active_names() {
  return rt::block_on([]() -> rt::Task<std::vector<std::string>> {
    auto& catalog = edge_secret_catalog();
    auto guard = co_await catalog.lock.lock();
    std::vector<std::string> names;
    for (const auto& alias : catalog.aliases) names.push_back(alias.alias);
    co_return names;
  }());
}

std::string activate(const fs::path& dir, bool enabled) {
  secrets_admin_state_init().catalog_enabled = enabled;
  auto result = rt::block_on(catalog_activation(dir));
  return result ? "ok" : result.error();
}

void put(const fs::path& dir, const std::vector<SecretAlias>& aliases) {
  fs::create_directories(dir);
  std::ofstream(dir / "secret-catalog.json") << catalog_document_text(std::string(32, '0'), aliases);
}

TEST(SecretActivation, EnableInstallsTheFileAndEveryFailureEmpties) {
  dorv::testing::TempDir temp("dorv-activation");
  const fs::path dir = temp.path() / "data";
  const std::vector<SecretAlias> valid = {vault_testing::op_alias("a"), vault_testing::op_alias("b")};

  // Disabled: empty whatever the file (missing, then broken).
  EXPECT_EQ(activate(dir, false), "ok");
  EXPECT_TRUE(active_names().empty());
  fs::create_directories(dir);
  std::ofstream(dir / "secret-catalog.json") << "{";
  EXPECT_EQ(activate(dir, false), "ok");

  // Enabled with a valid file: installed.
  put(dir, valid);
  EXPECT_EQ(activate(dir, true), "ok");
  EXPECT_EQ(active_names(), (std::vector<std::string>{"a", "b"}));

  // Each failure leaves the catalog empty, not the previous list.
  auto twice = valid;
  twice.push_back(vault_testing::op_alias("a"));
  put(dir, twice);
  EXPECT_EQ(activate(dir, true), "secret aliases must have unique, valid names");
  EXPECT_TRUE(active_names().empty());

  put(dir, valid);
  ASSERT_EQ(activate(dir, true), "ok");
  {
    lock_testing::ProcessHolder holder(dir / "secret-catalog.lock");
    EXPECT_EQ(activate(dir, true), "secret catalog is busy; retry");
    EXPECT_TRUE(active_names().empty());
  }
  ASSERT_EQ(activate(dir, true), "ok");
  std::ofstream(dir / "secret-catalog.json") << "[]";
  EXPECT_EQ(activate(dir, true), "secret catalog JSON is invalid; repair the local metadata file");
  EXPECT_TRUE(active_names().empty());

  // A disable after an enable empties it.
  put(dir, valid);
  ASSERT_EQ(activate(dir, true), "ok");
  EXPECT_EQ(activate(dir, false), "ok");
  EXPECT_TRUE(active_names().empty());
}

TEST(SecretActivation, ADisableDuringTheReloadWins) {
  dorv::testing::TempDir temp("dorv-activation");
  const fs::path dir = temp.path();
  const fs::path file = dir / "secret-catalog.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto& state = secrets_admin_state_init();
  state.catalog_enabled = true;
  auto enable = std::async(std::launch::async, [&] { return rt::block_on(catalog_activation(dir)); });
  // Once the reload has the FIFO open for reading (a writer's non-blocking open succeeds only
  // then), it waits on it; the user disables meanwhile.
  int writer = -1;
  // However the test ends, the reload finds the end of the FIFO and ends before its future goes
  // (whose destructor would wait for it): a read-write open never waits for a reader, and counts
  // as the writer a reader still waiting in its open needs.
  dorv::testing::OnExit end_reload([&] {
    if (writer < 0) writer = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    dorv::testing::wait_or_end_program(enable, "the catalog reload after the FIFO was closed");
  });
  ASSERT_TRUE(dorv::testing::eventually([&] { return (writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
      << "the reload never opened the catalog";
  ::fcntl(writer, F_SETFL, 0);
  state.catalog_enabled = false;
  const std::string text = catalog_document_text(std::string(32, '0'), std::vector<SecretAlias>{vault_testing::op_alias("a")});
  EXPECT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(writer);
  writer = -1;
  dorv::testing::wait_or_end_program(enable, "the catalog reload after the FIFO was closed");
  auto result = enable.get();
  EXPECT_TRUE(result) << result.error();  // as the empty install answered
  EXPECT_TRUE(active_names().empty());
}

}  // namespace
}  // namespace dorv::edge
