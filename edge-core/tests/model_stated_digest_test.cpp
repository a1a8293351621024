// Downloads whose digest this build does not pin, against the stand-in of the model hub and of
// the release host (tests/peers/model_host.py, HTTPS on loopback with the test's own CA): the
// digest and size the host states are read first, the bytes are checked against them, the
// marker records where the digest came from, and every way a host can state nothing usable
// refuses the download before any byte is fetched.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "dorv/common/sha256.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/models/download.hpp"
#include "dorv/edge/models/stated_digest.hpp"
#include "dorv/edge/models/store.hpp"
#include "dorv/edge/models/testing/model_host.hpp"
#include "model_test_helpers.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::string_view kHubPath = "/someone/some-repo/resolve/main/";
constexpr std::string_view kApiPath = "/repos/k2-fsa/sherpa-onnx/releases/tags/asr-models";
constexpr std::string_view kAssetPath = "/k2-fsa/sherpa-onnx/releases/download/asr-models/";

constexpr std::string_view kCachePath = "/api/resolve-cache/models/";

fs::path with(const fs::path& path, std::string_view suffix) { return fs::path(path.string() + std::string(suffix)); }

// SHA-1 of "blob {size}\0" and the bytes: how git names a file's content.
std::string git_blob_id(std::string_view bytes) {
  Sha1 hash;
  hash.update("blob " + std::to_string(bytes.size()));
  hash.update(std::string_view("\0", 1));
  hash.update(bytes);
  return hash.hex_digest();
}

std::string progress(std::uint64_t downloaded, std::uint64_t total, bool done) {
  return Json{{"downloaded", downloaded}, {"total", total}, {"done", done}}.dump();
}

class StatedDigestDownload : public ::testing::Test {
 protected:
  // Puts `bytes` on the host under `name` (the hub and the release serve it from one folder).
  void serve(const std::string& name, std::string_view bytes) { write_bytes(files.path() / name, bytes); }
  // The faults the host plays (see model_host.py); replaces earlier ones.
  void faults(const Json& meta) { write_bytes(files.path() / "_meta.json", meta.dump()); }

  std::string hub_url(const std::string& name) { return host.url(std::string(kHubPath) + name); }
  std::string head_key(const std::string& name) { return "HEAD " + std::string(kHubPath) + name; }
  std::string asset_url(const std::string& name) { return host.url(std::string(kAssetPath) + name); }
  std::string api_url() { return host.url(std::string(kApiPath)); }

  // A language model on the hub with no pinned digest.
  void add_hub_llm(const std::string& id, std::uint64_t size) {
    LlmModel model{id, id, id + ".gguf", hub_url(id + ".bin"), "", size};
    model.stated = StatedDigestSource{StatedDigestSource::Kind::HubHead, model.url, {}};
    catalog.llm_models.push_back(model);
  }
  // A release asset with no pinned digest.
  ModelFile release_file(const std::string& name, std::uint64_t size) {
    ModelFile file{name, asset_url(name), "", size};
    file.stated = StatedDigestSource{StatedDigestSource::Kind::ReleaseApi, api_url(), name};
    return file;
  }
  // A file on the hub with no pinned digest.
  ModelFile hub_file(const std::string& name, std::uint64_t size) {
    ModelFile file{name, hub_url(name), "", size};
    file.stated = StatedDigestSource{StatedDigestSource::Kind::HubHead, file.url, {}};
    return file;
  }
  fs::path llm_path(const std::string& id) { return data.path() / "models" / (id + ".gguf"); }
  // GET requests since `before` (host.counts()) of paths that start with `prefix`.
  int gets_since(const Json& before, std::string_view prefix) {
    int gets = 0;
    const Json now = host.counts();
    for (const auto& [key, count] : now.items()) {
      if (key.starts_with("HEAD ") || !key.starts_with(prefix)) continue;
      gets += count.get<int>() - (before.contains(key) ? before[key].get<int>() : 0);
    }
    return gets;
  }

  DownloadSettings settings() {
    DownloadSettings s;
    s.catalog = &catalog;
    s.ca_file = host.ca();
    return s;
  }
  Result<fs::path> download_llm(const std::string& id) { return download_model(data.path(), id, sink, settings()); }
  Status download_list(const DownloadList& list) { return download_file_verified(list, sink, settings()); }

  dorv::testing::TempDir files{"dorv-stated-files"};
  dorv::testing::TempDir data{"dorv-stated-data"};
  ModelHost host{::dorv::build_tree::source_dir(), files.path()};
  ModelCatalog catalog;
  std::vector<std::string> messages;
  ProgressSink sink = [this](const std::string& message) { messages.push_back(message); };
};

