/*
 * Serves the page's fs calls. read_file and write_file run whole on the blocking pool, while open
 * answers a resource id for an OpenFile kept in the app's ResourceTable, which write and close
 * later look up by rid. Every path first passes path_arg (absolute only) and then the FsPathCheck,
 * whose answer is the path actually opened; when no check is supplied, every path is refused.
 * Option objects become OpenFlags, which open_with turns into open(2) flags with O_CLOEXEC and
 * O_NOFOLLOW. Only open, write and close need the table that setup prepares; read_file and
 * write_file work without it.
 */
#include "dorv/shell/extensions/file_system.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "dorv/common/runtime.hpp"
#include "dorv/shell/extensions/support.hpp"
#include "dorv/shell/resources.hpp"

namespace dorv::shell {

namespace fs = std::filesystem;

namespace {

// A file opened by "open": closed when its id is closed ("close" here or
// "plugin:resources|close") and no write still uses it.
struct OpenFile final : Resource {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  // Closing here ties the descriptor's life to the last shared_ptr, and both the table entry and
  // any write in flight hold one.
  ~OpenFile() override { ::close(fd); }
  int fd;
};

// Empty and relative paths are refused before any scope check sees them; "a/b" fails with "path
// must be absolute: a/b".
Result<fs::path> path_arg(const Json& args) {
  auto text = ext::string_arg(args, "path");
  if (!text) return Err(text.error());
  fs::path path(*text);
  if (text->empty() || !path.is_absolute()) return Err(fmt::format("path must be absolute: {}", *text));
  return path;
}

// Absent or non-object options fall back to a static empty object, so open_flags then reads every
// default.
const Json& options_of(const Json& args) {
  const Json* options = json_member(args, "options");
  static const Json empty = Json::object();
  return (options && options->is_object()) ? *options : empty;
}

// "data": an array of bytes (numbers 0..255) or a text (written as its UTF-8 bytes).
Result<std::string> data_arg(const InvokeRequest& request, const Json& args) {
  auto it = args.find("data");
  if (it == args.end() || it->is_null()) return Err("missing required key data");
  // A string is taken as its bytes unchanged, so "hé" writes three bytes.
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return Err("data must be an array of bytes or a string");
  std::string bytes;
  bytes.reserve(it->size());
  for (const auto& value : *it) {
    // One bad element rejects the whole call: 256, -1 and 1.5 all fail instead of being truncated
    // into a byte.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 255) {
      return Err("data must hold numbers 0 to 255");
    }
    bytes.push_back(static_cast<char>(value.get<std::int64_t>()));
  }
  return bytes;
}

// write(2) may accept only part of a buffer, so this loops until the view is empty. EINTR retries
// the same slice, and any other error stops with the path in the message.
Status write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
    // n is non-negative here, so the cast is exact; 10 bytes written as 6 and then 4 leave an
    // empty view and end the loop.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The file as a binary answer: the open file and its size; its bytes are read only as the
// answer is sent.
Result<BinaryAnswer> open_for_reading(const fs::path& path) {
  // With O_NOFOLLOW the open fails when the last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Err(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  BinaryAnswer answer(fd, 0);
  struct stat info {};
  // Directories, sockets and other non-regular files are refused; st_size then gives the length
  // that the binary answer reports.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return Err(fmt::format("read {}: not a regular file", path.string()));
  answer.size = static_cast<std::uint64_t>(info.st_size);
  return answer;
}

struct OpenFlags {
  bool read = false, write = false, append = false, truncate = false, create = false, create_new = false;
};

// write_file always writes, creates by default and truncates unless appending, while open defaults
// to read-only with nothing created. Any value that ext::bool_arg refuses aborts with its error.
Result<OpenFlags> open_flags(const Json& options, bool for_write_file) {
  OpenFlags flags;
  auto read_bool = [&](const char* key, bool fallback, bool& out) -> Status {
    auto value = ext::bool_arg(options, key, fallback);
    if (!value) return Err(value.error());
    out = *value;
    return {};
  };
  if (for_write_file) {
    flags.write = true;
    DORV_TRY(read_bool("append", false, flags.append));
    DORV_TRY(read_bool("create", true, flags.create));
    DORV_TRY(read_bool("createNew", false, flags.create_new));
    // For write_file, append and truncate exclude each other: {append:true} keeps the existing
    // bytes, and the default replaces them.
    flags.truncate = !flags.append;
  } else {
    DORV_TRY(read_bool("read", true, flags.read));
    DORV_TRY(read_bool("write", false, flags.write));
    DORV_TRY(read_bool("append", false, flags.append));
    DORV_TRY(read_bool("truncate", false, flags.truncate));
    DORV_TRY(read_bool("create", false, flags.create));
    DORV_TRY(read_bool("createNew", false, flags.create_new));
  }
  return flags;
}

Result<int> open_with(const fs::path& path, const OpenFlags& flags) {
  bool writing = flags.write || flags.append;
  // Read plus write or append gives O_RDWR, and write or append alone gives O_WRONLY; for example
  // {read:true, append:true} opens with O_RDWR|O_APPEND.
  int mode = (flags.read && writing) ? O_RDWR : writing ? O_WRONLY : O_RDONLY;
  int os_flags = mode | O_CLOEXEC | O_NOFOLLOW;
  if (flags.append) os_flags |= O_APPEND;
  if (flags.truncate && writing) os_flags |= O_TRUNC;
  // createNew takes precedence over create and adds O_EXCL, so an existing file fails with EEXIST.
  if (flags.create_new) {
    os_flags |= O_CREAT | O_EXCL;
  } else if (flags.create) {
    os_flags |= O_CREAT;
  }
  // This check comes before the open call, so a read-only request that asks to create never
  // touches the disk.
  if ((flags.create || flags.create_new) && !writing) return Err("create needs write or append");
  // New files get mode 0644, reduced by the process umask.
  int fd = ::open(path.c_str(), os_flags, 0644);
  if (fd < 0) return Err(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  return fd;
}

// The path of a call after the scope check.
Result<fs::path> checked_path(const FsPathCheck& check, const InvokeRequest& request, std::string_view operation,
                              const Json& args) {
  auto path = path_arg(args);
  if (!path) return Err(path.error());
  return check(request, operation, *path);
}

}  // namespace

// Any ".." component is refused before resolving, even one that would land in an allowed folder,
// so "/a/b/../c" fails. weakly_canonical then resolves the existing prefix and appends the rest.
Result<fs::path> canonical_for_write(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return Err(fmt::format("path must not contain ..: {}", path.string()));
  }
  std::error_code ec;
  auto canonical = fs::weakly_canonical(path, ec);
  if (ec) return Err(fmt::format("resolve {}: {}", path.string(), ec.message()));
  return canonical;
}

