// The catalog store on a real folder: every failure text with the file left as it was and the
// lock free afterwards, the native-entry rules of a save, and the load that creates the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/secrets/catalog_store.hpp"
#include "dorv/edge/secrets/native.hpp"
#include "lock_holder_helpers.hpp"

namespace dorv::edge {
namespace {

namespace msg = catalog_store_messages;
namespace fs = std::filesystem;

// A fixed revision written into every document that Store::put places; a save succeeds only when
// it hands this same text back, and the stale-revision row gets kChanged for "other".
constexpr std::string_view kRev = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kNativeLocator = "native://00112233445566778899aabbccddeeff";

// A native alias as a stored catalog holds it; the native-entry rows of the table edit this entry
// at index 0 of the stored list.
SecretAlias native_alias(std::string name = "gh") {
  SecretAlias alias;
  alias.alias = std::move(name);
  alias.provider.value = SecretProvider::Native;
  alias.locator = std::string(kNativeLocator);
  alias.fields = {"token"};
  return alias;
}

// A 1Password alias at index 1 of the stored list; the invalid-name and turned-native rows edit
// this entry.
SecretAlias op_alias(std::string name = "op1") {
  SecretAlias alias;
  alias.alias = std::move(name);
  alias.provider.value = SecretProvider::OnePassword;
  alias.locator = "op://vault/item";
  alias.fields = {"password"};
  return alias;
}

// Reads the whole file byte for byte; a missing or unreadable path gives an empty string, not an
// error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's contents and creates the file when it is absent; the temporary stream
// flushes and closes at the end of the statement.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A scratch data folder that holds both the catalog file and its lock; each table row builds its
// own, so no row sees another's files.
struct Store {
  dorv::testing::TempDir dir{"dorv-catalog-store"};
  fs::path file() const { return dir.path() / "secret-catalog.json"; }
  void put(std::span<const SecretAlias> aliases) {
    write_file(file(), catalog_document_text(kRev, aliases));
  }
  // Probes the lock by taking it; the returned lock is a temporary, so it is dropped at once and
  // the folder is left unlocked.
  bool lock_is_free() const { return lock_catalog(dir.path()).has_value(); }
};

TEST(SecretCatalogStore, FailureTableLeavesTheFileAndTheLock) {
  const std::vector<SecretAlias> stored = {native_alias(), op_alias()};
  using Setup = std::function<void(Store&)>;
  using Act = std::function<std::string(Store&)>;  // the operation's error, "" on success
  // Builds an action that saves the list against a revision (kRev by default) and returns the
  // error text, or an empty string on success.
  auto save = [](std::vector<SecretAlias> aliases, std::string revision = std::string(kRev)) {
    return Act([aliases = std::move(aliases), revision](Store& s) {
      auto result = catalog_save_blocking(s.dir.path(), revision, aliases);
      return result ? std::string() : result.error();
    });
  };
  // Loads with no initial aliases; every load row starts from the file that Store::put wrote, or
  // from whatever the row's setup left in its place.
  auto load = Act([](Store& s) {
    auto result = catalog_load_blocking(s.dir.path(), {});
    return result ? std::string() : result.error();
  });
  auto nothing = Setup([](Store&) {});
  // Copies the stored list and applies one edit, so each save row differs from the file by exactly
  // that change.
  auto changed = [&](std::function<void(std::vector<SecretAlias>&)> edit) {
    auto next = stored;
    edit(next);
    return next;
  };
  // Pads the stored document with spaces just before its last character until it is exactly size
  // bytes: a 300-byte text with size 320 gets 20 spaces. The size must be at least the text's
  // length, because the difference is unsigned.
  auto exact_size_text = [&](std::size_t size) {
    std::string text = catalog_document_text(kRev, stored);
    text.insert(text.size() - 1, std::string(size - text.size(), ' '));  // white space is fine
    return text;
  };

  struct Row {
    const char* name;
    Setup setup;
    Act act;
    std::string_view error;
  };
  // Each row names a setup on top of the stored file, one action, and the exact error text
  // expected, with an empty text for success. The rows cover the native-entry rules of a save,
  // both sides of the size limit, malformed JSON, and failures of the file, lock and journal
  // lookups.
  std::vector<Row> rows = {
      {"save of the stored list", nothing, save(stored), ""},
      {"stale revision", nothing, save(stored, "other"), msg::kChanged},
      {"invalid aliases", nothing, save(changed([](auto& c) { c[1].alias = "a b"; })),
       "secret aliases must have unique, valid names"},
      {"a native alias dropped", nothing, save(changed([](auto& c) { c.erase(c.begin()); })),
       msg::kNativeRemoval},
      {"a native locator changed", nothing,
       save(changed([](auto& c) { c[0].locator = "native://ffffffffffffffffffffffffffffffff"; })),
       msg::kNativeReplace},
      {"a native alias's fields changed", nothing,
       save(changed([](auto& c) { c[0].fields = {"token", "user"}; })), msg::kNativeReplace},
      {"a native alias turned into 1Password", nothing, save(changed([](auto& c) {
         c[0].provider.value = SecretProvider::OnePassword;
         c[0].locator = "op://v/i";
       })), msg::kNativeReplace},
      {"a native alias added", nothing,
       save(changed([](auto& c) { c.push_back(native_alias("new")); })), msg::kNativeCreate},
      {"a 1Password alias turned native", nothing, save(changed([](auto& c) {
         // Reusing the 1Password entry's name turns an existing entry native, and the save still
         // refuses it as a native creation.
         c[1] = native_alias("op1");
       })), msg::kNativeCreate},
      {"file of exactly the limit", [&](Store& s) { write_file(s.file(), exact_size_text(kMaxCatalogFileBytes)); },
       load, ""},
      {"file one byte over", [&](Store& s) { write_file(s.file(), exact_size_text(kMaxCatalogFileBytes + 1)); },
       load, msg::kSize},
      {"invalid JSON", [](Store& s) { write_file(s.file(), "{\"revision\":"); }, load, msg::kInvalid},
      {"trailing text", [&](Store& s) { write_file(s.file(), catalog_document_text(kRev, {}) + "x"); },
       load, msg::kInvalid},
      {"repeated member", [](Store& s) { write_file(s.file(), R"({"revision":"a","revision":"b","aliases":[]})"); },
       load, msg::kInvalid},
      {"save before any file", [](Store& s) { fs::remove(s.file()); }, save({}), msg::kOpen},
      {"symlinked lock", [](Store& s) {
         // The lock path becomes a symlink to a target that does not exist; the load refuses it
         // with kLock, so the loop below skips the lock-free check for this row.
         fs::create_symlink(s.dir.path() / "elsewhere", s.dir.path() / "secret-catalog.lock");
       }, load, msg::kLock},
      {"lookup failing other than by absence", [](Store& s) {
         fs::remove(s.file());
         // The catalog path points at itself, so inspecting it fails with a loop and not with
         // absence; the loop skips the unchanged-file check because the file cannot be read.
         fs::create_symlink("secret-catalog.json", s.file());  // a loop
       }, load, msg::kInspect},
      {"journal pending", [](Store& s) {
         fs::create_directories(s.dir.path() / "native-secrets");
         // A pending journal whose content the recovery step rejects; the load reports the
         // recovery error in place of a catalog.
         write_file(s.dir.path() / "native-secrets" / "pending.json", "{\"created\":1}");
       }, load, "native vault recovery metadata is invalid"},
  };
  // Each row gets a fresh folder that holds the stored list before the row's own setup runs.
  for (auto& row : rows) {
    Store store;
    store.put(stored);
    row.setup(store);
    std::error_code ec;
    // symlink_status does not follow links, so the looping symlink still counts as an existing
    // file; ec keeps a failed lookup from throwing.
    const bool file_exists = fs::exists(fs::symlink_status(store.file(), ec));
    const std::string before = file_exists ? read_file(store.file()) : std::string();
    EXPECT_EQ(row.act(store), row.error) << row.name;
    // A failed operation must leave the file exactly as it was; successes and rows with no file
    // are not compared.
    if (!row.error.empty() && file_exists && row.error != msg::kInspect) {
      EXPECT_EQ(read_file(store.file()), before) << row.name;
    }
    // Every row except the symlinked lock must leave the lock free afterwards, whether the
    // operation succeeded or failed.
    if (row.error != msg::kLock) {
      EXPECT_TRUE(store.lock_is_free()) << row.name;
    }
  }
}

TEST(SecretCatalogStore, BusyWhileAnotherHandleOrProcessHoldsTheLock) {
  Store store;
  store.put({});
  const auto before = read_file(store.file());
  const auto lock_path = store.dir.path() / "secret-catalog.lock";
  // Three holders in turn: another descriptor in this process, another process, and a CatalogLock
  // from lock_catalog itself. With each one held, save, load and activation reload must all answer
  // kBusy.
  for (int kind = 0; kind < 3; ++kind) {
    std::unique_ptr<lock_testing::Holder> holder;
    std::optional<CatalogLock> own;
    if (kind == 0) holder = std::make_unique<lock_testing::FdHolder>(lock_path);
    if (kind == 1) holder = std::make_unique<lock_testing::ProcessHolder>(lock_path);
    // Dereferences without a check, so the folder must be unlocked when this kind starts; the
    // previous pass's lock-free check ensures that.
    if (kind == 2) own.emplace(*lock_catalog(store.dir.path()));
    EXPECT_EQ(catalog_save_blocking(store.dir.path(), kRev, {}).error(), msg::kBusy) << kind;
    EXPECT_EQ(catalog_load_blocking(store.dir.path(), {}).error(), msg::kBusy) << kind;
    EXPECT_EQ(catalog_activation_reload(store.dir.path()).error(), msg::kBusy) << kind;
    // A busy operation must not touch the file.
    EXPECT_EQ(read_file(store.file()), before);
    if (holder) holder->release();
    own.reset();
    EXPECT_TRUE(store.lock_is_free()) << kind;
  }
  // The lock file stays in place after release, and its permission bits must be exactly owner read
  // and write.
  struct stat info {};
  ASSERT_EQ(::stat(lock_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SecretCatalogStore, LoadCreatesSaveRewritesAndReplies) {
  Store store;
  // The first load creates the file from the initial aliases, unvalidated.
  std::vector<SecretAlias> initial = {op_alias(), op_alias()};
  // No file exists yet, so this load writes one from the initial list even though that list
  // repeats a name; the reply returns the aliases together with the validation error.
  auto first = catalog_load_blocking(store.dir.path(), initial);
  ASSERT_TRUE(first) << first.error();
  // A newly created file gets a freshly made revision in the native identifier format, not kRev.
  EXPECT_TRUE(is_native_identifier(first->revision));
  EXPECT_EQ(first->aliases, initial);
  EXPECT_EQ(first->validation_error, "secret aliases must have unique, valid names");
  EXPECT_FALSE(first->cleanup_pending);
  EXPECT_EQ(read_file(store.file()), catalog_document_text(first->revision, initial));

  // Later loads ignore the initial aliases.
  auto again = catalog_load_blocking(store.dir.path(), std::vector<SecretAlias>{op_alias("x")});
  // The file exists now, so the one-alias list passed above is ignored and the stored pair comes
  // back under the same revision.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->revision, first->revision);
  EXPECT_EQ(again->aliases, initial);

  // Saves give new revisions; native aliases may move and change their usages and label.
  std::vector<SecretAlias> next = {op_alias()};
  // Saving against the current revision succeeds with a new revision, and saving identical content
  // again still changes it.
  auto saved = catalog_save_blocking(store.dir.path(), first->revision, next);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_NE(saved->revision, first->revision);
  EXPECT_EQ(saved->validation_error, std::nullopt);
  auto saved_again = catalog_save_blocking(store.dir.path(), saved->revision, next);
  ASSERT_TRUE(saved_again);
  EXPECT_NE(saved_again->revision, saved->revision);

  // A stored native alias (as the vault writes it) may be reordered and relabelled.
  store.put(std::vector<SecretAlias>{native_alias(), op_alias()});
  // Store::put rewrote the file under kRev, which is why the save below passes kRev. Swapping the
  // order and labelling the native entry keep its locator and fields, so the native rules allow
  // the save.
  auto relabelled = std::vector<SecretAlias>{op_alias(), native_alias()};
  relabelled[1].label = "GitHub";
  auto moved = catalog_save_blocking(store.dir.path(), kRev, relabelled);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->aliases, relabelled);

  // A journal record makes every reply carry cleanup_pending; null clears it.
  const auto journal = store.dir.path() / "native-secrets" / "pending.json";
  fs::create_directories(journal.parent_path());
  // A non-null journal record makes both the activation reload and a plain recovery load report
  // cleanup_pending.
  ASSERT_TRUE(write_native_pending(journal, Pending{std::nullopt, std::string(32, 'a')}));
  EXPECT_TRUE(catalog_activation_reload(store.dir.path())->cleanup_pending);
  EXPECT_TRUE(load_catalog_with_recovery(store.dir.path(), false)->cleanup_pending);
  // With the record nulled, the flag follows the second argument: false gives false and true gives
  // true.
  ASSERT_TRUE(write_native_pending(journal, std::nullopt));
  EXPECT_FALSE(load_catalog_with_recovery(store.dir.path(), false)->cleanup_pending);
  EXPECT_TRUE(load_catalog_with_recovery(store.dir.path(), true)->cleanup_pending);

  // The reply's JSON: four members in order, aliases as in the file.
  auto loaded = load_catalog_with_recovery(store.dir.path(), false);
  ASSERT_TRUE(loaded);
  // The expected reply is the document text with its closing brace removed, the two status members
  // appended, and the brace restored.
  std::string expected = catalog_document_text(loaded->revision, loaded->aliases);
  expected.pop_back();
  expected += ",\"validation_error\":null,\"cleanup_pending\":false}";
  EXPECT_EQ(to_compact(loaded->to_json()), expected);
}

}  // namespace
}  // namespace dorv::edge
