// The native vault's field read on the session's gnome-keyring: median and p99 of
// `read_native_secret_field` beside a bare `secret_password_lookup_sync` of the same entry and
// `secret-tool lookup`; reads per second of 4 concurrent readers beside 4 threads of bare
// lookups; and the time of a whole store transaction. Run inside scripts/test-session.sh.
//
// keychain_bench [READS] [SECONDS]
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dorv/common/runtime.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/secrets/catalog_store.hpp"
#include "dorv/edge/secrets/keychain.hpp"
#include "dorv/edge/secrets/native.hpp"

namespace {

using namespace dorv;
using namespace dorv::edge;
using Clock = std::chrono::steady_clock;

// This schema has the service and account attributes. SECRET_SCHEMA_DONT_MATCH_NAME lets the bare
// lookup find an item whatever schema name it was stored under, and the null entry ends the
// attribute list.
const SecretSchema kSchema = {"org.freedesktop.Secret.Generic",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

struct Stats {
  double median, p99;
};
// Sorts a copy. The median is the upper middle for an even count, and p99 uses index size*99/100:
// 500 values give indices 250 and 495. The vector must not be empty.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

void bare_lookup(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", service.c_str(), "account",
                                             account.c_str(), nullptr);
  // A null value with no error, meaning no such entry, also fails, so a wrong service or account
  // stops the run instead of timing misses.
  if (error || !value) {
    std::fprintf(stderr, "bare lookup failed\n");
    std::exit(1);
  }
  secret_password_free(value);
}

bool vault_read(const std::filesystem::path& dir, const std::string& locator) {
  // block_on waits for the asynchronous read to finish, so each call is timed end to end. Only
  // whether a value came back is checked.
  auto value = rt::block_on(read_native_secret_field(dir, locator, "token"));
  return value.has_value();
}

// Reads per second of 4 threads each calling `read` in a loop for `seconds`.
template <class F>
double throughput(F read, int seconds) {
  // count and stop are shared by reference with all four threads. Only reads that return true are
  // counted, and a read already running when stop is set still finishes and counts.
  std::atomic<long> count{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      while (!stop) {
        if (read()) ++count;
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(count) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::atoi(argv[1]) : 500;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  dorv::testing::TempDir dir("dorv-keychain-bench");
  auto created = catalog_load_blocking(dir.path(), {});
  if (!created) return 1;

  std::vector<double> store_ms;
  std::string revision = created->revision;
  std::string locator;
  // Each of the twenty stores gets the revision the previous one returned. The locator of the last
  // store is the one read below.
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    auto stored = native_store_blocking(dir.path(), revision, "gh", std::nullopt, {{"token", "bench-value-" + std::to_string(i)}});
    store_ms.push_back(ms_since(start));
    if (!stored) {
      std::fprintf(stderr, "store: %s\n", stored.error().c_str());
      return 1;
    }
    revision = stored->revision;
    locator = stored->aliases.front().locator;
  }
  const std::string service = *native_vault_service(dir.path());
  // The bare lookups reach the same entry through its attributes: the vault's service, and an
  // account built from the locator minus its first nine characters. A mismatch makes bare_lookup
  // exit.
  const std::string account = "native_secret." + locator.substr(9);

  std::vector<double> ours, bare, tool;
  // The comma runs both reads in each iteration, so both paths are warmed before timing.
  for (int i = 0; i < 20; ++i) (void)vault_read(dir.path(), locator), bare_lookup(service, account);  // warm up
  // The two kinds of read are interleaved so both meet the same keyring load.
  for (int i = 0; i < reads; ++i) {
    auto start = Clock::now();
    if (!vault_read(dir.path(), locator)) return 1;
    ours.push_back(ms_since(start));
    start = Clock::now();
    bare_lookup(service, account);
    bare.push_back(ms_since(start));
  }
  // Each secret-tool run starts a shell and a process, so runs are capped at 50, and a nonzero
  // exit status ends the program.
  const std::string command = "secret-tool lookup service '" + service + "' account '" + account + "' >/dev/null";
  for (int i = 0; i < std::min(reads, 50); ++i) {
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) return 1;
    tool.push_back(ms_since(start));
  }
  const auto o = stats(ours), b = stats(bare), t = stats(tool), s = stats(store_ms);
  std::printf("keychain read (ms)            median    p99\n");
  std::printf("  read_native_secret_field   %7.3f %7.3f\n", o.median, o.p99);
  std::printf("  secret_password_lookup     %7.3f %7.3f\n", b.median, b.p99);
  std::printf("  secret-tool lookup         %7.3f %7.3f\n", t.median, t.p99);
  std::printf("  ratio to bare median: %.2fx\n", o.median / b.median);

  const double ours_rate = throughput([&] { return vault_read(dir.path(), locator); }, seconds);
  const double bare_rate = throughput([&] { bare_lookup(service, account); return true; }, seconds);
  std::printf("4 concurrent readers (reads/s): ours %.0f, bare %.0f (%.2fx)\n", ours_rate, bare_rate,
              ours_rate / bare_rate);
  std::printf("store transaction (ms): median %.3f, p99 %.3f\n", s.median, s.p99);

  // The exit status reports whether the entry was removed with the latest revision.
  auto removed = native_remove_blocking(dir.path(), revision, "gh");
  return removed ? 0 : 1;
}
