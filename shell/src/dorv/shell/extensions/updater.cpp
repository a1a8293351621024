/*
 * Finds, downloads, signature-checks and installs AppImage updates. updater_check reads the first
 * answering manifest endpoint and reports only a strictly newer version. updater_download fetches
 * the package into a fresh 0700 folder and verifies it with the configured minisign key.
 * install_update copies the verified file beside the running AppImage and renames it into place.
 * The extension stores each checked release in UpdaterState under a "rid" id; "download",
 * "install" and "download_and_install" look that id up, run on the blocking pool, and record the
 * verified file so that a later "install" can reuse it.
 */
#include "dorv/shell/extensions/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "dorv/common/log.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/shell/extensions/support.hpp"

namespace dorv::shell {

namespace fs = std::filesystem;

namespace {

// Caps on what is accepted: manifest text above 1 MiB is refused, and so is a package above 2 GiB
// (2 << 30 = 2147483648 bytes).
constexpr std::size_t kManifestLimit = 1 << 20;                 // 1 MiB
constexpr std::uint64_t kPackageLimit = std::uint64_t(2) << 30;  // 2 GiB

auto updater_log() { return log::logger("dorv_shell::updater"); }

bool is_https(std::string_view url) {
  return url.size() > 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://");
}

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// The 19-digit cap keeps the value inside uint64 (the largest 19-digit number is below 2^64). A
// leading zero is refused unless the text is "0" alone, so "07" fails and "0" passes.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Strips a leading 'v', drops build metadata after '+', and splits the pre-release part after the
// first '-' into dot-separated identifiers, none of which may be empty. Example:
// "v1.2.3-beta.1+abc" gives 1, 2, 3 with pre-release {"beta", "1"}.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));
  Version v;
  auto dash = text.find('-');
  auto core = text.substr(0, dash);
  if (dash != std::string_view::npos) {
    auto pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    while (true) {
      auto dot = pre.find('.');
      auto part = pre.substr(0, dot);
      if (part.empty()) return std::nullopt;
      v.pre.emplace_back(part);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto value = number(core.substr(0, dot));
    if (!value) return std::nullopt;
    *fields[i] = *value;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  return v;
}

// Returns -1, 0 or 1. Numeric identifiers compare by value, so "2" < "10"; other identifiers
// compare bytewise. When one list is a prefix of the other, the longer list is newer, so "alpha" <
// "alpha.1".
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A release is newer than any of its pre-releases.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    auto na = number(a[i]), nb = number(b[i]);
    if (na && nb) {
      if (*na != *nb) return *na < *nb ? -1 : 1;
    } else if (na || nb) {
      return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A private folder for downloads (0700).
Result<fs::path> make_private_dir() {
  // mkdtemp creates the folder with mode 0700 and a unique name, so concurrent downloads never
  // share a folder.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = fmt::format("{}/dorv-update-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (!::mkdtemp(pattern.data())) return Err(fmt::format("create download folder: {}", std::strerror(errno)));
  return fs::path(pattern);
}

// libcurl ------------------------------------------------------------------------------

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// Protocols are limited to HTTPS, and so are redirects, with at most 5 of them. FAILONERROR makes
// an HTTP error status fail the transfer. NOSIGNAL keeps curl from using signals for timeouts on
// worker threads. A null handle is returned when curl cannot start, and callers check for it.
std::unique_ptr<CURL, CurlDeleter> https_handle(const std::string& url) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return curl;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that stalls (under 1 byte/s for a minute) is given up.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "dorv-desktop-updater");
  return curl;
}

struct TextSink {
  std::string body;
  std::size_t limit;
  bool overflow = false;
};

// Returning 0 instead of `n` makes curl abort with a write error. The overflow flag lets the
// caller report the size limit instead of that generic error. Nothing is appended once a chunk
// would pass the limit.
size_t on_text(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<TextSink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->overflow = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

struct FileSink {
  int fd;
  CURL* curl;
  std::uint64_t written = 0;
  bool overflow = false;
  bool write_failed = false;
  const std::function<void(std::uint64_t, std::uint64_t)>* progress;
};

// Loops until the whole chunk is written, because write may store fewer bytes than asked. Each
// progress call gets the Content-Length (0 when the server sent none) and the size of this chunk.
size_t on_file(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  size_t n = size * count;
  if (sink->written + n > kPackageLimit) {
    sink->overflow = true;
    return 0;
  }
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      sink->write_failed = true;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  sink->written += n;
  if (*sink->progress) {
    curl_off_t length = -1;
    curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    (*sink->progress)(length > 0 ? static_cast<std::uint64_t>(length) : 0, n);
  }
  return n;
}

// Non-HTTPS URLs are refused before curl is involved. The whole request, redirects included, is
// limited to 60 seconds.
Result<std::string> curl_fetch_text(const std::string& url, std::size_t limit) {
  if (!is_https(url)) return Err(fmt::format("update URL must use https: {}", url));
  auto curl = https_handle(url);
  if (!curl) return Err("could not start an HTTPS request");
  TextSink sink{{}, limit};
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_text);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  CURLcode rc = curl_easy_perform(curl.get());
  if (sink.overflow) return Err(fmt::format("{}: answer larger than {} bytes", url, limit));
  if (rc != CURLE_OK) return Err(fmt::format("{}: {}", url, curl_easy_strerror(rc)));
  return sink.body;
}

// O_EXCL means the target must not exist yet, and 0600 keeps the file private. The only time
// limits are the connect timeout and the stall rule, so a slow but steady download may take any
// time. MAXFILESIZE_LARGE lets curl refuse an announced size above the cap before any data
// arrives.
Status curl_fetch_file(const std::string& url, const fs::path& to,
                       const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  if (!is_https(url)) return Err(fmt::format("update URL must use https: {}", url));
  auto curl = https_handle(url);
  if (!curl) return Err("could not start an HTTPS request");
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err(fmt::format("create {}: {}", to.string(), std::strerror(errno)));
  FileSink sink{fd, curl.get(), 0, false, false, &progress};
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_file);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kPackageLimit));
  CURLcode rc = curl_easy_perform(curl.get());
  // fsync runs before close, so a successful result means the bytes reached the disk.
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // Overflow and write failure are checked before curl's code, because either of them is what made
  // curl report a write error.
  if (sink.overflow) return Err(fmt::format("{}: package larger than {} bytes", url, kPackageLimit));
  if (sink.write_failed) return Err(fmt::format("write {}: {}", to.string(), std::strerror(errno)));
  if (rc != CURLE_OK) return Err(fmt::format("{}: {}", url, curl_easy_strerror(rc)));
  if (!synced) return Err(fmt::format("write {}: {}", to.string(), std::strerror(errno)));
  return {};
}

