// The "ipc" scheme: the page's command calls arrive here as POST requests.
//
// `read_ipc_request` is the HTTP side, without WebKit: it refuses foreign origins before
// anything is read, answers the CORS preflight, refuses other methods and bodies that are not
// JSON, and otherwise yields the command and its payload. `route_call` hands a call to the
// shell's own command families (after the window's access record) or to the application's
// invoke handler. `serve_ipc_request` ties both to a WebKit request and writes the answer,
// which may come later from any thread: JSON text, or bytes as application/octet-stream
// (a file answer is streamed from the file as WebKit reads it).
//
// A request may carry credentials (a header, an environment value, a keychain value), so it
// leaves no copy behind: its body is zeroed once used, a body that is not JSON is refused with
// the position and the reason but never its text, and the call's payload is zeroed when the
// call is done with it (`Payload`).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dorv/common/secret_string.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/scheme_response.hpp"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _GInputStream GInputStream;

namespace dorv::shell {

class AccessRecord;

// A request body, in memory that is zeroed whenever it is given back.
using IpcBody = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

struct IpcHttpRequest {
  std::optional<std::string> origin;
  std::string method;
  std::string path;  // as requested, still percent-encoded
  std::string content_type;
  // The body; nullopt when it could not be read. Only consulted after the origin check.
  std::function<std::optional<IpcBody>()> read_body;
};

// An answer given at once, without calling anything.
struct IpcHttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;
};

struct IpcCall {
  std::string command;
  Payload payload;
};

std::variant<IpcCall, IpcHttpAnswer> read_ipc_request(const IpcHttpRequest& request);

// Reads a request's body stream to its end (a null stream is an empty body); nullopt when a
// read fails.
std::optional<IpcBody> read_request_body(GInputStream* stream);

// What a call can reach.
struct IpcRoutes {
  const AccessRecord* access = nullptr;  // null: every shell command is allowed
  const std::vector<Extension>* extensions = nullptr;
  const InvokeHandler* invoke = nullptr;
};

// Main thread. Answers "Command {} not found" for a command nothing knows.
void route_call(AppHandle& app, InvokeRequest& call, const IpcRoutes& routes);

// Main thread: reads `request`, routes the call from the webview labelled `label`, and finishes
// the request with its answer.
void serve_ipc_request(WebKitURISchemeRequest* request, const std::shared_ptr<AppHandle>& app, const std::string& label,
                       const IpcRoutes& routes);

}  // namespace dorv::shell