TEST_F(StatedDigestDownload, HubDigestVerifiesTheBytesAndTheMarkerRecordsIt) {
  const std::string bytes = pseudo_random_bytes(9 * MiB + 17, 1);
  serve("m.bin", bytes);
  add_hub_llm("m", bytes.size());
  auto path = download_llm("m");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_bytes(*path), bytes);
  EXPECT_EQ(read_bytes(with(*path, ".verified")), sha256_hex(bytes) + "\nstated-by " + hub_url("m.bin"));
  EXPECT_EQ(messages, (std::vector<std::string>{progress(8 * MiB, bytes.size(), false),
                                                progress(bytes.size(), bytes.size(), true)}));
  EXPECT_EQ(host.count(head_key("m.bin")), 1);
  EXPECT_EQ(host.count(std::string(kHubPath) + "m.bin"), 1);

  // A later start: present through the marker alone. The content is changed behind the
  // store's back (same size) to show that nothing is hashed, and a second call asks nothing.
  auto tampered = bytes;
  tampered[0] = static_cast<char>(tampered[0] ^ 1);
  write_bytes(*path, tampered);
  EXPECT_TRUE(verify_model_file(*path, bytes.size(), ""));
  EXPECT_EQ(resolve_llm_model_path(data.path(), "m", catalog), *path);
  auto status = model_status(data.path(), "m", catalog);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["present"], true);
  messages.clear();
  ASSERT_TRUE(download_llm("m"));
  EXPECT_EQ(messages, std::vector<std::string>{progress(bytes.size(), bytes.size(), true)});
  EXPECT_EQ(host.count(head_key("m.bin")), 1);
  EXPECT_EQ(host.count(std::string(kHubPath) + "m.bin"), 1);
  // A wrong size is absent whatever the marker says.
  EXPECT_FALSE(verify_model_file(*path, bytes.size() + 1, ""));
}

TEST_F(StatedDigestDownload, ALaterPinWinsAndReplacesTheRecordedDigest) {
  const std::string bytes = "the model's bytes";
  serve("m.bin", bytes);
  add_hub_llm("m", bytes.size());
  auto path = download_llm("m");
  ASSERT_TRUE(path) << path.error();
  const std::string recorded = read_bytes(with(*path, ".verified"));
  // A pin that the content does not match: absent, the marker stays as it was.
  EXPECT_FALSE(verify_model_file(*path, bytes.size(), sha256_hex("other")));
  EXPECT_EQ(read_bytes(with(*path, ".verified")), recorded);
  // The pin of the content: hashed once, and the marker becomes the pinned digest.
  EXPECT_TRUE(verify_model_file(*path, bytes.size(), sha256_hex(bytes)));
  EXPECT_EQ(read_bytes(with(*path, ".verified")), sha256_hex(bytes));
}

TEST_F(StatedDigestDownload, APinnedDigestWinsAndTheHostIsNotAsked) {
  const std::string bytes = "pinned bytes";
  serve("m.bin", bytes);
  add_hub_llm("m", bytes.size());
  catalog.llm_models[0].sha256 = sha256_hex(bytes);
  faults({{"hub", {{"m.bin", {{"etag", "\"" + sha256_hex("something else") + "\""}, {"size", "1"}}}}}});
  auto path = download_llm("m");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_bytes(with(*path, ".verified")), sha256_hex(bytes));  // bare: pinned
  EXPECT_EQ(host.count(head_key("m.bin")), 0);

  // A pin the served bytes do not match fails on the pin, never on the host's word.
  serve("n.bin", bytes);
  add_hub_llm("n", bytes.size());
  catalog.llm_models[1].sha256 = sha256_hex("pinned elsewhere");
  faults({});
  EXPECT_EQ(download_llm("n").error(), "checksum mismatch for " + llm_path("n").string() + ": expected " +
                                           sha256_hex("pinned elsewhere") + ", got " + sha256_hex(bytes));
  EXPECT_EQ(host.count(head_key("n.bin")), 0);
}

// What the hub states in the headers of its answer to HEAD, and what becomes of the download.
TEST_F(StatedDigestDownload, HubStatementsTable) {
  const std::string bytes = pseudo_random_bytes(4000, 2);
  const std::string digest = sha256_hex(bytes);
  const std::string other = sha256_hex("other bytes");
  const std::string size = std::to_string(bytes.size());
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    Json fault;            // the hub's answer for the file (model_host.py)
    std::string error;     // "" for success; "{path}" stands for the destination
    int gets;              // GET requests of the file
  };
  const std::string m = "m.gguf: ";
  const std::vector<Case> cases = {
      {"plain", Json::object(), "", 1},
      {"weak tag, upper case", {{"etag", "W/\"" + upper + "\""}}, "", 1},
      {"bare tag on a 200", {{"status", 200}, {"location", nullptr}, {"etag", digest}}, "", 1},
      {"stated digest is not the bytes'", {{"etag", "\"" + other + "\""}},
       "checksum mismatch for {path}: expected " + other + ", got " + digest, 1},
      {"no digest", {{"status", 200}, {"location", nullptr}, {"etag", nullptr}}, m + std::string(kNoStatedDigest), 0},
      {"storage redirect without a digest", {{"etag", nullptr}},
       m + "the host redirects its metadata request to another host (HTTP 302)", 0},
      {"other size", {{"size", "4001"}}, m + "the host states 4001 bytes, the catalog 4000", 0},
      {"a git object id", {{"etag", "\"" + digest.substr(0, 40) + "\""}},
       m + "the host states a malformed SHA-256 digest", 0},
      {"garbage digest", {{"etag", "\"" + std::string(64, 'z') + "\""}}, m + "the host states a malformed SHA-256 digest",
       0},
      {"two different digests", {{"headers", Json::array({Json::array({"X-Linked-Etag", "\"" + other + "\""})})}},
       m + "the host states a malformed SHA-256 digest", 0},
      {"no size", {{"size", nullptr}}, m + "the host states no size", 0},
      {"negative size", {{"size", "-4000"}}, m + "the host states a malformed size", 0},
      {"size in another notation", {{"size", "4e3"}}, m + "the host states a malformed size", 0},
      {"size beyond 64 bits", {{"size", "18446744073709551616"}}, m + "the host states a malformed size", 0},
      {"huge size", {{"size", "18446744073709551615"}},
       m + "the host states 18446744073709551615 bytes, the catalog 4000", 0},
      {"error status", {{"status", 404}, {"etag", nullptr}}, m + "the host answers its metadata request with HTTP 404",
       0},
  };
  serve("m.bin", bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    catalog = {};
    add_hub_llm("m", bytes.size());
    fs::remove(llm_path("m"));
    fs::remove(with(llm_path("m"), ".verified"));
    faults({{"hub", {{"m.bin", c.fault}}}});
    const int gets_before = host.count(std::string(kHubPath) + "m.bin");
    auto answer = download_llm("m");
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(read_bytes(with(llm_path("m"), ".verified")), digest + "\nstated-by " + hub_url("m.bin"));
    } else {
      ASSERT_FALSE(answer);
      std::string expected = c.error;
      if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, llm_path("m").string());
      EXPECT_EQ(answer.error(), expected);
      EXPECT_FALSE(fs::exists(llm_path("m")));  // nothing unverified is ever published
      EXPECT_TRUE(part_files(data.path() / "models").empty());
      EXPECT_FALSE(fs::exists(with(llm_path("m"), ".verified")));
    }
    EXPECT_EQ(host.count(std::string(kHubPath) + "m.bin") - gets_before, c.gets);
  }
}

