// Kit archives: the extractor run exactly as preparation runs it, on hostile and valid
// archives built by the fixture script, and the download against the archive stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cookbook_kit_helpers.hpp"
#include "dorv/common/testing/processes.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/ws/cookbook/archive.hpp"
#include "dorv/edge/ws/cookbook/preparation.hpp"
#include "dorv/edge/ws/cookbook/store.hpp"
#include "link_test_helpers.hpp"

namespace dorv::edge::ws::cookbook {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

// The one top folder every kit archive must hold its entries under; the extractor is given this
// name, archives whose entries sit under another top folder are refused with "top", and accepted
// output is checked under package/Kit-1.0.
constexpr const char* kTop = "Kit-1.0";

// Uses lstat, so a symbolic link reports its own mode rather than its target's; the mask keeps
// permission, setuid, setgid and sticky bits. If lstat fails, the zeroed stat gives 0.
mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Sorted relative paths of everything below the folder, so trees compare as plain lists. With the
// error code, a missing or unreadable folder yields an empty list, which is why refusal checks
// test is_directory separately before expecting an empty tree.
std::vector<std::string> tree(const stdfs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(folder, ec); it != stdfs::recursive_directory_iterator(); ++it) {
    out.push_back(stdfs::relative(it->path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// exit stays -1 when the child could not be run or did not end by exiting, such as a kill at the
// timeout.
struct Extraction {
  int exit = -1;
  std::string rule;  // the first word of the extractor's error line
};

// Runs the extractor on a job folder holding `archive`, reading the line it writes.
Extraction extract(const stdfs::path& job, const stdfs::path& archive) {
  // The extractor reads a fixed archive.zip inside the job folder; overwrite lets a job folder be
  // reused.
  stdfs::copy_file(archive, job / "archive.zip", stdfs::copy_options::overwrite_existing);
  // Built by the same extractor_command that preparation uses, with python3 looked up on the
  // system search path.
  ChildCommand command = extractor_command(find_python3(kSystemSearchPath), job, kTop);
  command.stderr_mode = Stdio::Pipe;
  // On a failed run the result keeps exit -1 and an empty rule, so every expectation below fails
  // visibly rather than passing.
  auto done = run_child(command, {.timeout = std::chrono::seconds(60)});
  Extraction got;
  if (!done) return got;
  got.exit = done->status.exited() ? done->status.code() : -1;
  // Keeps stderr up to the first space or newline: "part ..." gives "part". Empty stderr gives ""
  // because substr with npos keeps the whole empty string.
  got.rule = done->err.substr(0, done->err.find_first_of(" \n"));
  return got;
}

// Each fixture name maps to the rule word it must trip, or to acceptance. Refused archives must
// leave package/ present but empty, which shows the check ran before any entry was written.
TEST(CookbookExtractor, EveryRuleRefusesBeforeAnyWriteAndItsCounterpartsAreAccepted) {
  struct Row {
    const char* archive;
    const char* rule;  // "" for accepted
  };
  // Accepted and refused rows pair at each limit: entry_8mib against entry_8mib_plus_1, count_5000
  // against count_5001, total_64mib against total_64mib_plus_1.
  const std::vector<Row> rows = {
      {"valid", ""},
      {"kind_zero", ""},
      {"auxiliary", ""},
      {"cp437_name", ""},
      {"utf8_name", ""},
      {"stored", ""},
      {"bzip2", ""},
      {"lzma", ""},
      {"entry_8mib", ""},
      {"count_5000", ""},
      {"total_64mib", ""},
      {"empty_name", "character"},
      {"backslash", "character"},
      {"colon", "character"},
      {"nul", "character"},
      {"absolute", "absolute"},
      {"empty_part", "part"},
      {"dot_part", "part"},
      {"dotdot_part", "part"},
      {"trailing_dot", "part"},
      {"trailing_space", "part"},
      {"reserved_aux", "part"},
      {"reserved_com1", "part"},
      {"reserved_lpt9", "part"},
      {"reserved_nul_dir", "part"},
      {"other_top", "top"},
      {"second_top", "top"},
      {"duplicate_case", "duplicate"},
      {"duplicate_sharp_s", "duplicate"},
      {"duplicate_ligature", "duplicate"},
      {"duplicate_dir", "duplicate"},
      {"symlink", "kind"},
      {"char_device", "kind"},
      {"fifo", "kind"},
      {"entry_8mib_plus_1", "size"},
      {"encrypted", "encrypted"},
      {"deflate64", "method"},
      {"count_5001", "archive_too_large"},
      {"total_64mib_plus_1", "archive_too_large"},
  };
  for (const Row& row : rows) {
    dorv::testing::TempDir job("dorv-extract");
    Extraction got = extract(job.path(), hostile_archive(row.archive));
    if (std::string(row.rule).empty()) {
      EXPECT_EQ(got.exit, 0) << row.archive << ": " << got.rule;
      // The installer script at package/Kit-1.0/scripts/install.py shows the kit was unpacked in
      // full.
      EXPECT_TRUE(stdfs::is_regular_file(job.path() / "package" / kTop / "scripts" / "install.py")) << row.archive;
    } else {
      EXPECT_EQ(got.exit, 1) << row.archive;
      EXPECT_EQ(got.rule, row.rule) << row.archive;
      EXPECT_TRUE(stdfs::is_directory(job.path() / "package")) << row.archive;
      EXPECT_TRUE(tree(job.path() / "package").empty()) << row.archive;
    }
  }
}

TEST(CookbookExtractor, UnpacksNamesAndModesAsTheArchiveSays) {
  dorv::testing::TempDir job("dorv-extract");
  ASSERT_EQ(extract(job.path(), hostile_archive("valid")).exit, 0);
  const stdfs::path kit = job.path() / "package" / kTop;
  // Exact equality also proves nothing beyond the archive's own entries and folders was created.
  EXPECT_EQ(tree(job.path() / "package"),
            (std::vector<std::string>{"Kit-1.0", "Kit-1.0/data", "Kit-1.0/data/notes.txt",
                                      "Kit-1.0/native-install.json", "Kit-1.0/scripts",
                                      "Kit-1.0/scripts/install.py"}));
  EXPECT_EQ(read_file(kit / "data" / "notes.txt"), "hello");
  // Modes are normalised rather than copied: folders and the executable entry become 0700, other
  // files 0600, whatever bits the archive stores.
  EXPECT_EQ(mode_of(job.path() / "package"), 0700u);
  EXPECT_EQ(mode_of(kit / "data"), 0700u);
  EXPECT_EQ(mode_of(kit / "scripts" / "install.py"), 0700u);  // 0755 in the archive
  EXPECT_EQ(mode_of(kit / "data" / "notes.txt"), 0600u);      // 0644 in the archive

  dorv::testing::TempDir cp437("dorv-extract");
  ASSERT_EQ(extract(cp437.path(), hostile_archive("cp437_name")).exit, 0);
  // An entry name without the UTF-8 flag is read as CP437 and written under the UTF-8 bytes
  // expected here.
  EXPECT_EQ(read_file(cp437.path() / "package" / kTop / "caf\xc3\xa9s.txt"), "cp437");
  dorv::testing::TempDir utf8("dorv-extract");
  ASSERT_EQ(extract(utf8.path(), hostile_archive("utf8_name")).exit, 0);
  EXPECT_EQ(read_file(utf8.path() / "package" / kTop / "na\xc3\xafve-\xe6\x97\xa5\xe6\x9c\xac.txt"), "utf8");
  dorv::testing::TempDir plain("dorv-extract");
  // An entry whose stored file type is zero is still written as an ordinary 0600 file.
  ASSERT_EQ(extract(plain.path(), hostile_archive("kind_zero")).exit, 0);
  EXPECT_EQ(mode_of(plain.path() / "package" / kTop / "plain.txt"), 0600u);
}

TEST(CookbookExtractor, BrokenContentAndBadDescriptorsFail) {
  // "Traceback" rows are archives the zip reader cannot open at all; Python's uncaught-exception
  // report starts with that word and still exits with 1.
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"longer_than_declared", "longer"},
      {"stored_longer", "longer"},
      {"shorter_than_declared", "content"},
      {"crc_error", "content"},
      {"bzip2_crc_error", "content"},
      {"lzma_shorter", "content"},
      {"truncated_entry", "truncated"},
      {"truncated_archive", "Traceback"},
      {"not_a_zip", "Traceback"},
      {"descriptor_missing", "invalid_descriptor"},
      {"descriptor_malformed", "invalid_descriptor"},
      {"descriptor_not_object", "invalid_descriptor"},
      {"descriptor_protocol_2", "invalid_descriptor"},
      {"descriptor_protocol_true", "invalid_descriptor"},
      {"descriptor_other_kit", "invalid_descriptor"},
      {"descriptor_version_number", "invalid_descriptor"},
      {"descriptor_not_utf8", "invalid_descriptor"},
      {"installer_missing", "invalid_descriptor"},
      {"installer_a_folder", "invalid_descriptor"},
  };
  for (const auto& [archive, rule] : rows) {
    dorv::testing::TempDir job("dorv-extract");
    Extraction got = extract(job.path(), hostile_archive(archive));
    EXPECT_EQ(got.exit, 1) << archive;
    EXPECT_EQ(got.rule, rule) << archive;
    // Nothing lands outside package/.
    for (const auto& entry : stdfs::directory_iterator(job.path())) {
      const auto name = entry.path().filename();
      EXPECT_TRUE(name == "archive.zip" || name == "package") << archive << ": " << name;
    }
  }
  // A lying size never writes past what the entry declares.
  dorv::testing::TempDir job("dorv-extract");
  // The exit code is not checked here; only the size of what was written is bounded by the entry's
  // declared 4000 bytes.
  extract(job.path(), hostile_archive("longer_than_declared"));
  EXPECT_LE(stdfs::file_size(job.path() / "package" / kTop / "a.txt"), 4000u);
}

TEST(CookbookExtractor, AnExistingPackageFolderOrLinkIsRefused) {
  dorv::testing::TempDir job("dorv-extract");
  // A plain package folder already present is refused and stays empty.
  stdfs::create_directory(job.path() / "package");
  EXPECT_EQ(extract(job.path(), hostile_archive("valid")).exit, 1);
  EXPECT_TRUE(tree(job.path() / "package").empty());

  dorv::testing::TempDir linked("dorv-extract");
  dorv::testing::TempDir elsewhere("dorv-extract-target");
  // Following this link would write into the other temp folder, so its tree must stay empty.
  stdfs::create_directory_symlink(elsewhere.path(), linked.path() / "package");
  EXPECT_EQ(extract(linked.path(), hostile_archive("valid")).exit, 1);
  EXPECT_TRUE(tree(elsewhere.path()).empty());
}

// extract_archive turns each run's ending into a code. Each run's environment carries a mark so
// that any process left behind can be found and counted afterwards.
TEST(CookbookExtractor, TheProgramReadsOnlyTheEnding) {
  dorv::testing::TempDir dir("dorv-extract");
  // Every process of an extractor run carries this mark in its environment from its start.
  const std::string mark = "DORV_TEST_EXTRACTOR=" + dir.path().string();
  int jobs = 0;
  auto run = [&](const std::string& archive, const std::string& search_path, std::chrono::milliseconds limit) {
    // The counter gives every run its own job folder.
    stdfs::path job = dir.path() / ("job-" + std::to_string(jobs++));
    stdfs::create_directories(job);
    stdfs::copy_file(hostile_archive(archive), job / "archive.zip");
    // The search path decides which python3 runs: an empty or nonexistent path finds none, and a
    // path holding a fake runs that script.
    ChildCommand command = extractor_command(find_python3(search_path), job, kTop);
    // Appended to the command's environment, so the fake scripts and whatever they exec inherit
    // the mark.
    command.env->push_back(mark);
    auto done = extract_archive(command, limit);
    return done ? std::string("ok") : done.error();
  };
  // A fake python that exits at once with a nonzero status; the run below expects it reported as
  // python_version_required.
  const auto old_python = fake_python(dir.path() / "old", "exit 78");
  // exec replaces the script's shell with the sleep, so the long-lived process is one that carries
  // the mark.
  const auto hanging_python = fake_python(dir.path() / "hang", "exec /bin/sleep 3600");
  // None of these endings is meant to come from the limit, which a loaded machine must not reach.
  EXPECT_EQ(run("valid", kSystemSearchPath, kPatience), "ok");
  EXPECT_EQ(run("symlink", kSystemSearchPath, kPatience), "unsafe_archive");
  EXPECT_EQ(run("descriptor_missing", kSystemSearchPath, kPatience), "unsafe_archive");
  EXPECT_EQ(run("valid", "", kPatience), "python_unavailable");
  EXPECT_EQ(run("valid", (dir.path() / "nothing-here").string(), kPatience), "python_unavailable");
  EXPECT_EQ(run("valid", old_python.string(), kPatience), "python_version_required");
  // An extractor that never ends is killed at the limit, however far it got: nothing of it runs on.
  EXPECT_EQ(run("valid", hanging_python.string(), std::chrono::milliseconds(300)), "extraction_timeout");
  const auto left = dorv::testing::processes_with_environment_entry(mark);
  EXPECT_TRUE(left.empty()) << left.size() << " extractor processes run on";
  // Kills leftovers so a failing run does not leave hour-long sleeps behind.
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

// --- the download ---

std::string code_of(const Result<std::string>& body) { return body ? "(ok)" : body.error(); }

constexpr std::size_t kMiB = 1024 * 1024;

TEST(CookbookDownload, LimitsStatusesAndTransportsEndInTheirCodes) {
  dorv::testing::TempDir files("dorv-archives");
  write_file(files.path() / "small", std::string(1000, 'k'));
  // 20 MiB is the download cap: exactly the cap succeeds, one byte more is archive_too_large.
  write_file(files.path() / "cap", std::string(20 * kMiB, 'c'));
  write_file(files.path() / "over", std::string(20 * kMiB + 1, 'o'));
  auto file = [&](const char* name) { return (files.path() / name).string(); };
  Json script = {
      {"/small", {{"file", file("small")}}},
      {"/cap", {{"file", file("cap")}}},
      {"/over", {{"file", file("over")}}},
      {"/moved", {{"status", 302}, {"location", "/small"}}},
      {"/gone", {{"status", 404}}},
      {"/error", {{"status", 500}}},
      {"/drop", {{"file", file("cap")}, {"drop_after", 1000}}},
      {"/stall", {{"file", file("small")}, {"stall_after", 10}}},
  };
  ArchivePeer peer({.script = script});
  // Reports either "size N" or the error code, with 120 s as the default limit.
  auto get = [&](const std::string& url, std::chrono::seconds limit = std::chrono::seconds(120)) {
    ArchiveFetch fetch;
    fetch.limit = limit;
    auto body = download_archive(url, fetch);
    return body ? "size " + std::to_string(body->size()) : body.error();
  };
  EXPECT_EQ(get(peer.url("/small")), "size 1000");
  // The same server reached by the name localhost is still accepted over plain http.
  EXPECT_EQ(get(peer.url("/small", "http", "localhost")), "size 1000");
  EXPECT_EQ(get(peer.url("/cap")), "size " + std::to_string(20 * kMiB));
  EXPECT_EQ(get(peer.url("/over")), "archive_too_large");
  // A 302 is not followed: the answer is archive_unavailable, like 404 and 500.
  EXPECT_EQ(get(peer.url("/moved")), "archive_unavailable");
  EXPECT_EQ(get(peer.url("/gone")), "archive_unavailable");
  EXPECT_EQ(get(peer.url("/error")), "archive_unavailable");
  // The peer closes the connection after 1000 bytes of the 20 MiB body, so a partial body is
  // download_failed.
  EXPECT_EQ(get(peer.url("/drop")), "download_failed");
  // A stall past a shortened limit.
  EXPECT_EQ(get(peer.url("/stall"), std::chrono::seconds(1)), "download_failed");
  // Schemes other than http and https are refused with download_failed.
  EXPECT_EQ(get("ftp://127.0.0.1/small"), "download_failed");
  EXPECT_EQ(get("file:///etc/passwd"), "download_failed");
  // The redirect's target was never asked for.
  auto asked = peer.requests();
  // "/small" was fetched only by the two direct requests above; the 302's location was never
  // requested.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/small"), 2);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/moved"), 1);
}

TEST(CookbookDownload, PlainHttpReachesOnlyThisMachineAndNoProxy) {
  dorv::testing::TempDir files("dorv-archives");
  write_file(files.path() / "small", "kit");
  ArchivePeer peer({.script = {{"/small", {{"file", (files.path() / "small").string()}}}}});
  ArchivePeer proxy({});
  ArchiveFetch fetch;
  fetch.limit = std::chrono::seconds(5);

  // A name that is not this machine's, pinned to loopback so that a fault would stay here.
  fetch.resolve = {"kits.example:" + std::to_string(peer.port()) + ":127.0.0.1"};
  auto remote = download_archive(peer.url("/small", "http", "kits.example"), fetch);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), "download_failed");
  // No request arrived, so the refusal happened before any connection.
  EXPECT_TRUE(peer.requests().empty());

  // Proxy variables are not followed: the archive comes straight from the server.
  for (const char* variable : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    dorv::testing::ScopedEnv set(variable, "http://127.0.0.1:" + std::to_string(proxy.port()));
    dorv::testing::ScopedEnv no_exceptions("no_proxy", std::nullopt);
    dorv::testing::ScopedEnv no_exceptions_upper("NO_PROXY", std::nullopt);
    auto body = download_archive(peer.url("/small"), {});
    ASSERT_TRUE(body) << variable << ": " << body.error();
    EXPECT_EQ(*body, "kit");
  }
  // The proxy peer saw nothing for any of the three variables.
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(CookbookDownload, HttpsTrustsOnlyItsRoots) {
  ws::testing::TestCertificates ours;
  ws::testing::TestCertificates foreign;
  dorv::testing::TempDir files("dorv-archives");
  write_file(files.path() / "small", "kit");
  ArchivePeer peer({.script = {{"/small", {{"file", (files.path() / "small").string()}}}},
                    .cert_file = ours.cert_file,
                    .key_file = ours.key_file});
  ArchiveFetch fetch;
  // The peer's certificate chains to this CA file, so the default fetch succeeds.
  fetch.ca_file = ours.ca_file;
  auto trusted = download_archive(peer.url("/small", "https"), fetch);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(*trusted, "kit");
  // The certificate names 127.0.0.1 and localhost only.
  fetch.resolve = {"kits.example:" + std::to_string(peer.port()) + ":127.0.0.1"};
  EXPECT_EQ(code_of(download_archive(peer.url("/small", "https", "kits.example"), fetch)), "download_failed");
  fetch.resolve.clear();
  // Same server and name, but a CA file that did not issue the certificate.
  fetch.ca_file = foreign.ca_file;
  EXPECT_EQ(code_of(download_archive(peer.url("/small", "https"), fetch)), "download_failed");
  // Plain http to a TLS port is no way around it either.
  EXPECT_EQ(code_of(download_archive(peer.url("/small", "http"), fetch)), "download_failed");
}

}  // namespace
}  // namespace dorv::edge::ws::cookbook

