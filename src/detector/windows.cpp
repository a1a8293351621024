/*
 * Reads the X server's client windows and decides which look like meetings. list_client_windows
 * connects through XCB and reads the root window's _NET_CLIENT_LIST. It sends every window's
 * title, class and pid requests before collecting any reply, then passes titles through utf8_lossy
 * and clean_window_title and classes through class_name. first_meeting_window applies
 * match_meeting_platform to that list in order, and unicode_lowercase supplies the case folding
 * used both by this matching and by the diagnostics' keyword search.
 */
#include "detector/windows.hpp"

#include <glib.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dorv/common/utf8.hpp"

namespace dorv::app {
namespace {

// Units of 32 bits: a title or class read asks for at most 4096 bytes.
constexpr std::uint32_t kTextReadLength = 1024;

// XCB hands back replies allocated with malloc, so Reply frees them with std::free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

// Each byte that does not start a valid, complete sequence becomes one U+FFFD, and decoding
// resumes at the next byte, e.g. the bytes 'a', 0xFF, 'b' give a, U+FFFD, b.
std::vector<char32_t> code_points(std::string_view utf8) {
  std::vector<char32_t> out;
  const char* p = utf8.data();
  const char* end = p + utf8.size();
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out.push_back(0xFFFD);
      ++p;
      continue;
    }
    out.push_back(c);
    p = g_utf8_next_char(p);
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Six bytes is the most g_unichar_to_utf8 writes for one character.
  char buffer[6];
  int n = g_unichar_to_utf8(c, buffer);
  out.append(buffer, static_cast<std::size_t>(n));
}

// These characters are removed from titles wherever they appear, before trimming.
bool is_title_glyph(char32_t c) {
  switch (c) {
    case 0x1F507: case 0x1F508: case 0x1F509: case 0x1F50A:  // speakers
    case 0x1F534:                                            // red circle
    case 0x25CF:                                             // black circle
    case 0x1F3A5:                                            // movie camera
    case 0x1F4F9:                                            // video camera
      return true;
    default:
      return false;
  }
}

// Unicode's White_Space property (25 code points); GLib's own test misses U+000B and U+0085.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// A character counts as cased when GLib classes it as upper, lower or title case.
bool is_cased(char32_t c) { return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c); }

// is_final_sigma skips these characters when it looks for the letters around a sigma: marks,
// format characters and modifiers by general category, plus the listed apostrophes, dots, colon,
// caret and backtick.
bool is_case_ignorable(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      return c == '\'' || c == '.' || c == ':' || c == '^' || c == '`' || c == 0xB7 || c == 0x2018 ||
             c == 0x2019 || c == 0x2024 || c == 0x2027;
  }
}

// Greek capital sigma lower-cases to the final form at the end of a word (Final_Sigma).
bool is_final_sigma(const std::vector<char32_t>& text, std::size_t at) {
  // Looks back past ignorable characters for a cased one, then forward: the sigma is final only if
  // no cased character follows, end of text included. E.g. the last sigma of "ΟΔΟΣ" becomes
  // U+03C2, while a lone "Σ" has nothing cased before it and becomes U+03C3.
  std::size_t i = at;
  bool cased_before = false;
  while (i > 0) {
    char32_t c = text[--i];
    if (is_case_ignorable(c)) continue;
    cased_before = is_cased(c);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t j = at + 1; j < text.size(); ++j) {
    if (is_case_ignorable(text[j])) continue;
    return !is_cased(text[j]);
  }
  return true;
}

Reply<xcb_get_property_reply_t> read_property(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
  // With no error pointer passed, a request that gets no reply leaves the wrapper holding null.
  return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(connection, cookie, nullptr));
}

std::string_view property_bytes(const xcb_get_property_reply_t* reply) {
  // Only 8-bit property data is read as text; a missing reply, another format or an empty value
  // all give an empty view.
  if (!reply || reply->format != 8) return {};
  int length = xcb_get_property_value_length(reply);
  if (length <= 0) return {};
  return {static_cast<const char*>(xcb_get_property_value(reply)), static_cast<std::size_t>(length)};
}

