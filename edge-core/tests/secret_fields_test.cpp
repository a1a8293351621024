/*
 * Tests the secret field layer against the active catalog and stub providers. The audit test fills
 * the process-wide catalog with one native alias and clears it at the end. The fetch tests route
 * native reads through a reader set in the context or one installed globally, and route 1Password
 * reads through a fake op tool that records its runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/secrets/audit.hpp"
#include "dorv/edge/secrets/secret_fields.hpp"
#include "op_test_helpers.hpp"
#include "secret_exec_helpers.hpp"

namespace dorv::edge {
namespace {

using namespace secret_testing;

// A native alias that offers exactly the fields token and user.
SecretAlias native_alias() {
  return alias_from(Json{{"alias", "gh"}, {"provider", "native"}, {"locator", "native://" + std::string(32, 'a')},
                         {"fields", {"token", "user"}}, {"usages", Json::array()}});
}

SecretAlias op_alias() {
  return alias_from(Json{{"alias", "mail"}, {"provider", "one_password"}, {"locator", "op://Private/Mail"},
                         {"fields", {"password"}}, {"usages", Json::array()}});
}

TEST(BeginSecretAudit, KeepsOnlyReferencesOfTheActiveCatalog) {
  set_active_catalog({native_alias()});
  struct Row {
    const char* text;
    const char* logged;
  };
  const std::vector<Row> rows = {
      {"secret://gh/token", "secret://gh/token"},
      {"secret://gh/password", "unavailable"},  // the alias exists, the field is not listed
      {"secret://other/token", "unavailable"},
      {"secret:/gh/token", "unavailable"},  // malformed
      {"", "unavailable"},
  };
  for (const auto& row : rows) {
    // Begins an audit record for each reference. The reference is kept only when both the alias
    // and the field appear in the active catalog, and a just-begun record reads as cancelled.
    auto record = rt::block_on(begin_secret_audit("/unused", row.text, "http", "https://api.test"));
    EXPECT_EQ(record.reference, row.logged) << row.text;
    EXPECT_EQ(record.result, kSecretAuditCancelled);
    EXPECT_EQ(record.usage, "http");
    EXPECT_EQ(record.origin, "https://api.test");
  }
  // Clears the shared catalog so later tests start from an empty one.
  set_active_catalog({});
}

TEST(FetchSecretField, ReadsFromTheAliassProvider) {
  op_testing::FakeOp op;
  SecretProviderContext context;
  context.data_dir = "/host";
  context.op = op.options();
  std::string seen_dir;
  // Echoes the locator and field, so each row shows which arguments reached the reader, and
  // records the folder it was given.
  context.read_native = [&seen_dir](std::filesystem::path dir, std::string locator,
                                    std::string field) -> rt::Task<Result<std::string>> {
    seen_dir = dir.string();
    co_return locator + "|" + field;
  };
  struct Row {
    const char* name;
    SecretAlias alias;
    std::string field;
    Result<std::string> expected;
  };
  // A field name must match a listed field exactly, case included, so "Token" is refused.
  const std::vector<Row> rows = {
      {"native", native_alias(), "user", "native://" + std::string(32, 'a') + "|user"},
      {"field not selected", native_alias(), "password", Err(std::string(kSecretFieldNotSelected))},
      {"field differs in case", native_alias(), "Token", Err(std::string(kSecretFieldNotSelected))},
      {"1Password", op_alias(), "password", std::string("s3cr3t-value")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(rt::block_on(fetch_secret_field(context, row.alias, row.field)), row.expected) << row.name;
  }
  EXPECT_EQ(seen_dir, "/host");
  // Provider texts pass through unchanged.
  op.scenario({{"read", {{"exit", 1}}}});
  // A failing op run gives kOpRequestFailed; this is the second recorded run, after the table's
  // 1Password row.
  EXPECT_EQ(rt::block_on(fetch_secret_field(context, op_alias(), "password")), Err(std::string(kOpRequestFailed)));
  context.read_native = native_reader_of({});
  EXPECT_EQ(rt::block_on(fetch_secret_field(context, native_alias(), "token")),
            Err(std::string("native secret is absent from this host/profile")));
  ASSERT_EQ(op.runs().size(), 2u);
  // The op read path is the locator with the field appended after a slash.
  EXPECT_EQ(op.runs()[0].at("argv"), Json({"read", "--no-newline", "op://Private/Mail/password"}));
}

TEST(FetchSecretField, NativeWithoutAReaderIsUnavailable) {
  SecretProviderContext context;
  // When the context has no reader, the globally installed one is used; with none installed,
  // native reads answer kNativeVaultUnavailable.
  install_native_secret_reader(nullptr);
  EXPECT_EQ(rt::block_on(fetch_secret_field(context, native_alias(), "token")),
            Err(std::string(kNativeVaultUnavailable)));
  install_native_secret_reader(native_reader_of({{"native://" + std::string(32, 'a'), {{"token", "t0k"}}}}));
  EXPECT_EQ(rt::block_on(fetch_secret_field(context, native_alias(), "token")), std::string("t0k"));
  // Reset so the installed reader does not carry over into other tests.
  install_native_secret_reader(nullptr);
}

}  // namespace
}  // namespace dorv::edge
