// `brand_upload` against the brand host stand-in: the order of the checks (all before the
// network), the caps, what goes on the wire (parsed by Python's email package), methods,
// statuses and redirects, and the permit gate for picked-file uploads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "brand/brand_upload.hpp"
#include "brand_server.hpp"
#include "dorv/common/ascii.hpp"
#include "dorv/common/base64.hpp"
#include "dorv/common/sha256.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BrandTestEnv;
using dorv::testing::eventually;

constexpr const char* kHost = "files.example.test";

struct Uploads {
  BrandTestEnv env;
  dorv::testing::TempDir dir{"dorv-upload"};
  std::shared_ptr<PickedPaths> registry = std::make_shared<PickedPaths>();
  UploadPermits permits{2};
  UploadSettings settings;

  // A file of `size` bytes (sparse beyond `content`), registered when `picked`.
  std::string file(const std::string& name, std::uint64_t size, std::string_view content = {}, bool picked = true) {
    auto path = dir.path() / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!content.empty()) (void)!::write(fd, content.data(), content.size());
    (void)!::ftruncate(fd, static_cast<off_t>(size));
    ::close(fd);
    if (picked) {
      EXPECT_TRUE(pick_registry_register(*registry, path));
    }
    return path.string();
  }

  rt::Task<Result<Json>> start(const Json& req) {
    auto read = BrandUploadRequest::from_json(req);
    if (!read) throw std::runtime_error(read.error());
    return run_brand_upload(registry, std::move(*read), settings, permits);
  }
  Result<Json> upload(const Json& req) { return rt::block_on(start(req)); }
  std::future<Result<Json>> spawn(const Json& req) {
    return boost::asio::co_spawn(rt::io(), start(req), boost::asio::use_future);
  }
  std::string url(std::string_view path) const { return env.server.https(kHost, path); }
  // The request the host logged for `path`, once it has (an upload may answer before the host
  // has logged what it read); null when it never comes.
  Json logged(const std::string& path) {
    Json found;
    dorv::testing::eventually([&] {
      for (const auto& entry : env.server.requests()) {
        if (entry["path"] == path) found = entry;
      }
      return !found.is_null();
    });
    return found;
  }
};

Json inline_file(const std::string& field, const std::string& filename, std::string_view bytes) {
  return Json{{"field", field}, {"filename", filename}, {"content_base64", base64_encode(bytes)}};
}
Json picked_file(const std::string& field, const std::string& filename, const std::string& path) {
  return Json{{"field", field}, {"filename", filename}, {"path", path}};
}

std::vector<std::string> header_values(const Json& entry, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& pair : entry["headers"]) {
    if (ascii_iequals(pair[0].get<std::string>(), name)) out.push_back(pair[1].get<std::string>());
  }
  return out;
}

std::string part_bytes(const Json& part) { auto d = base64_decode(part["b64"].get<std::string>()).value(); return {d.begin(), d.end()}; }

// The process's soft descriptor limit set to `soft` while it lives, put back when it goes.
class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(rlim_t soft) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &before_) == 0;
    rlimit tight = before_;
    tight.rlim_cur = soft;
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }
  ScopedFileLimit(const ScopedFileLimit&) = delete;
  ScopedFileLimit& operator=(const ScopedFileLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit before_{};
  bool ok_ = false;
};

