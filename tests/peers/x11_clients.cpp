// Test peer: top-level windows with raw window-manager hints, as a window manager would list
// them, on the display named by DISPLAY. No window manager runs in the tests, so this program
// also writes the root window's _NET_CLIENT_LIST itself.
//
// Usage: dorv_x11_clients [list:missing|list:format8|list:cardinal] ITEM...
//   window             starts a new window; the properties that follow belong to it
//   ghost              a listed id whose window no longer exists
//   class:V            WM_CLASS (STRING, 8 bits)           name:V     WM_NAME (STRING)
//   netname:V          _NET_WM_NAME (UTF8_STRING)          pid:N      _NET_WM_PID (CARDINAL, 32)
//   netname-string:V   _NET_WM_NAME of type STRING         pid8:V     _NET_WM_PID with 8-bit bytes
// Values are raw bytes with C escapes (\xNN, \\), so NULs and invalid UTF-8 can be given.
// Windows are created in reverse order and listed in argument order. When everything is set
// it prints "ready". Each line on stdin rewrites the client list to the windows of the given
// indices (0-based, space-separated; an empty line empties it) and prints "ok". It exits when
// stdin ends.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::strtoul(text.substr(i + 2, 2).c_str(), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return a;
}

struct Item {
  bool ghost = false;
  std::vector<std::pair<std::string, std::string>> properties;
  xcb_window_t id = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string list_mode;
  std::vector<Item> items;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("list:", 0) == 0) {
      list_mode = arg.substr(5);
    } else if (arg == "window" || arg == "ghost") {
      items.push_back({arg == "ghost", {}, 0});
    } else if (auto colon = arg.find(':'); colon != std::string::npos && !items.empty()) {
      items.back().properties.emplace_back(arg.substr(0, colon), unescape(arg.substr(colon + 1)));
    } else {
      std::fprintf(stderr, "dorv_x11_clients: bad argument %s\n", arg.c_str());
      return 2;
    }
  }

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "dorv_x11_clients: cannot connect\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t client_list = atom(c, "_NET_CLIENT_LIST");
  const xcb_atom_t net_wm_name = atom(c, "_NET_WM_NAME");
  const xcb_atom_t utf8_string = atom(c, "UTF8_STRING");
  const xcb_atom_t net_wm_pid = atom(c, "_NET_WM_PID");

  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    it->id = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, it->id, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    for (const auto& [key, value] : it->properties) {
      auto put8 = [&](xcb_atom_t property, xcb_atom_t type) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, it->id, property, type, 8,
                            static_cast<std::uint32_t>(value.size()), value.data());
      };
      if (key == "class") put8(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
      else if (key == "name") put8(XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
      else if (key == "netname") put8(net_wm_name, utf8_string);
      else if (key == "netname-string") put8(net_wm_name, XCB_ATOM_STRING);
      else if (key == "pid8") put8(net_wm_pid, XCB_ATOM_CARDINAL);
      else if (key == "pid") {
        std::uint32_t pid = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, it->id, net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
      }
    }
    if (it->ghost) xcb_destroy_window(c, it->id);
  }

  auto write_list = [&](const std::vector<xcb_window_t>& ids) {
    if (list_mode == "missing") {
      xcb_delete_property(c, screen->root, client_list);
    } else if (list_mode == "format8") {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, client_list, XCB_ATOM_WINDOW, 8,
                          static_cast<std::uint32_t>(ids.size() * 4), ids.data());
    } else {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, client_list,
                          list_mode == "cardinal" ? XCB_ATOM_CARDINAL : XCB_ATOM_WINDOW, 32,
                          static_cast<std::uint32_t>(ids.size()), ids.data());
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // all of it reached the server
  };

  std::vector<xcb_window_t> ids;
  for (const auto& item : items) ids.push_back(item.id);
  write_list(ids);
  std::cout << "ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream indices(line);
    std::vector<xcb_window_t> chosen;
    for (std::size_t index; indices >> index;) {
      if (index < items.size()) chosen.push_back(items[index].id);
    }
    write_list(chosen);
    std::cout << "ok" << std::endl;
  }
  xcb_delete_property(c, screen->root, client_list);
  xcb_disconnect(c);
  return 0;
}
