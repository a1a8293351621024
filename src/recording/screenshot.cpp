/*
 * Captures the root window of the default X11 screen as packed 8-bit RGB and encodes it as PNG in
 * memory with libpng's simplified API. From there the bytes are either returned, written over a
 * file, or written to a new file created exclusively. grab_root_window opens and owns its own xcb
 * connection for the length of one capture. The connection, the reply and the error are each
 * released by unique_ptr deleters on every return path. The file writers share write_and_close,
 * which closes the descriptor exactly once whether or not the write succeeds.
 */
#include "recording/screenshot.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace dorv::app {
namespace {

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "socket, pipe or other stream error";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "insufficient memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR: {
      const char* display = std::getenv("DISPLAY");
      if (!display || !*display) return "no display name (DISPLAY is not set)";
      return fmt::format("cannot parse the display name \"{}\"", display);
    }
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen on the display";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "file descriptor passing failed";
    default:
      return fmt::format("connection failed (code {})", code);
  }
}

// xcb_connect returns an object even when it fails, so the disconnect must run whatever the
// result.
struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// Replies and errors from xcb are malloc'd, so they are released with free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // width × height × 3
};

Result<RgbImage> grab_root_window() {
  int screen_number = 0;
  // xcb_connect always returns an object; a failed one reports its error and must still be
  // disconnected.
  Connection connection(xcb_connect(nullptr, &screen_number));
  if (int code = xcb_connection_has_error(connection.get())) {
    return Err(fmt::format("X11 connect: {}", connection_error_text(code)));
  }

  auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  // screen_number comes from the display name. The loop skips to that root, and running out of
  // roots is reported as an invalid screen.
  for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
  if (roots.rem <= 0 || !roots.data) {
    return Err(fmt::format("X11 connect: {}",
                           connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN)));
  }
  const xcb_screen_t& screen = *roots.data;
  RgbImage image{screen.width_in_pixels, screen.height_in_pixels, {}};

  // The plane mask of all ones requests every bit plane. ZPixmap delivers the pixels packed, one
  // pixel after another.
  auto cookie = xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen.root, 0, 0,
                              screen.width_in_pixels, screen.height_in_pixels, 0xFFFFFFFFu);
  // The request is flushed explicitly. A result of zero or less means the connection broke, and
  // its error code is turned into text.
  if (xcb_flush(connection.get()) <= 0) {
    return Err(fmt::format("get_image: {}",
                           connection_error_text(xcb_connection_has_error(connection.get()))));
  }

  xcb_generic_error_t* raw_error = nullptr;
  // An X error, if any, comes back through raw_error with a null reply. The error is therefore
  // checked first, and a null reply without an error means a broken connection.
  std::unique_ptr<xcb_get_image_reply_t, FreeDeleter> reply(
      xcb_get_image_reply(connection.get(), cookie, &raw_error));
  std::unique_ptr<xcb_generic_error_t, FreeDeleter> error(raw_error);
  if (error) {
    return Err(fmt::format("get_image reply: X11 error {} (major opcode {})", error->error_code,
                           error->major_code));
  }
  if (!reply) {
    return Err(fmt::format("get_image reply: {}",
                           connection_error_text(xcb_connection_has_error(connection.get()))));
  }

  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (pixels == 0) return Err(std::string("screen has zero size"));

  const std::uint8_t* data = xcb_get_image_data(reply.get());
  const std::uint64_t length = static_cast<std::uint64_t>(xcb_get_image_data_length(reply.get()));
  // The pixel size is derived from the data length. Example: 1920 × 1080 = 2073600 pixels and
  // 8294400 bytes give 4. A 16-bit screen would give 2 and is refused.
  const std::uint64_t bytes_per_pixel = length / pixels;
  if (bytes_per_pixel <= 2) {
    return Err(fmt::format("unexpected screenshot pixel size ({} bytes)", bytes_per_pixel));
  }

  // The server sends the least significant byte first on the little-endian hosts this
  // program runs on, so a TrueColor pixel reads blue, green, red (and padding).
  const std::uint64_t whole_pixels = length / bytes_per_pixel;
  if (whole_pixels < pixels) return Err(std::string("screenshot buffer size mismatch"));
  image.rgb.resize(pixels * 3);
  std::uint8_t* out = image.rgb.data();
  for (std::uint64_t i = 0; i < pixels; ++i) {
    const std::uint8_t* pixel = data + i * bytes_per_pixel;
    // Each pixel is reordered from blue, green, red into red, green, blue. Any fourth padding byte
    // is skipped by stepping bytes_per_pixel.
    out[0] = pixel[2];
    out[1] = pixel[1];
    out[2] = pixel[0];
    out += 3;
  }
  return image;
}