TEST(BrandUpload, ChecksComeInOrderBeforeTheNetwork) {
  Uploads u;
  auto picked = u.file("picked.bin", 3, "abc");
  auto unpicked = u.file("unpicked.bin", 3, "abc", false);
  Json both_unpicked = picked_file("f", "both.bin", unpicked);
  both_unpicked["content_base64"] = "YQ==";
  Json both_picked = picked_file("f", "both.bin", picked);
  both_picked["content_base64"] = "YQ==";
  const std::string sixty_mib = base64_encode(std::string(60 << 20, 'x'));
  struct Case {
    std::string url;
    Json files;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://files.example.test/up", Json::array({picked_file("f", "u", unpicked)}),
       "brand_net: plaintext http refused for files.example.test"},
      {u.url("/up"), Json::array({both_unpicked}), "brand_upload: path not picked via brand_pick_files: " + unpicked},
      {u.url("/up"), Json::array({both_picked}), "brand_upload: both.bin needs exactly one of content_base64/path"},
      {u.url("/up"), Json::array({Json{{"field", "f"}, {"filename", "none.bin"}}}),
       "brand_upload: none.bin needs exactly one of content_base64/path"},
      {u.url("/up"), Json::array({Json{{"field", "f"}, {"filename", "pad.bin"}, {"content_base64", "YQ"}}}),
       "brand_upload: bad base64 for pad.bin: "},
      {u.url("/up"), Json::array({Json{{"field", "f"}, {"filename", "ws.bin"}, {"content_base64", "YW Jj"}}}),
       "brand_upload: bad base64 for ws.bin: "},
      {u.url("/up"),
       Json::array({Json{{"field", "f"}, {"filename", "a"}, {"content_base64", sixty_mib}},
                    Json{{"field", "f"}, {"filename", "b"}, {"content_base64", sixty_mib}}}),
       "brand_upload: upload too large (125829120 bytes exceeds the 104857600-byte limit)"},
      {u.url("/up"), Json::array({picked_file("f", "g", u.file("big.bin", 524'288'001))}),
       "brand_upload: upload too large (524288001 bytes exceeds the 524288000-byte limit)"},
      {u.url("/up"), Json::array({Json{{"field", "f"}, {"filename", "t"}, {"content_base64", "YQ=="},
                                       {"content_type", "text"}}}),
       "brand_upload: bad mime: "},
      {u.url("/up"), Json::array({Json{{"field", "f"}, {"filename", "t"}, {"content_base64", "YQ=="},
                                       {"content_type", "text/plain; charset"}}}),
       "brand_upload: bad mime: "},
  };
  for (const auto& c : cases) {
    auto answered = u.upload(Json{{"url", c.url}, {"files", c.files}});
    ASSERT_FALSE(answered) << c.error;
    EXPECT_TRUE(answered.error().starts_with(c.error)) << answered.error() << "\nexpected: " << c.error;
  }
  auto bad_method = u.upload(Json{{"url", u.url("/up")}, {"method", "B AD"}, {"files", Json::array()}});
  EXPECT_EQ(bad_method.error(), "brand_net: bad method: invalid HTTP method");
  EXPECT_TRUE(u.env.server.requests().empty()) << u.env.server.requests().dump();
  EXPECT_EQ(u.permits.available(), 2) << "permits come back after failures";
}

TEST(BrandUpload, WhatGoesOnTheWire) {
  Uploads u;
  auto picked = u.file("on disk.bin", 5, "disk!");
  Json req = {{"url", u.url("/status/200")},
              {"headers", {{"Content-Type", "text/evil"}, {"CONTENT-TYPE", "x/y"}, {"X-Content-Type", "kept"}}},
              {"fields", {{"plain", "value 1"}, {"q\"uote\r\nd", "v"}}},
              {"files", Json::array({Json{{"field", "file"}, {"filename", "a\"b\r\nc.txt"}, {"content_base64", base64_encode("inline")},
                                          {"content_type", "text/plain; charset=\"utf-8\""}},
                                     picked_file("disk", "disk.bin", picked)})}};
  auto answered = u.upload(req);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->dump(), R"({"status":200,"body":"status 200"})");
  auto log = u.env.server.requests();
  ASSERT_EQ(log.size(), 1u);
  const auto& entry = log[0];
  EXPECT_EQ(entry["method"], "POST");
  auto types = header_values(entry, "Content-Type");
  ASSERT_EQ(types.size(), 1u);
  EXPECT_TRUE(types[0].starts_with("multipart/form-data; boundary=")) << types[0];
  EXPECT_EQ(header_values(entry, "X-Content-Type"), std::vector<std::string>{"kept"});
  EXPECT_TRUE(header_values(entry, "Expect").empty());

  const auto& parts = entry["parts"];
  ASSERT_EQ(parts.size(), 4u) << entry.dump();
  EXPECT_EQ(parts[0]["name"], "plain");
  EXPECT_EQ(part_bytes(parts[0]), "value 1");
  EXPECT_TRUE(parts[0]["content_type"].is_null());
  EXPECT_TRUE(parts[0]["filename"].is_null());
  // Quotes, CR and LF in names are percent-encoded: they cannot end the header line.
  EXPECT_EQ(parts[1]["name"], "q%22uote%0D%0Ad");
  EXPECT_EQ(parts[2]["name"], "file");
  EXPECT_EQ(parts[2]["filename"], "a%22b%0D%0Ac.txt");
  EXPECT_EQ(parts[2]["content_type"], "text/plain; charset=\"utf-8\"");
  EXPECT_EQ(part_bytes(parts[2]), "inline");
  EXPECT_EQ(parts[3]["name"], "disk");
  EXPECT_EQ(parts[3]["filename"], "disk.bin");
  EXPECT_TRUE(parts[3]["content_type"].is_null()) << "no type given, none libcurl knows for .bin";
  EXPECT_EQ(part_bytes(parts[3]), "disk!");
}

