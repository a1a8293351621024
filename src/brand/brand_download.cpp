/*
 * Writes the bodies fetched through brand_request to disk or memory, and makes the names it saves
 * under. sanitize_download_name turns a suggested name into one local file name, and
 * create_free_name claims "name (n).ext" variants through exclusive creation.
 * download_to_free_name creates its file only once the response head arrives and removes it on any
 * failure. save_to_path streams into an unnamed temporary in the target's folder and writes the
 * target only after the whole body arrived. Each of the three fetchers gives brand_request a
 * BrandBodySink whose `begin` takes the response head and whose `write` takes each body piece.
 */
#include "brand/brand_download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "brand/brand_net.hpp"
#include "dorv/common/utf8.hpp"

namespace dorv::app {
namespace fs = std::filesystem;

namespace {

// Candidate numbers run from 0 to 999; 0 is the name itself.
constexpr int kCandidates = 1000;

std::string os_error(int error) { return std::strerror(error); }

// The code point starting at `i` of valid UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
  char32_t cp = b & (0x3f >> (length - 1));
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return {cp, length};
}

bool is_replaced(char32_t c) {
  // Slash and backslash are absent because the name has already been cut after the last one of
  // them.
  if (c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|') return true;
  // Covers the C0 controls, DEL and the C1 controls.
  if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  return c == 0x00ad || c == 0x061c || c == 0x180e || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xfeff;
}

// Only ASCII letters are uppercased, so the comparison ignores ASCII case alone. COM and LPT count
// only with a digit from 1 to 9, so "COM0" and "COM10" pass.
bool is_reserved_device_name(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// Writes until every byte is out, resuming after partial writes and retrying calls interrupted by
// a signal.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// An open descriptor closed on scope exit unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// An unnamed file in `folder`: O_TMPFILE where the file system has it, else a random name
// removed at once.
Result<int> unnamed_temporary(const fs::path& folder) {
  // O_TMPFILE opens a file with no name in the directory. Where the file system refuses it, the
  // fallback's name is removed at once, so in both cases the file vanishes when its descriptor is
  // closed.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = (folder / ".dorv-save-XXXXXX").string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return Err(os_error(errno));
  ::unlink(pattern.c_str());
  return fd;
}

Status copy_into(int from, const fs::path& path) {
  // The target is opened and truncated only here, after the whole body is in the temporary, so a
  // failed download leaves the target as it was.
  Fd to{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (to.fd < 0) return Err(os_error(errno));
  // Writing left the temporary's offset at its end; copying starts from byte 0.
  if (::lseek(from, 0, SEEK_SET) < 0) return Err(os_error(errno));
  for (;;) {
    // With null offsets, copy_file_range uses and advances both files' own offsets. The buffered
    // fallback therefore resumes exactly where the kernel copy stopped. Each call moves at most 1
    // GiB.
    ssize_t n = ::copy_file_range(from, nullptr, to.fd, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return Err(os_error(errno));
    // Some file systems refuse the kernel copy: copy through a buffer from where it stopped.
    std::string buffer(1 << 20, '\0');
    for (;;) {
      ssize_t got = ::read(from, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Err(os_error(errno));
      if (got == 0) break;
      if (auto written = write_all(to.fd, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
          !written) {
        return written;
      }
    }
    break;
  }
  // The descriptor is released before closing so Fd does not close it twice. The close is checked
  // because a write error can surface there.
  int fd = std::exchange(to.fd, -1);
  if (::close(fd) != 0) return Err(os_error(errno));
  return {};
}

}  // namespace

// Example: "../a:b?.txt " keeps "a:b?.txt ", becomes "a_b_.txt ", and loses its trailing space. A
// reserved stem gets "_" after its part before the first dot, so "con.txt" gives "con_.txt" and
// "nul" gives "nul_".
std::string sanitize_download_name(std::string_view suggested) {
  auto cut = suggested.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? suggested : suggested.substr(cut + 1);
  std::string name;
  // Invalid UTF-8 is first made valid, as decode_at requires.
  std::string valid = is_valid_utf8(last) ? std::string(last) : utf8_lossy(last);
  for (std::size_t i = 0; i < valid.size();) {
    auto [cp, length] = decode_at(valid, i);
    if (is_replaced(cp)) {
      name += '_';
    } else {
      name.append(valid, i, length);
    }
    i += length;
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return "download";
  auto dot = name.find('.');
  std::string stem = name.substr(0, dot);
  if (is_reserved_device_name(stem)) {
    return fmt::format("{}_{}", stem, dot == std::string::npos ? "" : name.substr(dot));
  }
  return name;
}

// The extension starts at the last dot, so "a.tar.gz" with n = 2 gives "a.tar (2).gz". A leading
// dot is not an extension: ".env" gives ".env (2)".
fs::path free_name_candidate(const fs::path& folder, const std::string& name, int n) {
  if (n == 0) return folder / name;
  auto dot = name.rfind('.');
  bool split = dot != std::string::npos && dot != 0;
  std::string stem = split ? name.substr(0, dot) : name;
  std::string ext = split ? name.substr(dot) : "";
  return folder / fmt::format("{} ({}){}", stem, n, ext);
}

Result<CreatedFile> create_free_name(const fs::path& folder, const std::string& name) {
  for (int n = 0; n < kCandidates; ++n) {
    fs::path candidate = free_name_candidate(folder, name, n);
    // O_EXCL makes the test for a free name and its creation one step, so two savers cannot claim
    // the same name.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return CreatedFile{fd, std::move(candidate)};
    // Only an existing name moves on to the next candidate; any other error stops the search at
    // once.
    if (errno != EEXIST) return Err(fmt::format("create {}: {}", candidate.string(), os_error(errno)));
  }
  return Err(fmt::format("no free name for \"{}\" in {} after {} candidates", name, folder.string(), kCandidates));
}

Result<fs::path> download_to_free_name(const fs::path& folder, const std::string& name, std::string_view url,
                                       const json_read::SecretMap& headers, std::chrono::milliseconds time_limit) {
  CreatedFile file;
  BrandBodySink sink;
  // The file is created only when a response head arrives, so a request that fails before that
  // leaves nothing on disk.
  sink.begin = [&](const BrandResponseHead&) -> Status {
    auto created = create_free_name(folder, name);
    if (!created) return Err(fmt::format("brand_download_url: {}", created.error()));
    file = std::move(*created);
    return {};
  };
  sink.write = [&](std::string_view piece) -> Status {
    if (auto written = write_all(file.fd, piece); !written) {
      return Err(fmt::format("brand_download_url: write {}: {}", file.path.string(), written.error()));
    }
    return {};
  };
  auto done = brand_request(time_limit, url, headers, sink);
  // After a successful request the file is closed, and a failing close turns the result into an
  // error. That error then takes the cleanup path below, where only the unlink is left to do.
  if (file.fd >= 0 && done && ::close(std::exchange(file.fd, -1)) != 0) {
    done = Err(fmt::format("brand_download_url: write {}: {}", file.path.string(), os_error(errno)));
  }
  if (!done) {
    if (file.fd >= 0) ::close(file.fd);
    if (!file.path.empty()) ::unlink(file.path.c_str());
    return Err(std::move(done).error());
  }
  return file.path;
}

Status save_to_path(const fs::path& path, std::string_view url, const json_read::SecretMap& headers,
                    std::chrono::milliseconds time_limit) {
  Fd temporary;
  auto failed = [&path](const std::string& why) { return Err(fmt::format("brand_save_url: write {}: {}", path.string(), why)); };
  BrandBodySink sink;
  sink.begin = [&](const BrandResponseHead&) -> Status {
    // A bare file name has an empty parent, so the temporary goes in the current folder. It then
    // shares the target's folder and file system.
    auto fd = unnamed_temporary(path.parent_path().empty() ? fs::path(".") : path.parent_path());
    if (!fd) return failed(fd.error());
    temporary.fd = *fd;
    return {};
  };
  sink.write = [&](std::string_view piece) -> Status {
    if (auto written = write_all(temporary.fd, piece); !written) return failed(written.error());
    return {};
  };
  // A failed request returns before the copy, and the unnamed temporary disappears when
  // `temporary` closes it.
  if (auto done = brand_request(time_limit, url, headers, sink); !done) return done;
  if (auto copied = copy_into(temporary.fd, path); !copied) return failed(copied.error());
  return {};
}

Result<std::string> fetch_bounded(std::string_view url, const json_read::SecretMap& headers,
                                  std::chrono::milliseconds time_limit, std::uint64_t cap) {
  // BoundedBody enforces `cap`; its refusals in `begin` and `write` come back prefixed as read
  // errors.
  BoundedBody body(cap);
  auto read_error = [](std::string text) { return fmt::format("brand_net: read body: {}", text); };
  BrandBodySink sink;
  sink.begin = [&](const BrandResponseHead& head) -> Status {
    if (auto begun = body.begin(head); !begun) return Err(read_error(begun.error()));
    return {};
  };
  sink.write = [&](std::string_view piece) -> Status {
    if (auto written = body.write(piece); !written) return Err(read_error(written.error()));
    return {};
  };
  if (auto done = brand_request(time_limit, url, headers, sink); !done) return Err(std::move(done).error());
  return body.take();
}

}  // namespace dorv::app