// The extension's state ------------------------------------------------------------------

struct PendingUpdate {
  // Path of a downloaded file whose signature has already been checked; empty until a download
  // succeeds.
  UpdateRelease release;
  std::optional<fs::path> verified;
};

struct UpdaterState {
  std::mutex mutex;
  // Ids start at 1 and only grow, so each check within a run gets a rid that no other release has.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, PendingUpdate> updates;
};

// Empty notes or date are sent to the page as null rather than "".
Json release_json(std::uint64_t id, const UpdaterSettings& settings, const UpdateRelease& release) {
  return Json{{"rid", id},
              {"currentVersion", settings.current_version},
              {"version", release.version},
              {"date", release.pub_date.empty() ? Json(nullptr) : Json(release.pub_date)},
              {"body", release.notes.empty() ? Json(nullptr) : Json(release.notes)},
              {"rawJson", release.raw}};
}

// The number after the prefix is read with strtoull, which yields 0 when no digits follow.
std::optional<Channel> event_channel(const InvokeRequest& request, const Json& args) {
  auto text = json_string(args, "onEvent");
  if (!text || !text->starts_with(kChannelPrefix)) return std::nullopt;
  auto id = std::strtoull(text->c_str() + std::strlen(kChannelPrefix), nullptr, 10);
  return request.channel(id);
}

// Removes the file and then its folder. Folder removal only succeeds when the folder is empty, and
// errors are ignored, so this can be called on a partly created download.
void remove_download(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(file.parent_path(), ec);
}

}  // namespace