// A hub that sends headers without end: the client gives up, nothing is fetched.
TEST_F(StatedDigestDownload, HugeHeadersAreRefused) {
  serve("m.bin", "abc");
  add_hub_llm("m", 3);
  faults({{"hub", {{"m.bin", {{"padding", 4 * MiB}}}}}});
  auto answer = download_llm("m");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("m.gguf: the host's metadata request failed: ")) << answer.error();
  EXPECT_EQ(host.count(std::string(kHubPath) + "m.bin"), 0);
  EXPECT_FALSE(fs::exists(llm_path("m")));
}

// A hub that never answers: the read limit ends the wait, nothing is fetched.
TEST_F(StatedDigestDownload, ASilentHostEndsTheWait) {
  serve("m.bin", "abc");
  add_hub_llm("m", 3);
  faults({{"hub", {{"m.bin", {{"stall", true}}}}}});
  auto s = settings();
  s.read_timeout = std::chrono::seconds(1);
  auto answer = download_model(data.path(), "m", sink, s);
  EXPECT_EQ(answer.error(), "m.gguf: the host's metadata request failed: no data received for 1 s");
  EXPECT_EQ(host.count(std::string(kHubPath) + "m.bin"), 0);
}

TEST_F(StatedDigestDownload, ReleaseDigestFromTheAssetListAskedOncePerRelease) {
  const std::string a = pseudo_random_bytes(3000, 3), b = "second asset";
  serve("a.onnx", a);
  serve("b.onnx", b);
  DownloadList list{{release_file("a.onnx", a.size()), data.path() / "a.onnx"},
                    {release_file("b.onnx", b.size()), data.path() / "b.onnx"}};
  ASSERT_TRUE(download_list(list));
  EXPECT_EQ(read_bytes(data.path() / "a.onnx.verified"),
            sha256_hex(a) + "\nstated-by " + api_url() + " (a.onnx)");
  EXPECT_EQ(read_bytes(data.path() / "b.onnx"), b);
  EXPECT_EQ(host.count(std::string(kApiPath)), 1);
  EXPECT_EQ(host.count(std::string(kAssetPath) + "a.onnx"), 1);
  EXPECT_TRUE(verify_model_file(data.path() / "b.onnx", b.size(), ""));

  // Present: no request at all the next time.
  ASSERT_TRUE(download_list(list));
  EXPECT_EQ(host.count(std::string(kApiPath)), 1);
}