namespace dorv::edge::ws::cookbook {
namespace {

// A staging write that fails after extraction: the answer is "storage_unavailable", the
// receipt records it, and nothing of the staging stays.
TEST(CookbookPreparationSteps, AFailedStagingWriteRemovesTheStaging) {
  // Only the preview action runs here, and the staging failure stops it before the script could
  // run.
  const std::string archive = testing::kit_archive("Kit", "1.0", "print('never runs')\n");
  dorv::testing::TempDir files("dorv-archives");
  testing::write_file(files.path() / "kit.zip", archive);
  testing::ArchivePeer peer({.script = {{"/kit.zip", {{"file", (files.path() / "kit.zip").string()}}}}});
  // The two staging files are blocked in turn.
  for (const char* blocked : {"kit-request.json", "runner.py"}) {
    dorv::testing::TempDir store("dorv-prepare");
    const stdfs::path job = store.path() / "exec-1";
    // A non-empty folder sits where the staging file must be written, so that write fails after
    // extraction has succeeded.
    stdfs::create_directories(job / blocked / "in-the-way");
    Json receipt = {{"protocol", 1}, {"execution_id", "exec-1"}, {"state", "preparing"}, {"steps", Json::array()}};
    CookbookPreparationRequest request{
        .execution_dir = job,
        .store_root = store.path(),
        .start = {.name = "Kit", .version = "1.0", .archive_sha256 = sha256_hex(archive), .action = "preview",
                  .answers = Json::object(), .digest = std::nullopt},
        .expected = {"http://127.0.0.1/api", "user-1", "tenant_1", "dev-1"},
        .archive_url = peer.url("/kit.zip"),
        .receipt = receipt,
        .now = [] { return std::uint64_t{77}; },
    };
    KitPreparationOptions options;
    options.search_path = testing::kSystemSearchPath;
    options.extraction_limit = testing::kPatience;  // the extraction must succeed, however slow
    auto answer = KitPreparation(options).prepare(request);
    ASSERT_FALSE(answer) << blocked;
    EXPECT_EQ(answer.error(), "storage_unavailable") << blocked;
    Json written = testing::read_json_file(job / "receipt.json");
    EXPECT_EQ(written["state"], "failed") << blocked;
    EXPECT_EQ(written["error"], "storage_unavailable") << blocked;
    EXPECT_EQ(written["updated_at"], 77) << blocked;
    // Both the downloaded archive and the unpacked package are removed on this failure.
    for (const char* gone : {"archive.zip", "package"}) EXPECT_FALSE(stdfs::exists(job / gone)) << blocked << ": " << gone;
    // kit-request.json is written before runner.py, so when runner.py is blocked the already
    // written request must be removed too; in the other case it is the blocking folder itself.
    if (std::string(blocked) == "runner.py") EXPECT_FALSE(stdfs::exists(job / "kit-request.json"));
  }
}

}  // namespace
}  // namespace dorv::edge::ws::cookbook