TEST(BrandUpload, MethodsStatusesAndRedirects) {
  Uploads u;
  Json file = Json::array({inline_file("f", "x.bin", "payload")});
  auto put = u.upload(Json{{"url", u.url("/status/500")}, {"method", "put"}, {"files", file}});
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ(put->dump(), R"({"status":500,"body":"status 500"})");
  auto see_other = u.upload(Json{{"url", u.url("/to?code=303&location=/status/200")}, {"files", file}});
  ASSERT_TRUE(see_other) << see_other.error();
  auto resend = u.upload(Json{{"url", u.url("/to?code=307&location=/status/201")}, {"files", file}});
  ASSERT_TRUE(resend) << resend.error();
  EXPECT_EQ((*resend)["status"], 201);
  auto unlisted = u.upload(Json{{"url", u.url("/to?code=307&location=https://other.example.test/")}, {"files", file}});
  ASSERT_FALSE(unlisted);
  EXPECT_TRUE(unlisted.error().starts_with("brand_net: request failed: redirect refused: brand_net: host not allowed"))
      << unlisted.error();

  auto log = u.env.server.requests();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0]["method"], "PUT");
  EXPECT_EQ(log[2]["method"], "GET") << "303 continues as GET";
  EXPECT_EQ(log[2]["body_length"], 0);
  EXPECT_TRUE(header_values(log[2], "Content-Type").empty());
  EXPECT_EQ(log[4]["method"], "POST") << "307 sends the form again";
  ASSERT_EQ(log[4]["parts"].size(), 1u);
  EXPECT_EQ(log[4]["parts"][0]["name"], "f");
  EXPECT_EQ(part_bytes(log[4]["parts"][0]), "payload");
}

TEST(BrandUpload, PickedCapIsSeparateFromInline) {
  Uploads u;
  auto big = u.file("exact.bin", 524'288'000, "head");
  auto answered = u.upload(Json{{"url", u.url("/status/200")},
                                {"files", Json::array({picked_file("big", "exact.bin", big), inline_file("one", "1.bin", "Z")})}});
  ASSERT_TRUE(answered) << answered.error();
  auto log = u.env.server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_GT(log[0]["body_length"].get<std::uint64_t>(), 524'288'001u);
  auto tail = base64_decode(log[0]["body_tail_b64"].get<std::string>()).value();
  std::string tail_text(tail.begin(), tail.end());
  EXPECT_NE(tail_text.find("name=\"one\"; filename=\"1.bin\"\r\n\r\nZ\r\n"), std::string::npos);
}

