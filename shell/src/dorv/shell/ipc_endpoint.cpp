#include "dorv/shell/ipc_endpoint.hpp"

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "dorv/common/json_large.hpp"
#include "dorv/common/json_push_parser.hpp"
#include "dorv/common/log.hpp"
#include "dorv/common/secret_string.hpp"
#include "dorv/shell/access.hpp"
#include "dorv/shell/builtin_commands.hpp"
#include "dorv/shell/window.hpp"

namespace dorv::shell {
namespace {

auto& logger() {
  static auto log = log::logger("dorv_shell::ipc");
  return log;
}

constexpr gsize kStreamBufferBytes = 1024 * 1024;

std::string json_text(const std::string& message) { return to_compact(Json(message)); }

HeaderList cors_headers() { return {{"Access-Control-Allow-Origin", kAppOrigin}}; }

}  // namespace

// WebKit hands a body over as an in-memory stream. A body may carry credentials: it is read
// straight into memory that is zeroed whenever it is given back, so no other buffer holds it.
std::optional<IpcBody> read_request_body(GInputStream* stream) {
  IpcBody body;
  if (!stream) return body;
  constexpr std::size_t kReadBytes = 16384;
  for (;;) {
    const std::size_t used = body.size();
    body.resize(used + kReadBytes);
    GError* error = nullptr;
    gssize n = g_input_stream_read(stream, body.data() + used, kReadBytes, nullptr, &error);
    if (n < 0) {
      g_clear_error(&error);
      return std::nullopt;
    }
    body.resize(used + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return body;
}

namespace {

// The request's arguments. Well-formed text (nearly every call) is built at once; text the
// quick builder declines is checked by the strict reader, whose error names the position and
// the reason but never the text (a body may carry a credential, and an answer quoting it would
// hand it to the page, its console and the logs); it refuses whatever the library refuses (a
// number beyond the range of a double included). Only text that reader accepts goes to the
// library's parser (a byte order mark, an integer beyond 64 bits). The library's own texts
// quote what they read, so none is ever answered: should it still refuse such text, the
// answer says so without them.
Result<Json> parse_request_body(std::string_view text) {
  constexpr std::size_t kMaxDepth = 512;
  if (auto quick = parse_well_formed_json_keeping_repeats(text, kMaxDepth, {})) return std::move(*quick);
  if (auto refused = find_json_error(text, kMaxDepth)) return Err(std::move(*refused));
  auto parsed = parse_json_keeping_repeats(text, kMaxDepth);
  if (!parsed) {
    logger()->warn("ipc: the JSON library refused a request body that the strict reader accepted");
    return Err("the JSON library refused it");
  }
  return parsed;
}

void dispatch_plugin(AppHandle& app, InvokeRequest& call, const IpcRoutes& routes) {
  std::string_view rest = std::string_view(call.command).substr(std::string_view("plugin:").size());
  auto bar = rest.find('|');
  std::string_view name = rest.substr(0, bar);
  std::string_view operation = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  if (routes.extensions) {
    for (const auto& ext : *routes.extensions) {
      if (ext.name == name && ext.handle && ext.handle(call, operation)) return;
    }
  }
  if (handle_builtin_command(app, call, name, operation)) return;
  call.responder.reject(fmt::format("Command {} not found", call.command));
}

}  // namespace

std::variant<IpcCall, IpcHttpAnswer> read_ipc_request(const IpcHttpRequest& request) {
  // Only the app's own pages may reach native commands: a web page in an iframe (or any other
  // origin) is refused before anything is read.
  if (!request.origin || *request.origin != kAppOrigin) {
    logger()->warn("ipc request refused: foreign origin `{}`", request.origin ? *request.origin : "(none)");
    return IpcHttpAnswer{403, json_text("ipc: origin not allowed"), "application/json", {}};
  }
  if (request.method == "OPTIONS") {
    return IpcHttpAnswer{204, "", "text/plain",
                         {{"Access-Control-Allow-Origin", kAppOrigin},
                          {"Access-Control-Allow-Methods", "POST"},
                          {"Access-Control-Allow-Headers", "Content-Type"}}};
  }
  if (request.method != "POST") {
    return IpcHttpAnswer{405, json_text("ipc: only POST is accepted"), "application/json", cors_headers()};
  }

  std::string command = request.path;
  if (!command.empty() && command.front() == '/') command.erase(0, 1);
  if (char* decoded = g_uri_unescape_string(command.c_str(), nullptr)) {
    command = decoded;
    g_free(decoded);
  }

  // The body is zeroed when it goes out of scope: the call's payload holds what it carried.
  auto body = request.read_body ? request.read_body() : std::optional<IpcBody>{};
  if (!body) return IpcHttpAnswer{400, json_text("ipc: the request body could not be read"), "application/json", cors_headers()};
  if (request.content_type == "application/octet-stream") {
    return IpcCall{command, Payload(std::vector<std::uint8_t>(body->begin(), body->end()))};
  }
  std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  if (text.empty()) text = "{}";
  // Repeated members stay visible so that the commands' record readers can refuse them.
  auto parsed = parse_request_body(text);
  if (!parsed) {
    return IpcHttpAnswer{400, json_text("ipc: the request body is not JSON: " + parsed.error()), "application/json",
                         cors_headers()};
  }
  return IpcCall{command, Payload(std::move(*parsed))};
}

void route_call(AppHandle& app, InvokeRequest& call, const IpcRoutes& routes) {
  if (call.command.starts_with("plugin:")) {
    // The shell's own commands read their arguments as a lenient parse gives them.
    if (Json* arguments = std::get_if<Json>(&call.payload)) collapse_repeated_members(*arguments);
    if (routes.access) {
      if (auto refusal = routes.access->refuse(call.webview_label, call.command)) {
        call.responder.reject(*refusal);
        return;
      }
    }
    dispatch_plugin(app, call, routes);
    return;
  }
  bool handled = routes.invoke && *routes.invoke ? (*routes.invoke)(call) : false;
  if (!handled) call.responder.reject(fmt::format("Command {} not found", call.command));
}

void serve_ipc_request(WebKitURISchemeRequest* request, const std::shared_ptr<AppHandle>& app, const std::string& label,
                       const IpcRoutes& routes) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  IpcHttpRequest http;
  if (const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr) http.origin = origin;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  http.method = method ? method : "";
  const char* path = webkit_uri_scheme_request_get_path(request);
  http.path = path ? path : "";
  const char* content_type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  http.content_type = content_type ? content_type : "";
  http.read_body = [request] { return read_request_body(webkit_uri_scheme_request_get_http_body(request)); };

  auto read = read_ipc_request(http);
  if (auto* answer = std::get_if<IpcHttpAnswer>(&read)) {
    finish_request(request, answer->status, std::move(answer->body), answer->content_type.c_str(), answer->headers);
    return;
  }
  auto& call_parts = std::get<IpcCall>(read);
  logger()->debug("ipc: {} from {}", call_parts.command, label);

  // The answer may come from any thread; it is written on the main thread. Both sinks share
  // one reference to the request, dropped by whichever answers (the responder lets one).
  auto* held = static_cast<WebKitURISchemeRequest*>(g_object_ref(request));
  std::string command = call_parts.command;
  Responder responder(
      [held, command](bool ok, std::string body) {
        run_on_main_thread([held, command, ok, body = std::move(body)]() mutable {
          logger()->debug("ipc: answered {}", command);
          finish_request(held, ok ? 200 : 400, std::move(body), "application/json", cors_headers());
          g_object_unref(held);
        });
      },
      [held, command](BinaryAnswer answer) {
        auto shared = std::make_shared<BinaryAnswer>(std::move(answer));
        run_on_main_thread([held, command, shared] {
          logger()->debug("ipc: answered {} with bytes", command);
          if (shared->fd >= 0) {
            // WebKit reads a response 8 KiB at a time, and each asynchronous read of a regular
            // file is a trip to GIO's worker threads: the buffer makes that one trip per MiB.
            GInputStream* file = g_unix_input_stream_new(shared->release_fd(), TRUE);
            GInputStream* stream = g_buffered_input_stream_new_sized(file, kStreamBufferBytes);
            g_object_unref(file);
            finish_request_stream(held, 200, stream, static_cast<std::int64_t>(shared->size), "application/octet-stream",
                                  cors_headers());
            g_object_unref(stream);
          } else {
            std::string body(shared->bytes.begin(), shared->bytes.end());
            finish_request(held, 200, std::move(body), "application/octet-stream", cors_headers());
          }
          g_object_unref(held);
        });
      });

  InvokeRequest call{std::move(call_parts.command), std::move(call_parts.payload), label, app, responder};
  route_call(*app, call, routes);
}

}  // namespace dorv::shell
