/*
 * Turns a status, content type, headers and a body into a WebKit scheme response. `finish_request`
 * wraps the text in GBytes that own it and in a memory stream, then hands that stream to
 * `finish_request_stream`, which builds the response, attaches the headers and finishes the
 * request.
 */
#include "dorv/shell/scheme_response.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace dorv::shell {

void finish_request_stream(WebKitURISchemeRequest* request, int status, GInputStream* stream, std::int64_t size,
                           const char* content_type, const HeaderList& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  // The header too, not only the MIME type: the page tells a binary answer by it.
  soup_message_headers_replace(soup_headers, "Content-Type", content_type);
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // This drops only the local reference; the finished request keeps what it needs.
  g_object_unref(response);
}

void finish_request(WebKitURISchemeRequest* request, int status, std::string body, const char* content_type,
                    const HeaderList& headers) {
  // Taken before the move, since `body` is empty afterwards.
  auto size = static_cast<std::int64_t>(body.size());
  // The bytes own the text: no copy of a large answer.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream now holds the bytes, and the response holds the stream, so the string is freed only
  // when WebKit is done reading.
  g_bytes_unref(bytes);
  finish_request_stream(request, status, stream, size, content_type, headers);
  g_object_unref(stream);
}

}  // namespace dorv::shell