Result<std::vector<std::uint8_t>> encode_png(const RgbImage& image) {
  png_image png;
  // The simplified API requires the png_image to be zeroed and its version set before use.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGB;

  // One pass into a buffer of the encoder's worst-case size, then trimmed.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::vector<std::uint8_t> bytes(size);
  // A row stride of 0 means tightly packed rows of width × 3 bytes. On success `size` is updated
  // to the real encoded length, which the resize below uses.
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.rgb.data(), 0, nullptr)) {
    // The message is copied before png_image_free releases the encoder's state.
    std::string message = png.message[0] ? png.message : "encoding failed";
    png_image_free(&png);
    return Err(fmt::format("save png: {}", message));
  }
  bytes.resize(size);
  bytes.shrink_to_fit();
  return bytes;
}

// Writes all of `bytes` to `fd` and closes it.
Status write_and_close(int fd, const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    // An interrupted write is retried. A zero-byte write, which sets no errno, is reported as EIO.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = n < 0 ? errno : EIO;
      ::close(fd);
      return Err(fmt::format("save png: {}: {}", path.string(), std::strerror(saved)));
    }
    written += static_cast<std::size_t>(n);
  }
  // A failing close is reported too, because errors from delayed writes can surface only there.
  if (::close(fd) != 0) {
    return Err(fmt::format("save png: {}: {}", path.string(), std::strerror(errno)));
  }
  return {};
}

Status write_whole_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  // O_TRUNC replaces an existing file. The 0666 mode is narrowed by the process umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Err(fmt::format("save png: {}: {}", path.string(), std::strerror(errno)));
  }
  return write_and_close(fd, path, bytes);
}

bool has_png_extension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  // Only an extension of exactly four characters starting with a dot passes. After lowercasing,
  // ".PNG" is accepted, while "shot.png.bak" has the extension ".bak" and fails.
  if (extension.size() != 4 || extension[0] != '.') return false;
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".png";
}

}  // namespace

Result<std::vector<std::uint8_t>> capture_screenshot_png() {
  auto image = grab_root_window();
  if (!image) return Err(std::move(image).error());
  return encode_png(*image);
}

Status capture_screenshot(const std::filesystem::path& path) {
  auto image = grab_root_window();
  if (!image) return Err(std::move(image).error());
  // The extension is checked only after the capture, so a wrong name still costs one grab. With no
  // extension at all, the message names the file instead.
  if (!has_png_extension(path)) {
    std::string extension = path.extension().string();
    return Err(fmt::format("save png: the image format of \"{}\" is not known (use .png)",
                           extension.empty() ? path.filename().string() : extension));
  }
  auto png = encode_png(*image);
  if (!png) return Err(std::move(png).error());
  return write_whole_file(path, *png);
}

Status save_png_as_new_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& png, bool* exists) {
  if (exists) *exists = false;
  // O_EXCL fails when the name exists, and O_NOFOLLOW refuses a final symbolic link. A file that
  // is already there is therefore never opened.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    // errno is read before anything else can change it. Only EEXIST counts as a taken name.
    if (exists) *exists = errno == EEXIST;
    return Err(fmt::format("save png: {}: {}", path.string(), std::strerror(errno)));
  }
  auto written = write_and_close(fd, path, png);
  if (!written) ::unlink(path.c_str());  // ours: created exclusively just now
  return written;
}

}  // namespace dorv::app
