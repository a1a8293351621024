// Screen capture against real X servers: a private Xvfb per test, at the depth under test.
#include <gtest/gtest.h>
#include <png.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "recording/screenshot.hpp"
#include "xvfb_helpers.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;

// Sets DISPLAY for the scope of one test and puts the old value back.
class DisplayScope {
 public:
  // Saves the current DISPLAY before changing it, so the destructor can restore it. A null `value`
  // unsets the variable, which is how the "no display" case is produced.
  explicit DisplayScope(const char* value) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    if (value) {
      ::setenv("DISPLAY", value, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  // Restores the value seen at construction, or unsets DISPLAY if it was unset then. In the
  // failure loop each case's scope ends before the next one starts, so every case saves the value
  // from before the loop.
  ~DisplayScope() {
    if (old_) {
      ::setenv("DISPLAY", old_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

 private:
  // Empty when DISPLAY was unset at construction, which keeps "unset" apart from "set to an empty
  // string".
  std::optional<std::string> old_;
};

// Paints the root window of `display` in one colour (a 24-bit pixel value).
void paint_root(const std::string& display, std::uint32_t pixel) {
  // Connects to the named display directly rather than through DISPLAY, so the root can be painted
  // before the test's DisplayScope exists.
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // The background pixel alone changes nothing visible. The clear_area call with zero width and
  // height repaints the whole root in the new background.
  xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXEL, &pixel);
  xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
  // A round trip: the painting is done before the capture's own connection asks.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// One decoded picture: `rgb` holds width × height × 3 bytes, row after row, because the read below
// passes a row stride of 0, meaning rows are packed with no padding.
struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// Answers nullopt when libpng cannot read the header, when the file's format is anything but 8-bit
// RGB, or when the pixel read fails. A truncated or foreign file therefore fails the caller's
// ASSERT rather than giving garbage pixels.
std::optional<Decoded> decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image image;
  // The simplified libpng API wants a zeroed struct with only `version` set before begin_read.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // The file itself must be 8-bit RGB without alpha.
  if (image.format != PNG_FORMAT_RGB) {
    png_image_free(&image);
    return std::nullopt;
  }
  // PNG_IMAGE_SIZE sizes the buffer for the file's own format, e.g. 643 × 481 × 3 = 927,849 bytes
  // for the first test.
  Decoded out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// Reads the whole file as raw bytes; a missing file gives an empty vector, which decode_png
// rejects.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Painting 0x112233 puts red 0x11, green 0x22 and blue 0x33 in every pixel, so checking each byte
// in turn shows the channel order as well as the size.
TEST(ScreenCapture, Depth24DecodesToTheScreenSizeWithRedGreenBlueInOrder) {
  test::PrivateXvfb xvfb(643, 481, 24);
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  paint_root(xvfb.display(), 0x112233);
  DisplayScope display(xvfb.display().c_str());

  auto png = capture_screenshot_png();
  ASSERT_TRUE(png) << png.error();
  auto decoded = decode_png(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 643u);
  EXPECT_EQ(decoded->height, 481u);
  ASSERT_EQ(decoded->rgb.size(), 643u * 481u * 3u);
  // Samples the first pixel, a pixel near the middle and the last pixel. The middle index is
  // rounded down to a pixel start: 927,849 / 2 / 3 × 3 = 463,923.
  for (std::size_t i : {std::size_t{0}, decoded->rgb.size() / 2 / 3 * 3, decoded->rgb.size() - 3}) {
    EXPECT_EQ(decoded->rgb[i], 0x11) << "red at " << i;
    EXPECT_EQ(decoded->rgb[i + 1], 0x22) << "green at " << i;
    EXPECT_EQ(decoded->rgb[i + 2], 0x33) << "blue at " << i;
  }
}

TEST(ScreenCapture, FileFormWritesTheSamePictureAndReplacesAnOldFile) {
  test::PrivateXvfb xvfb(320, 200, 24);
  ASSERT_TRUE(xvfb.ok());
  paint_root(xvfb.display(), 0xA0B0C0);
  DisplayScope display(xvfb.display().c_str());

  // The folder name carries the process id, so concurrent test processes do not share files.
  fs::path dir = fs::path(::testing::TempDir()) / ("shot-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path path = dir / "s.shot-1.png";
  { std::ofstream(path) << std::string(1 << 20, 'x'); }  // longer than the picture

  // A megabyte of 'x' is written first. Only a capture that replaces the old content, rather than
  // writing over its start, leaves a file that decodes as a whole PNG.
  ASSERT_TRUE(capture_screenshot(path));
  auto decoded = decode_png(read_file(path));
  ASSERT_TRUE(decoded) << "file is not a whole PNG";
  EXPECT_EQ(decoded->width, 320u);
  EXPECT_EQ(decoded->height, 200u);
  // From 0xA0B0C0: red is 0xA0 and blue is 0xC0.
  EXPECT_EQ(decoded->rgb[0], 0xA0);
  EXPECT_EQ(decoded->rgb[2], 0xC0);
  fs::remove_all(dir);
}

// At depth 16 the server reports 2 bytes per pixel, and the capture refuses with that size in its
// text rather than producing a picture.
TEST(ScreenCapture, Depth16IsRefusedWithItsPixelSize) {
  test::PrivateXvfb xvfb(320, 200, 16);
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  DisplayScope display(xvfb.display().c_str());

  auto png = capture_screenshot_png();
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error(), "unexpected screenshot pixel size (2 bytes)");
}

// Each case fails either at the connection or at the save. The test checks the error's prefix and
// that nothing was created at the target path.
TEST(ScreenCapture, FailuresAreErrorTextsAndWriteNothing) {
  test::PrivateXvfb xvfb(64, 48, 24);
  ASSERT_TRUE(xvfb.ok());
  fs::path dir = fs::path(::testing::TempDir()) / ("shot-fail-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  struct Case {
    const char* name;
    const char* display;  // nullptr: DISPLAY unset
    fs::path path;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"no display", nullptr, dir / "a.png", "X11 connect: "},
      {"display without a server", ":65000", dir / "b.png", "X11 connect: "},
      {"missing folder", xvfb.display().c_str(), dir / "missing" / "c.png", "save png: "},
      {"unknown extension", xvfb.display().c_str(), dir / "d.bmpx", "save png: "},
  };
  for (const auto& c : cases) {
    // A null display unsets DISPLAY for this case only; the scope ends with the iteration.
    DisplayScope display(c.display);
    auto result = capture_screenshot(c.path);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << c.name << ": " << result.error();
    // Failures in the save step, such as a missing folder or an unknown extension, must also leave
    // no partial file behind.
    EXPECT_FALSE(fs::exists(c.path)) << c.name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dorv::app
