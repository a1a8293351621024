/*
 * Tests the update path: minisign signatures made by the minisign command-line tool, the update
 * manifest and version order, and the updater's check, download and install steps, including the
 * extension that runs them for a page. The Signatures fixture creates two key pairs and a
 * 200011-byte package in a fresh temporary folder for each test. UpdaterFlow builds on it,
 * pointing TMPDIR inside that folder and replacing the network with UpdaterIo lambdas. Those
 * lambdas serve `manifest_` and the file at `served_` and record every URL fetched. The helpers
 * shell out to the minisign and base64 programs, so both must be on PATH.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/shell/extensions/minisign.hpp"
#include "dorv/shell/extensions/updater.hpp"
#include "dorv/shell/testing/fake_app.hpp"

namespace dorv::shell {
namespace {

namespace fs = std::filesystem;
using dorv::testing::run_command;
using dorv::testing::ScopedEnv;
using dorv::testing::TempDir;

// Reads the file in binary mode so the signature and package bytes come back unchanged. A missing
// file gives an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream truncates the file and is flushed and closed when the statement ends, so
// the bytes are on disk before the next line runs.
void write_all(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The bytes pass through printf's %s, so backslashes and percent signs are not interpreted. The
// -w0 flag keeps the Base64 on one unwrapped line, as a manifest field holds it.
std::string base64(const std::string& bytes) {
  auto result = run_command("printf '%s' '" + bytes + "' | base64 -w0");
  return result.output;
}

// Encodes a whole file. A missing file gives empty output with a failing status that is not
// checked.
std::string base64_file(const fs::path& path) { return run_command("base64 -w0 '" + path.string() + "'").output; }

// A minisign key pair made with the minisign program in `dir`.
struct KeyPair {
  fs::path pub, sec;
  // The Base64 of the whole public key file, comments included.
  std::string pub_b64;  // as the configuration holds it
};

// The -W flag leaves the secret key unencrypted, so the later `minisign -S` runs without a
// password prompt. EXPECT rather than ASSERT lets the helper still return when generation fails.
KeyPair make_keys(const fs::path& dir, const std::string& name) {
  KeyPair keys{dir / (name + ".pub"), dir / (name + ".key"), {}};
  auto made = run_command("minisign -G -W -p '" + keys.pub.string() + "' -s '" + keys.sec.string() + "' >/dev/null 2>&1");
  EXPECT_EQ(made.status, 0) << "minisign -G";
  keys.pub_b64 = base64_file(keys.pub);
  return keys;
}

// Signs `file` and answers the Base64 text of its signature file, as a manifest carries it.
std::string sign(const KeyPair& keys, const fs::path& file, const std::string& trusted, bool legacy = false) {
  // Any older .minisig is removed first. A failed signing then yields an empty signature instead
  // of a stale one from an earlier call.
  fs::path sig = file.string() + ".minisig";
  fs::remove(sig);
  // The -l flag makes a legacy signature over the file itself, and the default signs a hash of it.
  // The -t flag sets the trusted comment that the global signature covers.
  auto signed_ = run_command(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + keys.sec.string() +
                             "' -m '" + file.string() + "' -t '" + trusted + "' >/dev/null 2>&1");
  EXPECT_EQ(signed_.status, 0) << "minisign -S";
  return base64_file(sig);
}

class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = make_keys(dir_.path(), "good");
    other_ = make_keys(dir_.path(), "other");
    file_ = dir_.path() / "package.AppImage";
    // The long run of 'a' puts byte 1000, which the tamper test changes, well inside the file.
    write_all(file_, std::string(200000, 'a') + "the package");
  }
  TempDir dir_{"dorv-updater"};
  KeyPair keys_, other_;
  fs::path file_;
};

TEST_F(Signatures, AGoodSignatureVerifies) {
  // Both signature forms are checked through the file path and again through the in-memory parse
  // and verify functions.
  for (bool legacy : {false, true}) {
    auto signature = sign(keys_, file_, "timestamp:1\tfile:package.AppImage", legacy);
    auto verified = verify_update_file(keys_.pub_b64, signature, file_);
    EXPECT_TRUE(verified) << (legacy ? "legacy: " : "prehashed: ") << verified.error();
    // The in-memory form agrees.
    auto key = parse_minisign_public_key(keys_.pub_b64);
    auto sig = parse_minisign_signature(signature);
    ASSERT_TRUE(key && sig);
    // A default signature is the prehashed form, and only `-l` gives the legacy one.
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1\tfile:package.AppImage");
    EXPECT_TRUE(minisign_verify(*key, *sig, read_all(file_)));
  }
  // The key file's text and the signature file's text are accepted as they are, too.
  auto signature = sign(keys_, file_, "plain");
  EXPECT_TRUE(verify_update_file(read_all(keys_.pub), read_all(file_.string() + ".minisig"), file_));
  EXPECT_TRUE(verify_update_file(keys_.pub_b64, signature, file_));
}

TEST_F(Signatures, ATamperedFileIsRefused) {
  auto signature = sign(keys_, file_, "trusted");
  std::string bytes = read_all(file_);
  // Changes one byte of the 'a' run; the signature is left as it was.
  bytes[1000] = 'b';
  write_all(file_, bytes);
  auto verified = verify_update_file(keys_.pub_b64, signature, file_);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "the update's signature check failed: the signature does not match the file");
}

TEST_F(Signatures, AnotherKeyIsRefused) {
  auto signature = sign(other_, file_, "trusted");
  auto verified = verify_update_file(keys_.pub_b64, signature, file_);
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().find("the signature was made with key"), std::string::npos) << verified.error();

  // Another key carrying the configured key's id is refused by the signatures themselves.
  auto good = parse_minisign_public_key(keys_.pub_b64).value();
  auto impostor = parse_minisign_public_key(other_.pub_b64).value();
  impostor.key_id = good.key_id;
  auto sig = parse_minisign_signature(sign(keys_, file_, "trusted")).value();
  auto refused = minisign_verify(impostor, sig, read_all(file_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the signature's trusted comment does not match its global signature");
}

TEST_F(Signatures, ATamperedTrustedCommentIsRefused) {
  sign(keys_, file_, "timestamp:1\tfile:package.AppImage");
  std::string text = read_all(file_.string() + ".minisig");
  auto at = text.find("timestamp:1");
  ASSERT_NE(at, std::string::npos);
  // Both texts are 11 characters long. Only the trusted comment changes, and the file signature
  // itself still holds, so only the global signature check can catch it.
  text.replace(at, 11, "timestamp:2");
  auto verified = verify_update_file(keys_.pub_b64, base64(text), file_);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(),
            "the update's signature check failed: the signature's trusted comment does not match its global signature");
}

TEST_F(Signatures, TextThatIsNotMinisignIsRefused) {
  auto signature = sign(keys_, file_, "trusted");
  std::string text = read_all(file_.string() + ".minisig");
  // The cases are: an empty string; text that is not Base64; Base64 of text that is not minisign;
  // an untrusted comment with too few signature bytes; and the first half of a real signature
  // file. Every one gets the same "not a minisign signature" prefix.
  const std::string bad[] = {"", "not base64 at all!", base64("hello"), base64("untrusted comment: x\nAAAA\n"),
                             base64(text.substr(0, text.size() / 2))};
  for (const auto& sig : bad) {
    auto verified = verify_update_file(keys_.pub_b64, sig, file_);
    ASSERT_FALSE(verified) << sig;
    EXPECT_TRUE(verified.error().starts_with("the update's signature is invalid: not a minisign signature"))
        << verified.error();
  }
  // A Base64 string that is not a key, and the empty string, are both refused.
  EXPECT_FALSE(parse_minisign_public_key("bm90IGEga2V5"));
  EXPECT_FALSE(parse_minisign_public_key(""));
}

TEST(UpdateManifest, ReadsTheLinuxPackage) {
  // Only the linux-x86_64 entry is taken from the platforms; the others are ignored. The "notes"
  // field is carried through.
  auto release = parse_update_manifest(R"({"version":"0.6.0","notes":"n","pub_date":"2026-01-01T00:00:00Z",
    "platforms":{"darwin-aarch64":{"url":"https://x/mac","signature":"s0"},
                 "linux-x86_64":{"url":"https://x/app.AppImage","signature":"s1"}}})");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "0.6.0");
  EXPECT_EQ(release->notes, "n");
  EXPECT_EQ(release->url, "https://x/app.AppImage");
  EXPECT_EQ(release->signature, "s1");

  // When both entries exist, linux-x86_64-appimage is preferred over linux-x86_64.
  auto preferred = parse_update_manifest(R"({"version":"1.0.0","platforms":{
    "linux-x86_64":{"url":"https://x/a","signature":"s1"},
    "linux-x86_64-appimage":{"url":"https://x/b","signature":"s2"}}})");
  ASSERT_TRUE(preferred);
  EXPECT_EQ(preferred->url, "https://x/b");

  // Without a platforms object, a top-level url and signature are taken as the Linux package.
  auto flat = parse_update_manifest(R"({"version":"1.0.0","url":"https://x/c","signature":"s3"})");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->url, "https://x/c");

  // The version is checked before any platform lookup, so `{"platforms":{}}` fails on the version.
  // A version such as "soon" is refused too, and the signature is checked before the url.
  const std::pair<const char*, const char*> bad[] = {
      {"<html>", "the update manifest is not JSON: "},
      {"[1]", "the update manifest is not a JSON object"},
      {R"({"platforms":{}})", "the update manifest has no valid \"version\""},
      {R"({"version":"soon","url":"https://x","signature":"s"})", "the update manifest has no valid \"version\""},
      {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://x","signature":"s"}}})",
       "the update manifest names no package for linux-x86_64"},
      {R"({"version":"1.0.0"})", "the update manifest names no package for linux-x86_64"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://x"}}})",
       "the update manifest's linux-x86_64 package has no \"signature\""},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "the update manifest's linux-x86_64 package has no \"url\""},
  };
  for (const auto& [text, error] : bad) {
    auto parsed = parse_update_manifest(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(parsed.error().starts_with(error)) << parsed.error();
  }
}

TEST(UpdateManifest, ComparesVersions) {
  EXPECT_EQ(compare_versions("0.5.1", "0.5.1"), 0);
  // A leading "v" is ignored, and "0.5.10" is above "0.5.9" because each part is compared as a
  // number.
  EXPECT_EQ(compare_versions("v0.6.0", "0.5.1"), 1);
  EXPECT_EQ(compare_versions("0.5.10", "0.5.9"), 1);
  // A pre-release ranks below its release. Numeric pre-release parts compare as numbers, so
  // beta.11 is above beta.2, and an alphanumeric part ranks above a numeric one.
  EXPECT_EQ(compare_versions("1.0.0-beta.2", "1.0.0"), -1);
  EXPECT_EQ(compare_versions("1.0.0-beta.11", "1.0.0-beta.2"), 1);
  EXPECT_EQ(compare_versions("1.0.0-alpha", "1.0.0-1"), 1);
  // Build metadata after "+" is ignored for order.
  EXPECT_EQ(compare_versions("1.0.0+build.5", "1.0.0"), 0);
  // Two parts, a leading zero or an empty pre-release make the version unreadable, so no order is
  // given.
  EXPECT_EQ(compare_versions("1.0", "1.0.0"), std::nullopt);
  EXPECT_EQ(compare_versions("01.0.0", "1.0.0"), std::nullopt);
  EXPECT_EQ(compare_versions("1.0.0-", "1.0.0"), std::nullopt);
}

// The updater's steps against local files standing in for the network.
class UpdaterFlow : public Signatures {
 protected:
  void SetUp() override {
    // The base SetUp runs first so the keys and package exist. The tmp folder is then created
    // because TMPDIR already points at it.
    Signatures::SetUp();
    fs::create_directories(tmp_);
    // The settings hold one endpoint, the good key and the current version 0.5.1.
    settings_ = UpdaterSettings{{"https://updates.example/latest.json"}, keys_.pub_b64, "0.5.1"};
    // The size limit is ignored; every endpoint gets the current `manifest_`.
    io_.fetch_text = [this](const std::string& url, std::size_t) -> Result<std::string> {
      fetched_urls_.push_back(url);
      return manifest_;
    };
    // Copies `served_` to the target and reports progress once, with the full size as both
    // numbers.
    io_.fetch_file = [this](const std::string& url, const fs::path& to,
                            const std::function<void(std::uint64_t, std::uint64_t)>& progress) -> Status {
      fetched_urls_.push_back(url);
      std::string bytes = read_all(served_);
      write_all(to, bytes);
      progress(bytes.size(), bytes.size());
      return {};
    };
  }
  std::string manifest_for(const std::string& version, const std::string& signature) {
    return Json{{"version", version},
                {"platforms", {{"linux-x86_64", {{"url", "https://updates.example/app.AppImage"}, {"signature", signature}}}}}}
        .dump();
  }
  bool tmp_is_empty() const { return fs::is_empty(tmp_); }

  // Both `tmp_` and `tmpdir_` use `dir_`, which the base class builds first. TMPDIR is therefore
  // set at construction, before any updater step runs.
  fs::path tmp_ = dir_.path() / "tmp";
  ScopedEnv tmpdir_{"TMPDIR", (dir_.path() / "tmp").string()};
  UpdaterSettings settings_;
  UpdaterIo io_;
  std::string manifest_;
  fs::path served_;
  std::vector<std::string> fetched_urls_;
};

TEST_F(UpdaterFlow, ChecksDownloadsVerifiesAndInstalls) {
  served_ = file_;
  manifest_ = manifest_for("0.5.1", sign(keys_, file_, "t"));
  auto same = updater_check(settings_, io_);
  ASSERT_TRUE(same) << same.error();
  // The check succeeds but finds no newer version.
  EXPECT_FALSE(*same);  // not newer

  manifest_ = manifest_for("0.6.0", sign(keys_, file_, "t"));
  auto found = updater_check(settings_, io_);
  // `found` holds a result whose value is an optional update; `**found` below takes the update out
  // of both.
  ASSERT_TRUE(found && *found);
  std::uint64_t reported = 0;
  // Sums the second progress number. With this fake's single call, the sum equals the file size.
  auto downloaded = updater_download(settings_, **found, io_, [&](std::uint64_t, std::uint64_t n) { reported += n; });
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(reported, fs::file_size(file_));
  EXPECT_EQ(read_all(*downloaded), read_all(file_));
  // The folder the download was put in is open to its owner only.
  EXPECT_EQ(fs::status(downloaded->parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Not an AppImage: the refusal, nothing replaced.
  auto refused = install_update(*downloaded, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("does not run as an AppImage"), std::string::npos);

  fs::path appimage = dir_.path() / "Quorvanyle.AppImage";
  write_all(appimage, "old program");
  // Mode 0750. The replaced file must keep these permissions, not take those of the downloaded
  // file.
  fs::permissions(appimage, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec |
                                fs::perms::group_read | fs::perms::group_exec);
  auto installed = install_update(*downloaded, appimage);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_all(appimage), read_all(file_));
  EXPECT_EQ(fs::status(appimage).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_read |
                fs::perms::group_exec);
  int leftovers = 0;
  // Counts hidden files named after the AppImage; none may be left in its folder after the
  // install.
  for (const auto& entry : fs::directory_iterator(dir_.path())) leftovers += entry.path().filename().string().starts_with(".Quorvanyle");
  EXPECT_EQ(leftovers, 0);
}

TEST_F(UpdaterFlow, ATamperedDownloadIsDeletedAndNothingIsReplaced) {
  fs::path tampered = dir_.path() / "tampered";
  // The served file has one extra byte, while the manifest carries the signature of the original.
  write_all(tampered, read_all(file_) + "!");
  served_ = tampered;
  manifest_ = manifest_for("0.6.0", sign(keys_, file_, "t"));
  auto found = updater_check(settings_, io_);
  ASSERT_TRUE(found && *found);
  auto downloaded = updater_download(settings_, **found, io_, [](std::uint64_t, std::uint64_t) {});
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), "the update's signature check failed: the signature does not match the file");
  // The refused download is deleted, so TMPDIR is empty again.
  EXPECT_TRUE(tmp_is_empty());

  // A signature that is not minisign's is refused before anything is downloaded.
  fetched_urls_.clear();
  manifest_ = manifest_for("0.6.0", base64("just text"));
  found = updater_check(settings_, io_);
  ASSERT_TRUE(found && *found);
  downloaded = updater_download(settings_, **found, io_, [](std::uint64_t, std::uint64_t) {});
  ASSERT_FALSE(downloaded);
  EXPECT_TRUE(downloaded.error().starts_with("the update's signature is invalid")) << downloaded.error();
  // Only the manifest was fetched. The signature is parsed before the package is asked for.
  EXPECT_EQ(fetched_urls_, std::vector<std::string>{"https://updates.example/latest.json"});
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(UpdaterFlow, BadManifestsAndUnreachableEndpointsAreErrors) {
  manifest_ = "not json";
  auto bad = updater_check(settings_, io_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("the update manifest is not JSON")) << bad.error();

  // Every endpoint fails. The answer names each endpoint with its own error after a common prefix.
  io_.fetch_text = [](const std::string& url, std::size_t) -> Result<std::string> { return Err(url + ": refused"); };
  auto unreachable = updater_check(settings_, io_);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "no update endpoint answered: https://updates.example/latest.json: refused");

  // The real network path takes HTTPS only.
  auto plain = https_updater_io().fetch_text("http://127.0.0.1:9/latest.json", 1024);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "update URL must use https: http://127.0.0.1:9/latest.json");
}

TEST_F(UpdaterFlow, TheExtensionRunsTheStepsForThePage) {
  served_ = file_;
  manifest_ = manifest_for("0.6.0", sign(keys_, file_, "t"));
  auto app = testing::FakeApp::create();
  app->mutable_context().config.version = "0.5.1";
  // The updater's settings come from the app's plugin configuration, not from the fixture's
  // `settings_`.
  app->mutable_context().config.plugins.emplace(
      "updater", Json{{"endpoints", Json::array({"https://updates.example/latest.json"})}, {"pubkey", keys_.pub_b64}});
  auto ext = make_updater_extension(io_);
  ASSERT_TRUE(ext.setup(*app));

  // Sends one command to the extension and waits for its answer through a promise, up to
  // kEventuallyLimit. A handler that answers late or never then fails the test instead of hanging
  // it.
  auto call = [&](const std::string& op, Json args) {
    auto answer = std::make_shared<std::promise<std::pair<bool, Json>>>();
    InvokeRequest request{"plugin:updater|" + op, std::move(args), "main", app,
                          Responder([answer](bool ok, std::string body) { answer->set_value({ok, Json::parse(body)}); })};
    EXPECT_TRUE(ext.handle(request, op));
    auto answered = answer->get_future();
    if (answered.wait_for(dorv::testing::kEventuallyLimit) != std::future_status::ready) {
      ADD_FAILURE() << op << ": no answer";
      return std::pair<bool, Json>{false, Json("no answer")};
    }
    return answered.get();
  };
  auto [checked, update] = call("check", Json::object());
  ASSERT_TRUE(checked) << update;
  EXPECT_EQ(update["version"], "0.6.0");
  EXPECT_EQ(update["currentVersion"], "0.5.1");
  // The check answers with an unsigned resource id, which the later calls use to name the pending
  // update.
  ASSERT_TRUE(update["rid"].is_number_unsigned());

  // "__CHANNEL__:7" makes the download report on channel 7: a Started message, one Progress
  // message for the fake's single progress call, then Finished. The install afterwards fails
  // because no AppImage is running.
  auto [installed, message] = call("download_and_install", Json{{"rid", update["rid"]}, {"onEvent", "__CHANNEL__:7"}});
  EXPECT_FALSE(installed);
  EXPECT_NE(message.get<std::string>().find("does not run as an AppImage"), std::string::npos) << message;
  auto events = app->channel_messages();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload["event"], "Started");
  EXPECT_EQ(events[1].payload["event"], "Progress");
  EXPECT_EQ(events[2].payload, Json({{"event", "Finished"}}));
  EXPECT_EQ(events[0].event, "7");

  // An id that no check has returned is refused with its number.
  auto [missing, why] = call("install", Json{{"rid", 999u}});
  EXPECT_FALSE(missing);
  EXPECT_EQ(why, "no pending update with id 999");
}

}  // namespace
}  // namespace dorv::shell