TEST(BrandUpload, TimeLimitFormula) {
  struct Case {
    std::uint64_t picked;
    long seconds;
  };
  for (auto [picked, seconds] : std::vector<Case>{{0, 120},
                                                   {131'071, 120},
                                                   {131'072, 121},
                                                   {104'857'600, 920},
                                                   {220'200'959, 1'799},
                                                   {220'200'960, 1'800},
                                                   {524'288'000, 1'800}}) {
    EXPECT_EQ(upload_time_limit(picked), std::chrono::seconds(seconds)) << picked;
  }
}

// No picked file is held open while an upload waits, so every open after the gate must find
// the file the gate admitted. The picked path is swapped for a link to a file nobody picked,
// or has another file renamed over it: while the upload waits for a permit, and while an
// earlier part is being sent (a 64 MiB part that the host does not read until released, so
// the upload is held inside it, far beyond what socket buffers take). Each is refused with
// the gate's text, and nothing of the other file reaches the host. (A file removed instead
// is a file that cannot be read: see the test after this one.)
TEST(BrandUpload, APickedFileSwappedAfterTheGateIsRefused) {
  Uploads u;
  const std::string unpicked = u.file("private.bin", 8, "PRIVATE!", false);  // as long as the picked file
  struct Swap {
    std::string name;
    std::function<void(const fs::path&)> apply;
    std::function<std::string(const std::string& spelled, const fs::path& canonical)> error;
  };
  const auto not_picked = [](const std::string& spelled, const fs::path&) {
    return "brand_upload: path not picked via brand_pick_files: " + spelled;
  };
  const std::vector<Swap> swaps = {
      {"link",
       [&](const fs::path& path) {
         fs::create_symlink(unpicked, path.string() + ".new");
         fs::rename(path.string() + ".new", path);
       },
       not_picked},
      {"replaced",
       [&](const fs::path& path) {
         fs::copy_file(unpicked, path.string() + ".new");
         fs::rename(path.string() + ".new", path);
       },
       not_picked},
  };
  for (const auto& swap : swaps) {
    SCOPED_TRACE(swap.name);
    // While waiting for a permit: nothing goes out.
    {
      const fs::path path = u.file("waiting-" + swap.name + ".bin", 8, "admitted");
      const std::string spelled = (u.dir.path() / "." / path.filename()).string();
      const fs::path canonical = fs::canonical(path);
      const auto sent_before = u.env.server.requests().size();
      auto first = rt::block_on(u.permits.acquire());
      auto second = rt::block_on(u.permits.acquire());
      auto upload = u.spawn(Json{{"url", u.url("/status/200")}, {"files", Json::array({picked_file("f", "p.bin", spelled)})}});
      // However the test ends, the upload gets its permit and ends before the permits go.
      dorv::testing::OnExit end_upload([&] {
        first.reset();
        second.reset();
        dorv::testing::wait_or_end_program(upload, "the upload after the permits were let go");
      });
      ASSERT_TRUE(eventually([&] { return u.permits.waiting() == 1; }));
      swap.apply(path);
      first.reset();
      auto answered = upload.get();
      second.reset();
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error(), swap.error(spelled, canonical));
      EXPECT_EQ(u.env.server.requests().size(), sent_before) << "the refused upload went out";
    }
    // While the part before it is being sent: the upload fails when it comes to the file.
    {
      const std::string held = "held-" + swap.name;
      const std::string big = u.file(held + ".bin", 64 << 20, "head");
      const fs::path path = u.file("sending-" + swap.name + ".bin", 8, "admitted");
      const fs::path canonical = fs::canonical(path);
      auto upload = u.spawn(Json{{"url", u.url("/pause-body/" + held)},
                                 {"files", Json::array({picked_file("big", "big.bin", big),
                                                        picked_file("f", "p.bin", path.string())})}});
      // However the test ends, the host reads on and the upload ends before the permits go.
      dorv::testing::OnExit end_upload([&] {
        u.env.server.release(held);
        dorv::testing::wait_or_end_program(upload, "the upload after the host read on");
      });
      ASSERT_TRUE(eventually([&] { return u.env.server.arrived(held); }));
      swap.apply(path);
      u.env.server.release(held);
      auto answered = upload.get();
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error(), swap.error(path.string(), canonical));
      const Json entry = u.logged("/pause-body/" + held);
      ASSERT_FALSE(entry.is_null());
      auto announced = header_values(entry, "Content-Length");
      ASSERT_EQ(announced.size(), 1u);
      EXPECT_LT(entry["body_length"].get<std::uint64_t>(), std::stoull(announced[0]));
      auto tail = base64_decode(entry["body_tail_b64"].get<std::string>()).value();
      EXPECT_EQ(std::string(tail.begin(), tail.end()).find("PRIVATE"), std::string::npos);
    }
  }
  EXPECT_EQ(u.permits.available(), 2);
  // A picked path now a link to an unpicked file is refused by the gate itself.
  const std::string picked = u.file("picked.bin", 8, "admitted");
  fs::create_symlink(unpicked, picked + ".new");
  fs::rename(picked + ".new", picked);
  EXPECT_EQ(u.upload(Json{{"url", u.url("/status/200")}, {"files", Json::array({picked_file("f", "p.bin", picked)})}}).error(),
            "brand_upload: path not picked via brand_pick_files: " + picked);
}

// A file part without "content_type" has none, whatever its name: no type guessed from ".txt".
TEST(BrandUpload, NoContentTypeMeansNone) {
  Uploads u;
  auto picked = u.file("notes.txt", 5, "notes");
  auto answered = u.upload(Json{{"url", u.url("/status/200")},
                                {"files", Json::array({inline_file("a", "a.txt", "x"), inline_file("b", "b.png", "y"),
                                                       inline_file("c", "c.html", "z"), picked_file("d", "notes.txt", picked)})}});
  ASSERT_TRUE(answered) << answered.error();
  auto log = u.env.server.requests();
  ASSERT_EQ(log.size(), 1u);
  ASSERT_EQ(log[0]["parts"].size(), 4u);
  for (const auto& part : log[0]["parts"]) EXPECT_TRUE(part["content_type"].is_null()) << part.dump();
}

// An upload holds no descriptor per picked file: under a limit of 512 descriptors, 5,000
// distinct files go out whole, and so does one file named by 3,000 parts, by one spelling
// or by 3,000 ("./" segments, doubled slashes, a link to its folder, a hard link), which is
// checked once as one file.
TEST(BrandUpload, ManyPartsGoOutUnderATightDescriptorLimit) {
  Uploads u;
  auto picked = u.file("same.bin", 4, "same");
  fs::create_directory_symlink(u.dir.path(), u.dir.path() / "via-link");
  fs::create_hard_link(picked, u.dir.path() / "hard.bin");
  ASSERT_TRUE(pick_registry_register(*u.registry, u.dir.path() / "hard.bin"));
  const std::string folder = u.dir.path().string();
  std::vector<std::string> spellings;
  for (int dots = 0; dots < 50; ++dots) {
    for (int slashes = 0; slashes < 58; ++slashes) {
      std::string path = folder;
      for (int i = 0; i < dots; ++i) path += "/.";
      path += std::string(1 + slashes, '/') + "same.bin";
      spellings.push_back(path);
    }
  }
  spellings.push_back(folder + "/via-link/same.bin");
  spellings.push_back(folder + "/hard.bin");
  std::vector<std::string> distinct;
  for (int i = 0; i < 5000; ++i) {
    const std::string text = "file " + std::to_string(i);
    distinct.push_back(u.file("m" + std::to_string(i) + ".txt", text.size(), text));
  }

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> parts;  // path, the bytes it must send
  };
  std::vector<Case> cases(3);
  cases[0].name = "5,000 distinct files";
  for (int i = 0; i < 5000; ++i) cases[0].parts.emplace_back(distinct[i], "file " + std::to_string(i));
  cases[1].name = "one file, one spelling";
  cases[2].name = "one file, 3,000 spellings";
  for (int i = 0; i < 3000; ++i) {
    cases[1].parts.emplace_back(picked, "same");
    cases[2].parts.emplace_back(spellings[i % spellings.size()], "same");
  }
  for (auto* c : {&cases[1], &cases[2]}) {
    c->parts.emplace_back(spellings[spellings.size() - 2], "same");
    c->parts.emplace_back(spellings.back(), "same");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json files = Json::array();
    for (const auto& [path, bytes] : c.parts) files.push_back(picked_file("f", "n.txt", path));
    const auto sent_before = u.env.server.requests().size();
    Result<Json> answered = Err("not run");
    {
      ScopedFileLimit limit(512);
      ASSERT_TRUE(limit.ok());
      answered = u.upload(Json{{"url", u.url("/status/200")}, {"files", files}});
    }
    ASSERT_TRUE(answered) << answered.error();
    auto log = u.env.server.requests();
    ASSERT_EQ(log.size(), sent_before + 1);
    const auto& parts = log.back()["parts"];
    ASSERT_EQ(parts.size(), c.parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) ASSERT_EQ(part_bytes(parts[i]), c.parts[i].second) << i;
  }
}

// A picked file that cannot be read once the upload has begun fails it with
// "brand_upload: read {canonical path}: {the OS's reason}", whichever open meets the failure:
// the one that measures it after the wait for a permit, or the one that sends it while an
// earlier part goes out (held by the host as above). The file is deleted, its folder is
// deleted, its folder is replaced by a plain file, or its permissions are taken away (a
// process that reads it anyway, such as one with root's override, cannot run that case).
// Nothing goes out while waiting; a file met while sending never lets the whole announced
// body reach the host.
TEST(BrandUpload, APickedFileThatCannotBeReadSaysRead) {
  Uploads u;
  struct Failure {
    std::string name;
    std::function<void(const fs::path& folder, const fs::path& path)> apply;
    int error;
  };
  const std::vector<Failure> failures = {
      {"deleted", [](const fs::path&, const fs::path& path) { fs::remove(path); }, ENOENT},
      {"folder deleted", [](const fs::path& folder, const fs::path&) { fs::remove_all(folder); }, ENOENT},
      {"folder now a file",
       [](const fs::path& folder, const fs::path&) {
         fs::rename(folder, folder.string() + ".old");
         std::ofstream(folder) << "in the way";
       },
       ENOTDIR},
      {"no permission",
       [](const fs::path&, const fs::path& path) { fs::permissions(path, fs::perms::none); }, EACCES},
  };
  // Whether taking the permissions away stops this process from opening a file at all.
  const bool permissions_bind = [&] {
    const fs::path probe = u.file("probe.bin", 1, "p", false);
    fs::permissions(probe, fs::perms::none);
    const int fd = ::open(probe.c_str(), O_RDONLY);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }();
  // A file alone in a folder of its own, picked and spelled with a "." segment.
  auto folder_file = [&](const std::string& folder_name) {
    const fs::path folder = u.dir.path() / folder_name;
    fs::create_directory(folder);
    const fs::path path = u.file(folder_name + "/p.bin", 8, "admitted");
    return std::tuple{folder, path, (folder / "." / "p.bin").string(), fs::canonical(path)};
  };
  int ran = 0;
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    if (failure.error == EACCES && !permissions_bind) continue;
    const std::string reason = std::strerror(failure.error);
    // While waiting for a permit: the measuring open fails and nothing goes out.
    {
      auto [folder, path, spelled, canonical] = folder_file("waiting-" + std::to_string(ran));
      const auto sent_before = u.env.server.requests().size();
      auto first = rt::block_on(u.permits.acquire());
      auto second = rt::block_on(u.permits.acquire());
      auto upload = u.spawn(Json{{"url", u.url("/status/200")}, {"files", Json::array({picked_file("f", "p.bin", spelled)})}});
      // However the test ends, the upload gets its permit and ends before the permits go.
      dorv::testing::OnExit end_upload([&] {
        first.reset();
        second.reset();
        dorv::testing::wait_or_end_program(upload, "the upload after the permits were let go");
      });
      ASSERT_TRUE(eventually([&] { return u.permits.waiting() == 1; }));
      failure.apply(folder, path);
      first.reset();
      auto answered = upload.get();
      second.reset();
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error(), "brand_upload: read " + canonical.string() + ": " + reason);
      EXPECT_EQ(u.env.server.requests().size(), sent_before) << "the failed upload went out";
    }
    // While the part before it is being sent: the sending open fails.
    {
      const std::string held = "unreadable-" + std::to_string(ran);
      const std::string big = u.file(held + ".bin", 64 << 20, "head");
      auto [folder, path, spelled, canonical] = folder_file("sending-" + std::to_string(ran));
      auto upload = u.spawn(Json{{"url", u.url("/pause-body/" + held)},
                                 {"files", Json::array({picked_file("big", "big.bin", big),
                                                        picked_file("f", "p.bin", spelled)})}});
      // However the test ends, the host reads on and the upload ends before the permits go.
      dorv::testing::OnExit end_upload([&] {
        u.env.server.release(held);
        dorv::testing::wait_or_end_program(upload, "the upload after the host read on");
      });
      ASSERT_TRUE(eventually([&] { return u.env.server.arrived(held); }));
      failure.apply(folder, path);
      u.env.server.release(held);
      auto answered = upload.get();
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error(), "brand_upload: read " + canonical.string() + ": " + reason);
      const Json entry = u.logged("/pause-body/" + held);
      ASSERT_FALSE(entry.is_null());
      auto announced = header_values(entry, "Content-Length");
      ASSERT_EQ(announced.size(), 1u);
      EXPECT_LT(entry["body_length"].get<std::uint64_t>(), std::stoull(announced[0]));
    }
    ++ran;
  }
  EXPECT_GE(ran, 3);
  EXPECT_EQ(u.permits.available(), 2);
}