// What the release host's API states, and what becomes of the download. Every refusal comes
// before any byte of either file: the second file's statement is read before the first is
// fetched.
TEST_F(StatedDigestDownload, ReleaseStatementsTable) {
  const std::string bytes = pseudo_random_bytes(5000, 4);
  const std::string digest = sha256_hex(bytes);
  const std::string other = sha256_hex("other");
  const std::string f = "v.onnx: ";
  const std::string w = "w.onnx: ";  // a fault of the whole list: the first file asked names it
  std::string deep(200, '[');
  deep += std::string(200, ']');
  struct Case {
    std::string name;
    Json api;  // the "api" faults of model_host.py, for the asset "v.onnx"
    std::string error;
  };
  auto asset = [](Json members) { return Json{{"assets", {{"v.onnx", std::move(members)}}}}; };
  const std::vector<Case> cases = {
      {"listed", Json::object(), ""},
      {"digest in upper case", asset({{"digest", "sha256:" + [&] {
                                          std::string u = digest;
                                          for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                                          return u;
                                        }()}}),
       ""},
      {"stated digest is not the bytes'", asset({{"digest", "sha256:" + other}}),
       "checksum mismatch for {path}: expected " + other + ", got " + digest},
      {"no digest member", asset({{"digest", nullptr}}), f + std::string(kNoStatedDigest)},
      {"null digest",
       {{"body", Json{{"assets", {{{"name", "w.onnx"}, {"size", 1}, {"digest", "sha256:" + sha256_hex("w")}},
                                  {{"name", "v.onnx"}, {"size", 5000}, {"digest", nullptr}}}}}.dump()}},
       f + std::string(kNoStatedDigest)},
      {"digest without its algorithm", asset({{"digest", digest}}), f + std::string(kNoStatedDigest)},
      {"another algorithm", asset({{"digest", "sha512:" + digest}}), f + std::string(kNoStatedDigest)},
      {"short digest", asset({{"digest", "sha256:" + digest.substr(1)}}), f + "the host states a malformed SHA-256 digest"},
      {"digest as a number", asset({{"digest", 5}}), f + "the host states a malformed SHA-256 digest"},
      {"not listed", asset({{"name", "someone-else.onnx"}}), f + std::string(kNoStatedDigest)},
      {"listed twice", {{"extra_assets", {{{"name", "v.onnx"}, {"size", 5000}, {"digest", "sha256:" + digest}}}}},
       f + "the host's metadata is unreadable: the asset is listed twice"},
      {"other size", asset({{"size", 4999}}), f + "the host states 4999 bytes, the catalog 5000"},
      {"size as text", asset({{"size", "5000"}}), f + "the host states a malformed size"},
      {"negative size", asset({{"size", -5000}}), f + "the host states a malformed size"},
      {"fractional size", asset({{"size", 5000.5}}), f + "the host states a malformed size"},
      {"no size", asset({{"size", nullptr}}), f + "the host states no size"},
      {"not JSON", {{"body", "<html>rate limited</html>"}}, w + "the host's metadata is unreadable: not JSON"},
      {"nested without end", {{"body", deep}}, w + "the host's metadata is unreadable: not JSON"},
      {"no asset list", {{"body", R"({"assets": {"v.onnx": {}}})"}}, w + "the host's metadata is unreadable: no asset list"},
      {"an array", {{"body", "[]"}}, w + "the host's metadata is unreadable: no asset list"},
      {"huge list", {{"padding", kMaxAssetListBytes}},
       w + "the host's metadata is unreadable: the response body is over " + std::to_string(kMaxAssetListBytes) +
           " bytes"},
      {"redirected", {{"status", 302}, {"location", "/repos/elsewhere"}},
       w + "the host redirects its metadata request (HTTP 302)"},
      {"error status", {{"status", 403}}, w + "the host answers its metadata request with HTTP 403"},
  };
  serve("v.onnx", bytes);
  serve("w.onnx", "w");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "v.onnx" is the list's second file: a refusal of its statement comes before "w.onnx".
    DownloadList list{{release_file("w.onnx", 1), data.path() / "w.onnx"},
                      {release_file("v.onnx", bytes.size()), data.path() / "v.onnx"}};
    for (auto name : {"v.onnx", "w.onnx"}) {
      fs::remove(data.path() / name);
      fs::remove(data.path() / (std::string(name) + ".verified"));
    }
    faults({{"api", c.api}});
    const int gets_w = host.count(std::string(kAssetPath) + "w.onnx");
    const int gets_v = host.count(std::string(kAssetPath) + "v.onnx");
    auto answer = download_list(list);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(read_bytes(data.path() / "v.onnx"), bytes);
      continue;
    }
    ASSERT_FALSE(answer);
    std::string expected = c.error;
    if (auto at = expected.find("{path}"); at != std::string::npos) {
      expected.replace(at, 6, (data.path() / "v.onnx").string());
      EXPECT_EQ(host.count(std::string(kAssetPath) + "v.onnx") - gets_v, 1);
    } else {
      EXPECT_EQ(host.count(std::string(kAssetPath) + "v.onnx") - gets_v, 0);
      EXPECT_EQ(host.count(std::string(kAssetPath) + "w.onnx") - gets_w, 0);
    }
    EXPECT_EQ(answer.error(), expected);
    EXPECT_FALSE(fs::exists(data.path() / "v.onnx"));
    EXPECT_TRUE(part_files(data.path()).empty());
    EXPECT_FALSE(fs::exists(data.path() / "v.onnx.verified"));
  }
  EXPECT_EQ(host.count("/repos/elsewhere"), 0);  // the redirect was not followed
}