Extension make_file_system_extension(FsPathCheck check) {
  if (!check) {
    // Only a check that knows the window's scopes may allow a path; without one, none is.
    check = [](const InvokeRequest&, std::string_view, const fs::path& path) -> Result<fs::path> {
      return Err(fmt::format("forbidden path: {}", path.string()));
    };
  }
  Extension ext;
  ext.name = "fs";
  ext.setup = [](AppHandle& app) -> Status {
    // Called at setup for its effect. handle later finds the table through
    // request.app->state<ResourceTable>().
    resource_table(app);
    return {};
  };
  ext.handle = [check](InvokeRequest& request, std::string_view op) -> bool {
    // Unknown ops answer false and the request is not answered here.
    if (op != "read_file" && op != "write_file" && op != "open" && op != "write" && op != "close") return false;
    auto args_result = ext::args_object(request);
    if (!args_result) {
      request.responder.reject(args_result.error());
      return true;
    }
    const Json& args = **args_result;
    auto responder = request.responder;
    // Null when there is no app or no table; only open, write and close use it, and they are
    // refused below in that case.
    auto resources = request.app ? request.app->state<ResourceTable>() : nullptr;

    if (op == "read_file") {
      auto path = checked_path(check, request, op, args);
      // The comma form answers the request and still returns true, reporting the op as handled.
      if (!path) return responder.reject(path.error()), true;
      // File work runs on the blocking pool; the task holds its own responder and path by value,
      // so it may outlive this handler.
      boost::asio::post(rt::blocking_pool(), [responder, path = *path] {
        auto file = open_for_reading(path);
        file ? responder.resolve_binary(std::move(*file)) : responder.reject(file.error());
      });
      return true;
    }
    if (op == "write_file") {
      auto path = checked_path(check, request, op, args);
      if (!path) return responder.reject(path.error()), true;
      auto flags = open_flags(options_of(args), true);
      if (!flags) return responder.reject(flags.error()), true;
      auto data = data_arg(request, args);
      if (!data) return responder.reject(data.error()), true;
      // Path, flags and data are all validated before posting, so a bad option or byte is rejected
      // without opening the file.
      boost::asio::post(rt::blocking_pool(), [responder, path = *path, flags = *flags, data = std::move(*data)] {
        auto fd = open_with(path, flags);
        if (!fd) return responder.reject(fd.error());
        auto written = write_all(*fd, data, path);
        // The descriptor is closed even after a failed write. A write error is reported ahead of a
        // close error.
        bool closed = ::close(*fd) == 0;
        if (!written) return responder.reject(written.error());
        if (!closed) return responder.reject(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
        responder.resolve(nullptr);
      });
      return true;
    }
    // Only open, write and close reach this point.
    if (!resources) return responder.reject("fs: the extension was not set up"), true;
    if (op == "open") {
      auto path = checked_path(check, request, op, args);
      if (!path) return responder.reject(path.error()), true;
      auto flags = open_flags(options_of(args), false);
      if (!flags) return responder.reject(flags.error()), true;
      auto fd = open_with(*path, *flags);
      if (!fd) return responder.reject(fd.error()), true;
      // The answer is the new resource id, and from here the OpenFile owns the descriptor.
      responder.resolve(resources->add(std::make_shared<OpenFile>(*fd)));
      return true;
    }
    auto rid = json_u64(args, "rid");
    if (!rid) return responder.reject("missing required key rid (a resource id)"), true;
    if (op == "close") {
      // get<OpenFile> first checks that the id names an open file, so close refuses ids of other
      // resource kinds.
      if (!resources->get<OpenFile>(*rid) || !resources->close(*rid))
        return responder.reject(fmt::format("no open file with id {}", *rid)), true;
      responder.resolve(nullptr);
      return true;
    }
    // write
    auto data = data_arg(request, args);
    if (!data) return responder.reject(data.error()), true;
    // The write keeps the file open even when its id is closed meanwhile.
    auto file = resources->get<OpenFile>(*rid);
    if (!file) return responder.reject(fmt::format("no open file with id {}", *rid)), true;
    // The task holds the shared_ptr until the write ends. It answers the full byte count because
    // write_all either writes everything or fails.
    boost::asio::post(rt::blocking_pool(), [responder, file, data = std::move(*data)] {
      auto written = write_all(file->fd, data, "open file");
      written ? responder.resolve(data.size()) : responder.reject(written.error());
    });
    return true;
  };
  return ext;
}

}  // namespace dorv::shell