// The first open after the gate says the same when it fails: here the descriptor limit leaves
// room for no open at all.
TEST(BrandUpload, AFailedFirstOpenSaysRead) {
  Uploads u;
  auto first = u.file("first.bin", 1, "1");
  const std::string spelled = (u.dir.path() / "." / "first.bin").string();
  Json files = Json::array({picked_file("f", "1", spelled)});
  // Whatever the first upload of a process sets up (the runtime, the client) is set up first,
  // so that the limit below is met by the picked file alone.
  ASSERT_TRUE(u.upload(Json{{"url", u.url("/status/200")}, {"files", files}}));
  // The lowest free descriptor number: a limit at it leaves room for no open.
  int lowest_free = 0;
  while (::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
  Result<Json> answered = Err("not run");
  {
    ScopedFileLimit limit(static_cast<rlim_t>(lowest_free));
    ASSERT_TRUE(limit.ok());
    answered = u.upload(Json{{"url", u.url("/status/200")}, {"files", files}});
  }
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), "brand_upload: read " + fs::canonical(first).string() + ": " + std::strerror(EMFILE));
  EXPECT_EQ(u.env.server.requests().size(), 1u) << "the refused upload went out";
}

// A picked file stays on disk until it is sent. Held by the host a few MiB into the body (flow
// control stops the client there), the file is left alone, shrunk or grown; a file whose
// every read fails comes last. Unchanged, it arrives byte for byte; otherwise the upload fails
// with the read text naming the file, and the host never gets the whole announced body.
TEST(BrandUpload, APickedFileIsSentAsItIsOrTheUploadFails) {
  Uploads u;
  constexpr std::uint64_t kSize = 12 << 20;
  std::string content(kSize, '\0');
  std::mt19937_64 random(11);
  for (auto& byte : content) byte = static_cast<char>(random());
  Sha256 digest;
  digest.update(content);
  const std::string content_sha = digest.hex_digest();
  const fs::path unreadable = "/sys/class/net/lo/speed";  // a regular file; reading it fails (EINVAL)

  struct Case {
    std::string name;
    std::function<void(const std::string& path)> while_held;  // none: the host does not hold it
    std::string error;                                         // empty: the upload succeeds
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const std::string&) {}, ""},
      {"shrinks", [](const std::string& path) { fs::resize_file(path, 8 << 20); },
       "file changed size while it was sent (12582912 bytes expected, 8388608 found)"},
      {"grows", [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; },
       "file changed size while it was sent (12582912 bytes expected, 12582916 found)"},
      {"unreadable", nullptr, "Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    if (c.while_held) {
      path = u.file(c.name + ".bin", kSize, content);
    } else {
      if (!fs::exists(unreadable)) GTEST_SKIP() << unreadable << " is missing: no file here fails its reads";
      path = unreadable.string();
      ASSERT_TRUE(pick_registry_register(*u.registry, path));
    }
    const std::string where = c.while_held ? "/pause-body/" + c.name : "/status/200";
    auto upload = u.spawn(Json{{"url", u.url(where)}, {"files", Json::array({picked_file("f", "f.bin", path)})}});
    // However the test ends, the host reads on and the upload ends before the permits go.
    dorv::testing::OnExit end_upload([&] {
      if (c.while_held) u.env.server.release(c.name);
      dorv::testing::wait_or_end_program(upload, "the upload after the host read on");
    });
    if (c.while_held) {
      ASSERT_TRUE(eventually([&] { return u.env.server.arrived(c.name); }));
      c.while_held(path);
      u.env.server.release(c.name);
    }
    auto answered = upload.get();
    if (c.error.empty()) {
      ASSERT_TRUE(answered) << answered.error();
      Json entry = u.logged(where);
      ASSERT_EQ(entry["parts"].size(), 1u);
      EXPECT_EQ(entry["parts"][0]["length"], kSize);
      EXPECT_EQ(entry["parts"][0]["sha256"], content_sha);
      EXPECT_EQ((*answered)["body"], std::to_string(entry["body_length"].get<std::uint64_t>()));
      continue;
    }
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), "brand_upload: read " + fs::canonical(path).string() + ": " + c.error);
    if (c.while_held) {
      Json entry = u.logged(where);
      auto announced = header_values(entry, "Content-Length");
      ASSERT_EQ(announced.size(), 1u);
      EXPECT_LT(entry["body_length"].get<std::uint64_t>(), std::stoull(announced[0]));
    }
  }
  EXPECT_EQ(u.permits.available(), 2);
}