// A small file the hub keeps in plain git (a model's tokens.txt) has no large-file headers:
// the hub redirects (307) to its own commit-pinned address, whose 200 answer names the file by
// its git blob id in the ETag (for some repositories that 200 comes at once). That id is
// checked over the bytes as they are written, which come from the address that stated it; the
// marker records the SHA-256 of the same bytes and the id.
TEST_F(StatedDigestDownload, APlainGitFileIsCheckedByItsBlobId) {
  const std::string encoder = pseudo_random_bytes(MiB + 7, 20), tokens = "<blk> 0\n<unk> 1\n\u2581the 2\n";
  serve("encoder.onnx", encoder);
  serve("tokens.txt", tokens);
  const std::string blob = git_blob_id(tokens);
  const std::string other_blob(40, 'e');
  SttModel stt;
  stt.id = "small";
  stt.folder = "small-int8";
  stt.files = {hub_file("encoder.onnx", encoder.size()), hub_file("tokens.txt", tokens.size())};
  catalog.stt_models.push_back(stt);
  serve("silero_vad.onnx", "vad");
  catalog.vad = hub_file("silero_vad.onnx", 3);
  const fs::path folder = data.path() / "models/small-int8";

  struct Case {
    std::string name;
    Json fault;         // the hub's answers for tokens.txt (model_host.py)
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"its blob id, through the commit's address", {{"git", true}}, ""},
      {"its blob id, answered at once", {{"git", true}, {"direct", true}}, ""},
      {"weak tag", {{"git", "W/\"" + blob + "\""}}, ""},
      {"another blob id", {{"git", "\"" + other_blob + "\""}},
       "checksum mismatch for " + (folder / "tokens.txt").string() + ": expected " + other_blob + ", got " + blob},
      {"not an id", {{"git", "\"v1-abc\""}}, "tokens.txt: " + std::string(kNoStatedDigest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data.path() / "models");
    faults({{"hub", {{"tokens.txt", c.fault}}}});
    const Json gets_before = host.counts();
    auto answer = download_transcription_model(data.path(), "small", sink, settings());
    if (!c.error.empty()) {
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_FALSE(fs::exists(folder / "tokens.txt"));
      EXPECT_TRUE(part_files(folder).empty());
      EXPECT_FALSE(installed_transcription_model_dir(data.path(), "small", catalog));
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(read_bytes(folder / "tokens.txt"), tokens);
    EXPECT_EQ(read_bytes(folder / "tokens.txt.verified"),
              sha256_hex(tokens) + "\nstated-by " + hub_url("tokens.txt") + " (git blob " + blob + ")");
    EXPECT_EQ(read_bytes(folder / "encoder.onnx.verified"), sha256_hex(encoder) + "\nstated-by " + hub_url("encoder.onnx"));
    EXPECT_TRUE(installed_transcription_model_dir(data.path(), "small", catalog));
    // The bytes came from the address that stated the id: the commit's, unless the hub
    // answered at once.
    const bool direct = c.fault.contains("direct");
    EXPECT_EQ(gets_since(gets_before, std::string(kHubPath) + "tokens.txt"), direct ? 1 : 0);
    EXPECT_EQ(gets_since(gets_before, kCachePath), direct ? 0 : 1);
  }
}

// How the hub may redirect the metadata request of a file: within its own host over HTTPS,
// relative or not, at most three times, the bytes then fetched from where the chain ended. A
// redirect elsewhere, in a loop, a fourth, one without a Location or whose etag= is not the
// ETag at its end refuses the file with a text naming it and why, and nothing is fetched.
TEST_F(StatedDigestDownload, HubRedirectsTable) {
  const std::string tokens = "a 0\nb 1\n", big = pseudo_random_bytes(3000, 22);
  serve("tokens.txt", tokens);
  serve("m.bin", big);
  const std::string port = std::to_string(host.port());
  const std::string t = "tokens.txt: ";
  const std::string moved = "/someone/renamed-repo/resolve/main/m.bin";
  struct Case {
    std::string name;
    std::string file;  // "tokens.txt" (plain git) or "m.bin" (a large file)
    Json hub;          // the hub's faults, by name or path (model_host.py)
    std::string error;  // "" for success
  };
  auto git = [](Json more) {
    more["git"] = true;
    return Json{{"tokens.txt", std::move(more)}};
  };
  const std::vector<Case> cases = {
      {"three hops on its own host", "tokens.txt", git({{"hops", 2}}), ""},
      {"an absolute address on its own host", "tokens.txt", git({{"absolute", true}}), ""},
      {"a moved repository, then its storage", "m.bin",
       {{std::string(kHubPath) + "m.bin", {{"status", 307}, {"location", moved}, {"etag", nullptr}, {"size", nullptr}}}},
       ""},
      {"a fourth hop", "tokens.txt", git({{"hops", 3}}), t + "the host redirects its metadata request more than 3 times"},
      {"another host", "tokens.txt", git({{"location", "https://localhost:" + port + "/files/tokens.txt"}}),
       t + "the host redirects its metadata request to another host (HTTP 307)"},
      {"plain HTTP", "tokens.txt", git({{"location", "http://127.0.0.1:" + port + "/files/tokens.txt"}}),
       t + "the host redirects its metadata request away from HTTPS (HTTP 307)"},
      {"back to itself", "tokens.txt", git({{"location", std::string(kHubPath) + "tokens.txt"}}),
       t + "the host redirects its metadata request in a loop (HTTP 307)"},
      {"back to the start through another hop", "tokens.txt",
       git({{"location", "/redirect/1" + std::string(kHubPath) + "tokens.txt"}}),
       t + "the host redirects its metadata request in a loop (HTTP 302)"},
      {"307 without a Location", "tokens.txt", git({{"location", nullptr}}),
       t + "the host redirects its metadata request without a Location (HTTP 307)"},
      {"an unreadable address", "tokens.txt", git({{"location", "https://[::1/x"}}),
       t + "the host redirects its metadata request to an unreadable address (HTTP 307)"},
      {"an etag that is not the ETag", "tokens.txt", git({{"address_etag", "\"" + std::string(40, 'e') + "\""}}),
       t + "the host's ETag disagrees with the etag in its redirect address"},
      {"an etag that is no id", "tokens.txt", git({{"address_etag", "v1"}}),
       t + "the host's ETag disagrees with the etag in its redirect address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& bytes = c.file == "tokens.txt" ? tokens : big;
    const fs::path destination = data.path() / c.file;
    fs::remove(destination);
    fs::remove(with(destination, ".verified"));
    faults({{"hub", c.hub}});
    const Json before = host.counts();
    auto answer = download_list({{hub_file(c.file, bytes.size()), destination}});
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(read_bytes(destination), bytes);
      EXPECT_EQ(gets_since(before, "/files/" + c.file) + gets_since(before, kCachePath), 1);
      if (c.file == "m.bin") {
        EXPECT_EQ(gets_since(before, moved), 1);  // the address whose answer stated the digest
        EXPECT_EQ(gets_since(before, std::string(kHubPath) + "m.bin"), 0);
      }
      continue;
    }
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_TRUE(part_files(data.path()).empty());
    EXPECT_FALSE(fs::exists(with(destination, ".verified")));
    EXPECT_EQ(gets_since(before, ""), 0);  // no byte of the file was asked for
  }
}

// The shipped table, with the stand-in in place of the hub and the release host and no digest
// pinned: the four hub speech models download end to end as the hub answers today (their
// large files redirected to storage on another host, each tokens.txt through the commit's
// address), with the voice-activity model from the release host. The large files are made
// small; their addresses, the accounts and the revisions are the shipped ones.
TEST_F(StatedDigestDownload, TheHubsSpeechModelsDownloadThroughTheShippedTable) {
  std::string table;
  for (std::string_view text = builtin_model_deployment_text(); !text.empty();) {
    auto end = text.find('\n');
    std::string line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with("sha256\t")) continue;
    if (line.starts_with("host\t")) line = line.substr(0, line.rfind('\t') + 1) + host.authority();
    table += line + "\n";
  }
  auto deployment = parse_model_deployment(table);
  ASSERT_TRUE(deployment) << deployment.error();
  catalog = build_model_catalog(*deployment);
  serve("silero_vad.onnx", pseudo_random_bytes(catalog.vad.size, 23));
  faults({{"hub", {{"tokens.txt", {{"git", true}}}}}});

  std::uint32_t seed = 30;
  for (std::string id : {"parakeet-tdt-0.6b-v3", "canary-180m-flash", "parakeet-tdt-0.6b-v3-fp32",
                         "nemotron-3.5-streaming-0.6b-fp32"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(transcription_download_readiness(id, catalog).ready);
    auto model = std::find_if(catalog.stt_models.begin(), catalog.stt_models.end(),
                              [&](const SttModel& m) { return m.id == id; });
    ASSERT_NE(model, catalog.stt_models.end());
    std::map<std::string, std::string> served;
    for (auto& file : model->files) {
      if (file.name != "tokens.txt") file.size = 2000 + seed;  // tokens.txt keeps its real size
      served[file.name] = pseudo_random_bytes(file.size, ++seed);
      serve(file.name, served[file.name]);
    }
    const Json before = host.counts();
    auto folder = download_transcription_model(data.path(), id, sink, settings());
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(installed_transcription_model_dir(data.path(), id, catalog), *folder);
    for (const auto& [name, bytes] : served) EXPECT_EQ(read_bytes(*folder / name), bytes) << name;
    const std::string tokens_marker = read_bytes(*folder / "tokens.txt.verified");
    EXPECT_NE(tokens_marker.find(" (git blob " + git_blob_id(served["tokens.txt"]) + ")"), std::string::npos);
    // tokens.txt came from the commit's address: for the model pinned to a commit, that one.
    const std::string commit_path = id == "nemotron-3.5-streaming-0.6b-fp32"
                                        ? "/1ecc0a04c7658b6be62b97051fd21f67421392e8/tokens.txt?"
                                        : "/tokens.txt?";
    EXPECT_EQ(gets_since(before, kCachePath), 1);
    int pinned = 0;
    const Json counts = host.counts();
    for (const auto& [key, count] : counts.items()) {
      if (key.starts_with(kCachePath) && key.find(commit_path) != std::string::npos) pinned += count.get<int>();
    }
    EXPECT_GE(pinned, 1);
  }
}

// ---- an archive whose digests are stated, and its voice-activity model ----

class StatedArchive : public StatedDigestDownload {
 protected:
  void SetUp() override {
    dorv::testing::TempDir staging;
    write_bytes(staging.path() / "pkg-1.0" / "encoder.onnx", encoder);
    write_bytes(staging.path() / "pkg-1.0" / "tokens.txt", tokens);
    fs::path archive = files.path() / "packed.tar.bz2";
    auto made = dorv::testing::run_command("tar cjf '" + archive.string() + "' -C '" + staging.path().string() +
                                           "' pkg-1.0");
    ASSERT_EQ(made.status, 0);
    archive_bytes = read_bytes(archive);
    serve("silero_vad.onnx", vad);

    SttModel stt;
    stt.id = "packed";
    stt.folder = "packed-int8";
    ModelFile archive_file = release_file("packed.tar.bz2", archive_bytes.size());
    stt.archive = ModelArchive{"packed.tar.bz2", archive_file.url, "", archive_bytes.size(), archive_file.stated};
    stt.files = {ModelFile{"encoder.onnx", archive_file.url, "", encoder.size()},
                 ModelFile{"tokens.txt", archive_file.url, sha256_hex(tokens), tokens.size()}};  // one pinned
    catalog.stt_models.push_back(stt);
    catalog.vad = release_file("silero_vad.onnx", vad.size());
  }
  fs::path folder() { return data.path() / "models/packed-int8"; }

  const std::string encoder = pseudo_random_bytes(MiB + 3, 5), tokens = "a\nb\n", vad = "vad model";
  std::string archive_bytes;
};

TEST_F(StatedArchive, UnpackedFilesAreMarkedAsComingFromTheVerifiedArchive) {
  auto path = download_transcription_model(data.path(), "packed", sink, settings());
  ASSERT_TRUE(path) << path.error();
  const std::string archive_url = asset_url("packed.tar.bz2");
  EXPECT_EQ(read_bytes(folder() / "encoder.onnx.verified"), sha256_hex(encoder) + "\nunpacked-from " + archive_url);
  EXPECT_EQ(read_bytes(folder() / "tokens.txt.verified"), sha256_hex(tokens));  // the pin
  EXPECT_EQ(read_bytes(data.path() / "models/silero_vad.onnx.verified"),
            sha256_hex(vad) + "\nstated-by " + api_url() + " (silero_vad.onnx)");
  EXPECT_EQ(host.count(std::string(kApiPath)), 1);  // one list for the archive and the model
  EXPECT_TRUE(installed_transcription_model_dir(data.path(), "packed", catalog));

  ASSERT_TRUE(download_transcription_model(data.path(), "packed", sink, settings()));
  EXPECT_EQ(host.count(std::string(kApiPath)), 1);
  EXPECT_EQ(host.count(std::string(kAssetPath) + "packed.tar.bz2"), 1);
}

TEST_F(StatedArchive, TheVoiceActivityModelsRefusalComesBeforeTheArchive) {
  faults({{"api", {{"assets", {{"silero_vad.onnx", {{"digest", nullptr}}}}}}}});
  EXPECT_EQ(download_transcription_model(data.path(), "packed", sink, settings()).error(),
            "silero_vad.onnx: " + std::string(kNoStatedDigest));
  EXPECT_EQ(host.count(std::string(kAssetPath) + "packed.tar.bz2"), 0);
  EXPECT_FALSE(fs::exists(folder() / ".model.tar.bz2"));
  EXPECT_TRUE(messages.empty());
}

TEST_F(StatedArchive, AnArchiveThatDoesNotMatchItsStatementIsNeverUnpacked) {
  faults({{"api", {{"assets", {{"packed.tar.bz2", {{"digest", "sha256:" + sha256_hex("x")}}}}}}}});
  auto answer = download_transcription_model(data.path(), "packed", sink, settings());
  EXPECT_EQ(answer.error(), "checksum mismatch for " + (folder() / ".model.tar.bz2").string() + ": expected " +
                                sha256_hex("x") + ", got " + sha256_hex(archive_bytes));
  EXPECT_FALSE(fs::exists(folder() / "encoder.onnx"));
  EXPECT_FALSE(fs::exists(folder() / ".model.tar.bz2"));
}

// ---- through the deployment table, as the program builds its catalog ----

// The shipped shapes of the table with the stand-in as hub, release host and API: the
// "speaker-diarization" pack (one hub file, one release asset, real sizes) downloads with the
// digests the two hosts state; the pack whose account the table does not know has no location.
TEST_F(StatedDigestDownload, ThroughTheTableHostSettings) {
  const std::string table = "host\thub\t" + host.authority() + "\nhost\trelease\t" + host.authority() +
                            "\nhost\trelease-api\t" + host.authority() +
                            "\naccount\tsherpa-onnx-pyannote-segmentation-3-0\tcsukuangfj\n"
                            "account\tNemotron-3-Diarization-ONNX\t-\n";
  auto deployment = parse_model_deployment(table);
  ASSERT_TRUE(deployment) << deployment.error();
  catalog = build_model_catalog(*deployment);
  const std::string segmentation = pseudo_random_bytes(5992913, 6);
  const std::string embedding = pseudo_random_bytes(28281164, 7);
  serve("model.onnx", segmentation);
  serve("3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx", embedding);

  EXPECT_TRUE(transcription_download_readiness("speaker-diarization", catalog).ready);
  // The embedding model's asset was uploaded before the release host stated digests: without
  // a pin it stays refused, before any byte of the pack, with what would make it verifiable.
  faults({{"api", {{"assets", {{"3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx",
                                 {{"digest", nullptr}}}}}}}});
  EXPECT_EQ(download_transcription_model(data.path(), "speaker-diarization", sink, settings()).error(),
            "embedding.onnx: the host states no SHA-256 digest; pin its SHA-256 in config/model_sources.tsv and "
            "rebuild to verify it");
  EXPECT_EQ(host.count("/files/model.onnx") + host.count("/files/3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx"),
            0);
  // Pinned in the table, it downloads whatever the host states.
  auto pinned = parse_model_deployment(table + "sha256\tspeaker-diarization/embedding.onnx\t" + sha256_hex(embedding) + "\n");
  ASSERT_TRUE(pinned) << pinned.error();
  catalog = build_model_catalog(*pinned);
  auto path = download_transcription_model(data.path(), "speaker-diarization", sink, settings());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_bytes(*path / "embedding.onnx.verified"), sha256_hex(embedding));
  fs::remove_all(*path);
  faults({});
  catalog = build_model_catalog(*deployment);
  path = download_transcription_model(data.path(), "speaker-diarization", sink, settings());
  ASSERT_TRUE(path) << path.error();
  const std::string hub = host.url("/csukuangfj/sherpa-onnx-pyannote-segmentation-3-0/resolve/main/model.onnx");
  // Asked once by each of the three calls; fetched once.
  EXPECT_EQ(host.count("HEAD /csukuangfj/sherpa-onnx-pyannote-segmentation-3-0/resolve/main/model.onnx"), 3);
  EXPECT_EQ(host.count("/files/model.onnx"), 2);
  EXPECT_EQ(read_bytes(*path / "segmentation.onnx.verified"), sha256_hex(segmentation) + "\nstated-by " + hub);
  EXPECT_EQ(read_bytes(*path / "embedding.onnx.verified"),
            sha256_hex(embedding) + "\nstated-by " + host.url("/repos/k2-fsa/sherpa-onnx/releases/tags/"
                                                              "speaker-recongition-models") +
                " (3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx)");
  EXPECT_TRUE(resolve_diarization_paths(data.path(), catalog));

  auto refused = download_transcription_model(data.path(), "nemotron-diarization", sink, settings());
  EXPECT_EQ(refused.error(), "model.int8.onnx: no download location in this build");
  EXPECT_EQ(transcription_download_readiness("nemotron-diarization", catalog).detail,
            "model.int8.onnx: no download location in this build");
}