// Two manifest shapes are accepted: a "platforms" object, where the AppImage key is tried before
// the plain one, or a flat object with a top-level "url". When "platforms" is an object with
// neither key, a top-level "url" is not consulted.
Result<UpdateRelease> parse_update_manifest(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return Err(fmt::format("the update manifest is not JSON: {}", parsed.error()));
  if (!parsed->is_object()) return Err("the update manifest is not a JSON object");
  const Json& manifest = *parsed;
  UpdateRelease release;
  release.raw = manifest;
  auto version = json_string(manifest, "version");
  // The version must parse, but it is stored as the original text, so a leading 'v' or build
  // metadata is kept.
  if (!version || !parse_version(*version)) return Err("the update manifest has no valid \"version\"");
  release.version = *version;
  release.notes = json_string(manifest, "notes").value_or("");
  release.pub_date = json_string(manifest, "pub_date").value_or("");

  const Json* package = nullptr;
  if (const Json* platforms = json_member(manifest, "platforms"); platforms && platforms->is_object()) {
    for (auto key : {"linux-x86_64-appimage", "linux-x86_64"}) {
      if (const Json* entry = json_member(*platforms, key); entry && entry->is_object()) {
        package = entry;
        break;
      }
    }
  } else if (json_member(manifest, "url")) {
    package = &manifest;
  }
  if (!package) return Err(fmt::format("the update manifest names no package for {}", kUpdaterTarget));
  auto url = json_string(*package, "url");
  auto signature = json_string(*package, "signature");
  if (!url || url->empty()) return Err(fmt::format("the update manifest's {} package has no \"url\"", kUpdaterTarget));
  if (!signature || signature->empty()) {
    return Err(fmt::format("the update manifest's {} package has no \"signature\"", kUpdaterTarget));
  }
  release.url = *url;
  release.signature = *signature;
  return release;
}

// Nothing when either side does not parse. Example: "1.2.3" against "1.2.3-rc.1" has equal fields
// and an empty pre-release list on the left, so it answers 1.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (auto [x, y] : {std::pair{va->major, vb->major}, {va->minor, vb->minor}, {va->patch, vb->patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  return compare_pre(va->pre, vb->pre);
}

// Non-string endpoint entries are skipped silently. The public key is parsed here so that a bad
// key is reported before any network work.
Result<UpdaterSettings> updater_settings(const AppConfig& config) {
  const Json* section = config.plugin("updater");
  if (!section || !section->is_object()) return Err("the updater is not configured");
  UpdaterSettings settings;
  if (const Json* endpoints = json_member(*section, "endpoints"); endpoints && endpoints->is_array()) {
    for (const auto& entry : *endpoints) {
      if (entry.is_string()) settings.endpoints.push_back(entry.get<std::string>());
    }
  }
  if (settings.endpoints.empty()) return Err("the updater has no endpoints");
  settings.pubkey = json_string(*section, "pubkey").value_or("");
  if (auto key = parse_minisign_public_key(settings.pubkey); !key) {
    return Err(fmt::format("the updater's public key is invalid: {}", key.error()));
  }
  settings.current_version = config.version;
  return settings;
}

UpdaterIo https_updater_io() { return UpdaterIo{curl_fetch_text, curl_fetch_file}; }

// Endpoints are tried in order, and only a failed fetch moves on to the next one. The first
// endpoint that answers decides, even when its manifest is invalid. An equal or older version
// answers an empty optional rather than an error.
Result<std::optional<UpdateRelease>> updater_check(const UpdaterSettings& settings, const UpdaterIo& io) {
  std::string errors;
  for (const auto& endpoint : settings.endpoints) {
    auto text = io.fetch_text(endpoint, kManifestLimit);
    if (!text) {
      errors += (errors.empty() ? "" : "; ") + text.error();
      continue;
    }
    auto release = parse_update_manifest(*text);
    if (!release) return Err(release.error());
    auto order = compare_versions(release->version, settings.current_version);
    if (!order) return Err(fmt::format("the current version {} is not a version", settings.current_version));
    if (*order <= 0) return std::optional<UpdateRelease>();
    return std::optional<UpdateRelease>(std::move(*release));
  }
  return Err(fmt::format("no update endpoint answered: {}", errors));
}

Status verify_update_file(const std::string& pubkey, const std::string& signature, const fs::path& file) {
  auto key = parse_minisign_public_key(pubkey);
  if (!key) return Err(fmt::format("the updater's public key is invalid: {}", key.error()));
  auto sig = parse_minisign_signature(signature);
  if (!sig) return Err(fmt::format("the update's signature is invalid: {}", sig.error()));
  if (auto verified = minisign_verify_file(*key, *sig, file); !verified) {
    return Err(fmt::format("the update's signature check failed: {}", verified.error()));
  }
  return {};
}