// A quoted parameter value may hold obs-text (bytes 0x80-0xFF); controls stay refused.
TEST(BrandUpload, MediaTypeParameters) {
  const std::pair<std::string, bool> cases[] = {
      {"text/plain; title=\"caf\xc3\xa9\"", true},
      {"text/plain; x=\"\x80\xff\"", true},
      {"text/plain; x=\"a\\\xfe\"", true},
      {"text/plain; charset=utf-8", true},
      {"text/plain; x=\"a\x01\"", false},
      {"text/plain; x=\"a\x7f\"", false},
      {"text/plain; x=caf\xc3\xa9", false},  // outside quotes only token characters
  };
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(bool(parse_media_type(text)), accepted) << text;
  }
}

TEST(BrandUpload, AtMostTwoPickedUploadsRunInArrivalOrder) {
  Uploads u;
  auto path = u.file("held.bin", 4, "held");
  auto held = [&](const std::string& name) {
    return u.spawn(Json{{"url", u.url("/hold/" + name)}, {"files", Json::array({picked_file("f", "h", path)})}});
  };
  auto arrived = [&](const std::string& name) {
    for (const auto& p : u.env.server.paths()) {
      if (p == "/hold/" + name) return true;
    }
    return false;
  };
  std::future<Result<Json>> a, b, c;
  // However the test ends, the host answers every upload and each ends before the permits go.
  dorv::testing::OnExit end_uploads([&] {
    for (const char* name : {"a", "b", "c"}) u.env.server.release(name);
    for (const auto* upload : {&a, &b, &c}) dorv::testing::wait_or_end_program(*upload, "a held upload after the host answered");
  });
  a = held("a");
  ASSERT_TRUE(eventually([&] { return arrived("a"); }));
  b = held("b");
  ASSERT_TRUE(eventually([&] { return arrived("b"); }));
  c = held("c");
  ASSERT_TRUE(eventually([&] { return u.permits.waiting() == 1; }));
  // An inline upload never waits.
  auto inline_only = u.upload(Json{{"url", u.url("/status/200")}, {"files", Json::array({inline_file("f", "i", "x")})}});
  ASSERT_TRUE(inline_only) << inline_only.error();
  // The third still waits for a permit after the inline one went through, so it sent nothing.
  EXPECT_EQ(u.permits.waiting(), 1u);
  EXPECT_FALSE(arrived("c"));
  u.env.server.release("a");
  ASSERT_EQ(a.get().value()["body"], "held a");
  ASSERT_TRUE(eventually([&] { return arrived("c"); }));
  u.env.server.release("b");
  u.env.server.release("c");
  EXPECT_EQ(b.get().value()["body"], "held b");
  EXPECT_EQ(c.get().value()["body"], "held c");
  EXPECT_EQ(u.permits.available(), 2);
}