// ---- whether a download can run, as the panels show it ----

TEST(DownloadReadiness, Table) {
  ModelCatalog catalog;
  StatedDigestSource hub{StatedDigestSource::Kind::HubHead, "https://hub.test/a", {}};
  auto llm = [&](std::string id, std::string url, std::string digest, StatedDigestSource stated) {
    LlmModel model{id, id, id + ".gguf", std::move(url), std::move(digest), 1};
    model.stated = std::move(stated);
    catalog.llm_models.push_back(model);
  };
  llm("pinned", "https://hub.test/a", std::string(64, 'a'), {});
  llm("stated", "https://hub.test/a", "", hub);
  llm("nowhere", "", "", {});
  llm("unverifiable", "https://hub.test/a", "", {});
  ModelFile pinned_vad{"silero_vad.onnx", "https://rel.test/v", std::string(64, 'b'), 3};
  catalog.vad = pinned_vad;
  SttModel mixed;
  mixed.id = "mixed";
  mixed.files = {ModelFile{"a.onnx", "https://hub.test/a", "", 1, hub}};
  catalog.stt_models.push_back(mixed);
  SttModel archived;
  archived.id = "archived";
  archived.files = {ModelFile{"unpacked.onnx", "https://rel.test/p", "", 1}};  // from the archive: no own source
  archived.archive = ModelArchive{"p.tar.bz2", "https://rel.test/p", std::string(64, 'c'), 5};
  catalog.stt_models.push_back(archived);
  catalog.diarization_packs.push_back(DiarizationPack{"pack", {ModelFile{"x.onnx", "", "", 1}}});

  struct Case {
    std::string id;
    bool transcription;
    bool ready;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"pinned", false, true, "every SHA-256 digest is pinned in this build"},
      {"stated", false, true, "the host states the SHA-256 digests when the download starts"},
      {"nowhere", false, false, "nowhere.gguf: no download location in this build"},
      {"unverifiable", false, false, "unverifiable.gguf: no pinned SHA-256 digest in this build"},
      {"Pinned", false, false, "unknown model id: Pinned"},
      {"mixed", true, true, "SHA-256 digests pinned in this build or stated by the host when the download starts"},
      {"archived", true, true, "every SHA-256 digest is pinned in this build"},
      {"pack", true, false, "x.onnx: no download location in this build"},
      {"pinned", true, false, "unknown transcription model id: pinned"},
  };
  for (const auto& c : cases) {
    auto readiness = c.transcription ? transcription_download_readiness(c.id, catalog)
                                     : llm_download_readiness(c.id, catalog);
    EXPECT_EQ(readiness.ready, c.ready) << c.id;
    EXPECT_EQ(readiness.detail, c.detail) << c.id;
  }
  EXPECT_EQ(download_readiness_json({true, "x"}).dump(), R"({"ready":true,"detail":"x"})");
}

// This build pins no digest, but every catalog download has a host that states one, except
// none: all can run.
TEST(DownloadReadiness, ShippedBuildCanDownloadEveryModel) {
  const auto& catalog = builtin_model_catalog();
  for (const auto& model : catalog.llm_models) {
    auto readiness = llm_download_readiness(model.id);
    EXPECT_TRUE(readiness.ready) << model.id << ": " << readiness.detail;
  }
  for (std::string id : {"parakeet-tdt-0.6b-v3", "canary-180m-flash", "parakeet-tdt-0.6b-v3-fp32",
                         "cohere-transcribe-03-2026", "nemotron-3.5-streaming-0.6b",
                         "nemotron-3.5-streaming-0.6b-fp32", "speaker-diarization", "nemotron-diarization"}) {
    auto readiness = transcription_download_readiness(id);
    EXPECT_TRUE(readiness.ready) << id << ": " << readiness.detail;
  }
}

}  // namespace
}  // namespace dorv::edge