// The package always lands as "update.AppImage" in a fresh private folder. On any failure the file
// and folder are removed; on success the caller owns both.
Result<fs::path> updater_download(const UpdaterSettings& settings, const UpdateRelease& release, const UpdaterIo& io,
                                  const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  // Refuse a signature that cannot be read before spending the download on it.
  if (auto sig = parse_minisign_signature(release.signature); !sig) {
    return Err(fmt::format("the update's signature is invalid: {}", sig.error()));
  }
  auto dir = make_private_dir();
  if (!dir) return Err(dir.error());
  fs::path file = *dir / "update.AppImage";
  if (auto fetched = io.fetch_file(release.url, file, progress); !fetched) {
    remove_download(file);
    return Err(fmt::format("download {}: {}", release.url, fetched.error()));
  }
  if (auto verified = verify_update_file(settings.pubkey, release.signature, file); !verified) {
    remove_download(file);
    return Err(verified.error());
  }
  return file;
}

// Copies into a hidden temporary file in the target's folder, sets its mode, syncs it, and renames
// it over the target. Because the copy sits in the same folder, the rename replaces the target in
// one step. Example: /opt/x/App.AppImage gets the temporary file /opt/x/.App.AppImage.XXXXXX.
Status install_update(const fs::path& verified, const std::optional<fs::path>& appimage) {
  if (!appimage) {
    return Err(
        "this copy of the program does not run as an AppImage, so the update cannot be installed in place; "
        "install the new version with your package manager or from the download page");
  }
  struct stat target {};
  if (::stat(appimage->c_str(), &target) != 0) {
    return Err(fmt::format("install: {}: {}", appimage->string(), std::strerror(errno)));
  }
  int in = ::open(verified.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Err(fmt::format("install: {}: {}", verified.string(), std::strerror(errno)));
  std::string temp_name = (appimage->parent_path() / fmt::format(".{}.XXXXXX", appimage->filename().string())).string();
  int out = ::mkostemp(temp_name.data(), O_CLOEXEC);
  if (out < 0) {
    int error = errno;
    ::close(in);
    return Err(fmt::format("install: cannot write beside {}: {}", appimage->string(), std::strerror(error)));
  }
  // Every failure after the temporary file exists goes through here, so both descriptors are
  // closed and no partial copy is left behind.
  auto fail = [&](std::string what) -> Status {
    ::close(in);
    ::close(out);
    ::unlink(temp_name.c_str());
    return Err(fmt::format("install: {}", what));
  };
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("read {}: {}", verified.string(), std::strerror(errno)));
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(fmt::format("write {}: {}", temp_name, std::strerror(errno)));
      done += w;
    }
  }
  // Keeps the target's permission bits and adds owner execute, e.g. 0644 becomes 0744 and 0755
  // stays 0755.
  if (::fchmod(out, (target.st_mode & 07777) | S_IXUSR) != 0 || ::fsync(out) != 0) {
    return fail(fmt::format("write {}: {}", temp_name, std::strerror(errno)));
  }
  ::close(in);
  // A failed close can mean unwritten data, so the temporary file is discarded instead of being
  // renamed.
  if (::close(out) != 0) {
    ::unlink(temp_name.c_str());
    return Err(fmt::format("install: write {}: {}", temp_name, std::strerror(errno)));
  }
  if (::rename(temp_name.c_str(), appimage->c_str()) != 0) {
    int error = errno;
    ::unlink(temp_name.c_str());
    return Err(fmt::format("install: replace {}: {}", appimage->string(), std::strerror(error)));
  }
  // Syncing the folder makes the rename itself durable; this step is best-effort and its failure
  // is ignored.
  if (int dir = ::open(appimage->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Extension make_updater_extension(UpdaterIo io) {
  Extension ext;
  ext.name = "updater";
  // The shared state must be registered here, because the handler rejects every updater call when
  // it finds no state.
  ext.setup = [](AppHandle& app) -> Status {
    app.manage<UpdaterState>(std::make_shared<UpdaterState>());
    return {};
  };
  ext.handle = [io](InvokeRequest& request, std::string_view op) -> bool {
    // Answers false for any other operation, so that it stays available to other handlers.
    if (op != "check" && op != "download" && op != "install" && op != "download_and_install") return false;
    auto responder = request.responder;
    auto state = request.app ? request.app->state<UpdaterState>() : nullptr;
    // The comma expression rejects the request and still answers true, because the operation was
    // this extension's.
    if (!state) return responder.reject("updater: the extension was not set up"), true;
    // Settings are read from the configuration on each call, so a configuration error is reported
    // to the page on every request.
    auto settings = updater_settings(request.app->config());
    if (!settings) return responder.reject(settings.error()), true;
    Json args = Json::object();
    // A missing or non-object payload becomes an empty object, so the rid lookup below reports the
    // missing key.
    if (const Json* json = std::get_if<Json>(&request.payload); json && json->is_object()) args = *json;

    if (op == "check") {
      // The responder, the settings and the shared_ptr to the state are captured by value. The
      // state therefore outlives this call, and the network work never runs on the caller's
      // thread.
      boost::asio::post(rt::blocking_pool(), [io, responder, state, settings = *settings] {
        auto found = updater_check(settings, io);
        if (!found) {
          updater_log()->warn("update check failed: {}", found.error());
          return responder.reject(found.error());
        }
        // With no newer version nothing is stored, and the page receives null.
        if (!*found) return responder.resolve(nullptr);
        std::lock_guard lock(state->mutex);
        auto id = state->next_id++;
        Json answer = release_json(id, settings, **found);
        state->updates.emplace(id, PendingUpdate{std::move(**found), std::nullopt});
        responder.resolve(answer);
      });
      return true;
    }

    auto rid = json_u64(args, "rid");
    if (!rid) return responder.reject("missing required key rid (the id that check answered)"), true;
    std::optional<UpdateRelease> release;
    std::optional<fs::path> verified;
    {
      std::lock_guard lock(state->mutex);
      auto it = state->updates.find(*rid);
      if (it == state->updates.end()) return responder.reject(fmt::format("no pending update with id {}", *rid)), true;
      release = it->second.release;
      verified = it->second.verified;
    }
    auto channel = event_channel(request, args);
    bool download = op == "download" || op == "download_and_install";
    bool install = op == "install" || op == "download_and_install";
    // Captures by value, so the worker uses these copies even if the entry for `rid` changes
    // meanwhile.
    boost::asio::post(rt::blocking_pool(), [=, settings = *settings] {
      std::optional<fs::path> file = verified;
      if (download) {
        bool started = false;
        // `started` lives only while updater_download runs. The first chunk sends "Started" with
        // the length, or null when it is unknown, and every chunk sends "Progress".
        auto progress = [&](std::uint64_t total, std::uint64_t chunk) {
          if (!channel) return;
          if (!started) {
            started = true;
            channel->send(Json{{"event", "Started"}, {"data", {{"contentLength", total ? Json(total) : Json(nullptr)}}}});
          }
          channel->send(Json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
        };
        auto fetched = updater_download(settings, *release, io, progress);
        if (!fetched) {
          updater_log()->warn("update download refused: {}", fetched.error());
          return responder.reject(fetched.error());
        }
        if (channel) {
          // "Started" is still sent when no chunk arrived, so a listener always sees it before
          // "Finished".
          if (!started) channel->send(Json{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}});
          channel->send(Json{{"event", "Finished"}});
        }
        // A download made earlier for the same rid is deleted before the new path replaces it.
        if (file) remove_download(*file);
        file = *fetched;
        std::lock_guard lock(state->mutex);
        // The entry may have been erased meanwhile by another request's install; the new path is
        // then not recorded.
        if (auto it = state->updates.find(*rid); it != state->updates.end()) it->second.verified = file;
      }
      // A plain "download" ends here and keeps the verified file for a later "install" with the
      // same rid.
      if (!install) return responder.resolve(nullptr);
      if (!file) return responder.reject("the update was not downloaded yet");
      // When the program is not running from an AppImage, install_update refuses with a message
      // pointing to other ways to install.
      auto installed = install_update(*file, ext::running_appimage());
      // After a failed install the file and the entry are kept, so "install" can be tried again
      // with the same rid.
      if (!installed) return responder.reject(installed.error());
      updater_log()->info("update {} installed; it takes effect at the next start", release->version);
      remove_download(*file);
      std::lock_guard lock(state->mutex);
      // After a successful install the rid is forgotten, and later calls with it are rejected.
      state->updates.erase(*rid);
      responder.resolve(nullptr);
    });
    return true;
  };
  return ext;
}

}  // namespace dorv::shell