TEST(BrandUpload, PermitsComeBackAfterATimeOutOrAFailure) {
  Uploads u;
  u.settings.base_time_limit = 1s;
  auto path = u.file("slow.bin", 4, "slow");
  auto answered = u.upload(Json{{"url", u.url("/stall-head")}, {"files", Json::array({picked_file("f", "s", path)})}});
  ASSERT_FALSE(answered);
  EXPECT_TRUE(answered.error().starts_with("brand_net: request failed: ")) << answered.error();
  EXPECT_EQ(u.permits.available(), 2);
  // Fails after the permit was taken (the type is checked once the file is read).
  Json typed = picked_file("f", "s", path);
  typed["content_type"] = "no-slash";
  auto refused = u.upload(Json{{"url", u.url("/status/200")}, {"files", Json::array({typed})}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("brand_upload: bad mime: ")) << refused.error();
  EXPECT_EQ(u.permits.available(), 2);
  EXPECT_EQ(u.env.server.paths(), std::vector<std::string>{"/stall-head"});
}

TEST(BrandUpload, SpecialFilesFailAtOnce) {
  Uploads u;
  ASSERT_EQ(::mkfifo((u.dir.path() / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(pick_registry_register(*u.registry, u.dir.path() / "fifo"));
  ASSERT_TRUE(pick_registry_register(*u.registry, "/dev/zero"));
  for (const std::string& path : {(u.dir.path() / "fifo").string(), std::string("/dev/zero")}) {
    auto answered = u.upload(Json{{"url", u.url("/status/200")}, {"files", Json::array({picked_file("f", "s", path)})}});
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), "brand_upload: read " + path + ": not a regular file");
  }
  EXPECT_EQ(u.permits.available(), 2);
}

}  // namespace
}  // namespace dorv::app