// WM_CLASS holds "instance\0class\0": the class name when there are two usable pieces.
std::string class_name(std::string_view value) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Looping while start <= size also takes a last piece that has no trailing NUL. E.g.
  // "zoom\0Zoom\0" gives "zoom" and "Zoom" (the empty tail is dropped), so the class is "Zoom"; a
  // single usable piece is returned as it is.
  while (start <= value.size()) {
    std::size_t end = value.find('\0', start);
    if (end == std::string_view::npos) end = value.size();
    auto piece = value.substr(start, end - start);
    if (!piece.empty() && is_valid_utf8(piece)) pieces.push_back(piece);
    start = end + 1;
  }
  if (pieces.empty()) return {};
  return std::string(pieces.size() >= 2 ? pieces[1] : pieces[0]);
}

// substr clamps, so a prefix longer than the text fails to match instead of throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

struct Atoms {
  xcb_atom_t client_list = XCB_ATOM_NONE;
  xcb_atom_t net_wm_name = XCB_ATOM_NONE;
  xcb_atom_t utf8_string = XCB_ATOM_NONE;
  xcb_atom_t net_wm_pid = XCB_ATOM_NONE;
};

// All four requests go out before any reply is read; an atom without a reply stays XCB_ATOM_NONE.
// The names must stay in the order of the Atoms fields built from them.
Atoms intern_atoms(xcb_connection_t* connection) {
  constexpr std::array<const char*, 4> names = {"_NET_CLIENT_LIST", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_PID"};
  std::array<xcb_intern_atom_cookie_t, 4> cookies;
  for (std::size_t i = 0; i < names.size(); ++i) {
    cookies[i] = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
  }
  std::array<xcb_atom_t, 4> atoms{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookies[i], nullptr));
    atoms[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
  return {atoms[0], atoms[1], atoms[2], atoms[3]};
}

}  // namespace

std::string clean_window_title(std::string_view title) {
  auto points = code_points(title);
  std::size_t first = 0, last = 0;  // the kept range after removing glyphs, then trimming
  std::vector<char32_t> kept;
  kept.reserve(points.size());
  // Glyphs are removed everywhere before trimming, so a space they leave at an edge is trimmed
  // too: a red circle, a space, then "Call" gives "Call".
  for (char32_t c : points) {
    if (!is_title_glyph(c)) kept.push_back(c);
  }
  last = kept.size();
  while (first < last && is_white_space(kept[first])) ++first;
  while (last > first && is_white_space(kept[last - 1])) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) append_utf8(out, kept[i]);
  return out;
}

std::string unicode_lowercase(std::string_view text) {
  auto points = code_points(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    char32_t c = points[i];
    // ASCII is folded by hand, and the rest goes to the special cases or to GLib; the result can
    // be longer than the input, since U+0130 becomes two code points.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    } else if (c == 0x130) {  // capital I with dot above: "i" and a combining dot
      out.append("i\xCC\x87");
    } else if (c == 0x3A3) {
      append_utf8(out, is_final_sigma(points, i) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, g_unichar_tolower(c));
    }
  }
  return out;
}

// Checked in this order, and the first hit wins. Every test is case-sensitive except the Zoom
// class test, which lower-cases the class first.
std::optional<std::string> match_meeting_platform(std::string_view window_class, std::string_view title) {
  if (starts_with(title, "Meet - ") || starts_with(title, "Meet \xE2\x80\x93 ")) return kGoogleMeet;
  if (contains(unicode_lowercase(window_class), "zoom") && contains(title, "Zoom Meeting")) return kZoom;
  if (contains(title, "Microsoft Teams") || contains(window_class, "Microsoft Teams")) return kMicrosoftTeams;
  if (contains(window_class, "Webex") || contains(title, "Webex")) return kWebex;
  if (contains(title, "Jitsi")) return kJitsiMeet;
  return std::nullopt;
}

