// Runs one native vault transaction on the real keychain and SIGKILLs itself at a chosen point
// of it, for the crash-consistency tests. A program of its own, so the process that dies is a
// plain single-threaded one, not a fork of the threaded test binary.
//
// native_vault_crash DIR REVISION store|remove ALIAS POINT [FIELD=VALUE ...]
// POINT: before-store (the journal is written), after-store (the keychain entry too),
// before-delete (the catalog too, for a store or a remove), after-delete (one cleanup delete
// done), never (the transaction completes). Exit 0 when it completed, 1 on its error.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "dorv/edge/secrets/native.hpp"

namespace {

using namespace dorv;
using namespace dorv::edge;

std::string g_point;

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

class CrashingKeychain : public NativeKeychain {
 public:
  explicit CrashingKeychain(std::string service) : real_(std::move(service)) {}
  Status store(std::string_view identifier, std::string_view text) override {
    if (g_point == "before-store") die();
    auto stored = real_.store(identifier, text);
    if (g_point == "after-store") die();
    return stored;
  }
  Status delete_entry(std::string_view identifier) override {
    if (g_point == "before-delete") die();
    auto deleted = real_.delete_entry(identifier);
    if (g_point == "after-delete") die();
    return deleted;
  }

 private:
  OsNativeKeychain real_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: native_vault_crash DIR REVISION store|remove ALIAS POINT [FIELD=VALUE ...]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string revision = argv[2], op = argv[3], alias = argv[4];
  g_point = argv[5];
  NativeValues values;
  for (int i = 6; i < argc; ++i) {
    std::string pair = argv[i];
    const auto eq = pair.find('=');
    values[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  NativeKeychainFactory factory = [](std::string service) -> std::unique_ptr<NativeKeychain> {
    return std::make_unique<CrashingKeychain>(std::move(service));
  };
  auto result = op == "store" ? native_store_blocking(dir, revision, alias, std::nullopt, values, factory)
                              : native_remove_blocking(dir, revision, alias, factory);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
