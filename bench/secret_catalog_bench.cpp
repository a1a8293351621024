// Reading, validating and writing a large secret catalog (256 aliases of 64 fields and 64
// usages, about 5 MB) beside nlohmann::ordered_json parsing and dumping the same text, in the
// same run. Prints the median of 20 rounds of each and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "dorv/edge/secrets/catalog_document.hpp"
#include "dorv/edge/secrets/validation.hpp"

namespace {

using namespace dorv::edge;

// Builds 256 aliases, each with 64 fields and 64 HTTP usages, so every alias carries 128 list
// entries.
std::vector<SecretAlias> big_catalog() {
  std::vector<SecretAlias> aliases;
  for (int a = 0; a < 256; ++a) {
    SecretAlias alias;
    alias.alias = "alias-" + std::to_string(a);
    alias.provider.value = SecretProvider::Native;
    char hex[33];
    // "%032x" zero-pads the index to 32 lowercase hex digits (a = 10 gives 31 zeros then "a");
    // hex[33] leaves room for the terminator.
    std::snprintf(hex, sizeof hex, "%032x", a);
    alias.locator = std::string("native://") + hex;
    for (int f = 0; f < 64; ++f) alias.fields.push_back("field/number-" + std::to_string(f));
    for (int u = 0; u < 64; ++u) {
      HttpGrant grant;
      grant.origin = "https://api" + std::to_string(u) + ".example.com";
      grant.methods = {"GET", "POST", "PUT"};
      grant.paths = {"/v1/items", "/v1/items/search", "/v2/" + std::to_string(u) + "/"};
      // With u below 64, u % 64 is u, so usage u authenticates with field u, which the loop above
      // has already pushed.
      grant.auth = HttpAuth{HttpAuthHeader{alias.fields[u % 64], "X-Api-Key"}};
      grant.allowed_headers = {"X-Request-Id", "Accept"};
      alias.usages.push_back(SecretUsage{grant});
    }
    // The label holds a quote and a newline, which the written text has to escape.
    alias.label = "Label \"" + std::to_string(a) + "\"\n";
    alias.url = "https://example.com/" + std::to_string(a);
    aliases.push_back(std::move(alias));
  }
  return aliases;
}

template <class F>
double median_ms(F&& work) {
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // Twenty sorted times have an even count, so the median is the mean of the 10th and 11th
  // (indices 9 and 10).
  return (times[9] + times[10]) / 2;
}

}  // namespace

int main() {
  const std::string text = catalog_document_text("0123456789abcdef0123456789abcdef", big_catalog());
  // Output sizes are summed into sink and printed mod 10 at the end, so each round's result is
  // used.
  std::size_t sink = 0;
  const double ours = median_ms([&] {
    auto document = parse_catalog_document(text);
    // A failed parse or validation aborts, so no timing covers a failing round.
    if (!document || !validate_secret_catalog(document->aliases)) std::abort();
    sink += catalog_document_text(document->revision, document->aliases).size();
  });
  // The baseline parses and dumps the same text with the plain JSON type.
  const double baseline = median_ms([&] { sink += dorv::Json::parse(text).dump().size(); });
  std::printf("catalog of %zu bytes\n", text.size());
  std::printf("read + validate + write: median %.2f ms\n", ours);
  std::printf("ordered_json parse + dump: median %.2f ms\n", baseline);
  std::printf("ratio: %.2f (goal <= 2.00)   [%zu]\n", ours / baseline, sink % 10);
  return 0;
}