std::vector<ClientWindow> list_client_windows() {
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, ConnectionDeleter> owned(xcb_connect(nullptr, &screen_number));
  xcb_connection_t* connection = owned.get();
  if (!connection || xcb_connection_has_error(connection)) return {};
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // xcb_connect reports the display's screen number; the iterator is stepped to that screen, and a
  // number past the last screen yields no windows.
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return {};
  const xcb_window_t root = screens.data->root;

  const Atoms atoms = intern_atoms(connection);
  if (atoms.client_list == XCB_ATOM_NONE) return {};
  auto list = read_property(connection, xcb_get_property(connection, 0, root, atoms.client_list, XCB_ATOM_WINDOW, 0,
                                                         UINT32_MAX));
  if (!list || list->format != 32) return {};
  const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
  // The value length is in bytes, so dividing by 4 gives the number of 32-bit window ids.
  const std::size_t count = static_cast<std::size_t>(xcb_get_property_value_length(list.get())) / 4;

  // All requests first, then the replies: one round trip for the whole list.
  const bool utf8_names = atoms.net_wm_name != XCB_ATOM_NONE && atoms.utf8_string != XCB_ATOM_NONE;
  struct Pending {
    xcb_window_t id;
    xcb_get_property_cookie_t net_name, name, wm_class, pid;
  };
  std::vector<Pending> pending;
  pending.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Pending p{};
    p.id = ids[i];
    if (utf8_names) {
      // The UTF-8 name is requested only when both atoms exist; otherwise its cookie stays zeroed
      // and is never read.
      p.net_name = xcb_get_property(connection, 0, p.id, atoms.net_wm_name, atoms.utf8_string, 0, kTextReadLength);
    }
    p.name = xcb_get_property(connection, 0, p.id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, kTextReadLength);
    p.wm_class = xcb_get_property(connection, 0, p.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, kTextReadLength);
    if (atoms.net_wm_pid != XCB_ATOM_NONE) {
      p.pid = xcb_get_property(connection, 0, p.id, atoms.net_wm_pid, XCB_ATOM_CARDINAL, 0, 1);
    }
    pending.push_back(p);
  }

  std::vector<ClientWindow> windows;
  windows.reserve(count);
  for (const auto& p : pending) {
    ClientWindow window;
    std::string_view raw_title;
    // raw_title points into these replies, so they are kept alive until the title has been cleaned
    // and copied.
    Reply<xcb_get_property_reply_t> net_name, name;
    if (utf8_names) {
      net_name = read_property(connection, p.net_name);
      raw_title = property_bytes(net_name.get());
    }
    name = read_property(connection, p.name);
    // A missing or empty _NET_WM_NAME falls back to the older WM_NAME.
    if (raw_title.empty()) raw_title = property_bytes(name.get());
    window.title = clean_window_title(utf8_lossy(raw_title));
    auto wm_class = read_property(connection, p.wm_class);
    window.window_class = class_name(property_bytes(wm_class.get()));
    if (atoms.net_wm_pid != XCB_ATOM_NONE) {
      auto pid = read_property(connection, p.pid);
      // A pid is taken only from a 32-bit value of at least 4 bytes; otherwise the window keeps
      // the pid that ClientWindow starts with.
      if (pid && pid->format == 32 && xcb_get_property_value_length(pid.get()) >= 4) {
        window.pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.get()));
      }
    }
    windows.push_back(std::move(window));
  }
  return windows;
}

std::optional<MeetingWindow> first_meeting_window(const std::vector<ClientWindow>& windows) {
  for (const auto& window : windows) {
    if (auto platform = match_meeting_platform(window.window_class, window.title)) {
      // The window's title names the meeting; an empty title falls back to the platform value.
      return MeetingWindow{window.title.empty() ? *platform : window.title, *platform};
    }
  }
  return std::nullopt;
}

std::optional<MeetingWindow> scan_meeting_windows() { return first_meeting_window(list_client_windows()); }

}  // namespace dorv::app
