// A drag source that speaks XDND (version 5) to one target window, the way a file manager
// does: it owns the XdndSelection, offers text/uri-list, sends XdndEnter and XdndPosition over
// the target's middle and answers every data request the target makes. Then either
//   hover: sends XdndLeave (the user carried the file on and released it elsewhere), or
//   drop:  sends XdndDrop and waits for XdndFinished.
// It prints one line per thing the target did, for the test to check:
//   status accept=<0|1>        an XdndStatus answer
//   data-request               a SelectionRequest for the dragged files (answered)
//   finished accepted=<0|1>    an XdndFinished (the target ended the drag)
//   done                       the run is over
//
// Usage: dorv_xdnd_source <hover|drop> <target window id> <uri>
// The display comes from $DISPLAY.
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_connection_t* conn = nullptr;
xcb_window_t source = 0;
xcb_window_t target = 0;
xcb_window_t root = 0;
std::string uri_list;

xcb_atom_t atom(const char* name) {
  auto cookie = xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(conn, cookie, nullptr);
  xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return value;
}

struct Atoms {
  xcb_atom_t aware, enter, position, status, leave, drop, finished, selection, copy, uri_list;
} atoms;

void send(xcb_atom_t type, std::uint32_t l1, std::uint32_t l2, std::uint32_t l3, std::uint32_t l4) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = target;
  event.type = type;
  event.data.data32[0] = source;
  event.data.data32[1] = l1;
  event.data.data32[2] = l2;
  event.data.data32[3] = l3;
  event.data.data32[4] = l4;
  xcb_send_event(conn, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(conn);
}

void answer_request(const xcb_selection_request_event_t* request) {
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request->time;
  notify.requestor = request->requestor;
  notify.selection = request->selection;
  notify.target = request->target;
  notify.property = XCB_ATOM_NONE;
  if (request->selection == atoms.selection && request->target == atoms.uri_list) {
    xcb_atom_t property = request->property == XCB_ATOM_NONE ? request->target : request->property;
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, property, atoms.uri_list, 8,
                        static_cast<std::uint32_t>(uri_list.size()), uri_list.data());
    notify.property = property;
    std::printf("data-request\n");
  }
  xcb_send_event(conn, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  xcb_flush(conn);
}

bool saw_status = false;

// Handles events for `ms` milliseconds; returns early once `until_finished` and XdndFinished came,
// or once `until_status` and an XdndStatus came.
bool pump(int ms, bool until_finished, bool until_status = false) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool finished = false;
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
      switch (event->response_type & 0x7f) {
        case XCB_SELECTION_REQUEST:
          answer_request(reinterpret_cast<xcb_selection_request_event_t*>(event));
          break;
        case XCB_CLIENT_MESSAGE: {
          auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
          if (message->type == atoms.status) {
            std::printf("status accept=%u\n", message->data.data32[1] & 1u);
            saw_status = true;
          } else if (message->type == atoms.finished) {
            std::printf("finished accepted=%u\n", message->data.data32[1] & 1u);
            finished = true;
          }
          break;
        }
        default:
          break;
      }
      std::free(event);
    }
    std::fflush(stdout);
    if (xcb_connection_has_error(conn)) return finished;
    if (finished && until_finished) return true;
    if (saw_status && until_status) return finished;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return finished;
    pollfd fd{xcb_get_file_descriptor(conn), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "hover") != 0 && std::strcmp(argv[1], "drop") != 0)) {
    std::fprintf(stderr, "usage: %s <hover|drop> <target window id> <uri>\n", argv[0]);
    return 2;
  }
  const bool drop = std::strcmp(argv[1], "drop") == 0;
  target = static_cast<xcb_window_t>(std::strtoul(argv[2], nullptr, 0));
  uri_list = std::string(argv[3]) + "\r\n";

  int screen_number = 0;
  conn = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(conn)) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
  root = screens.data->root;

  atoms = {atom("XdndAware"), atom("XdndEnter"), atom("XdndPosition"), atom("XdndStatus"), atom("XdndLeave"),
           atom("XdndDrop"), atom("XdndFinished"), atom("XdndSelection"), atom("XdndActionCopy"),
           atom("text/uri-list")};

  source = xcb_generate_id(conn);
  std::uint32_t mask_values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, source, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screens.data->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, mask_values);
  xcb_map_window(conn, source);
  xcb_set_selection_owner(conn, source, atoms.selection, XCB_CURRENT_TIME);

  // The target's middle, in root coordinates.
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, target), nullptr);
  xcb_translate_coordinates_reply_t* origin =
      xcb_translate_coordinates_reply(conn, xcb_translate_coordinates(conn, target, root, 0, 0), nullptr);
  if (!geometry || !origin) {
    std::fprintf(stderr, "no such target window\n");
    return 2;
  }
  std::uint32_t x = static_cast<std::uint32_t>(origin->dst_x + geometry->width / 2);
  std::uint32_t y = static_cast<std::uint32_t>(origin->dst_y + geometry->height / 2);
  std::free(geometry);
  std::free(origin);

  std::uint32_t time = 1;
  send(atoms.enter, 5u << 24, atoms.uri_list, XCB_ATOM_NONE, XCB_ATOM_NONE);
  for (int i = 0; i < 5; ++i) {
    send(atoms.position, 0, ((x + i) << 16) | y, ++time, atoms.copy);
    pump(200, false);
  }
  if (drop) {
    send(atoms.drop, 0, ++time, 0, 0);
    pump(5000, true);
  } else {
    // A user hovers until the window answers (a loaded machine can take seconds); only then
    // does the file move on.
    if (!saw_status) pump(15000, false, true);
    send(atoms.leave, 0, 0, 0, 0);
    pump(1000, false);
  }
  std::printf("done\n");
  std::fflush(stdout);
  xcb_disconnect(conn);
  return 0;
}
