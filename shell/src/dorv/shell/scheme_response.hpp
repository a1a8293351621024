// Answers to requests of our own URI schemes ("app" and "ipc"): a status, a content type,
// extra headers and a body that is either text in memory or a stream read by WebKit as it
// goes (a file answer is never held whole in memory).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _GInputStream GInputStream;

namespace dorv::shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Finishes `request` with `body`.
void finish_request(WebKitURISchemeRequest* request, int status, std::string body, const char* content_type,
                    const HeaderList& headers);

// Finishes `request` with `size` bytes read from `stream` (the response takes its own
// reference; the caller keeps its own).
void finish_request_stream(WebKitURISchemeRequest* request, int status, GInputStream* stream, std::int64_t size,
                           const char* content_type, const HeaderList& headers);

}  // namespace dorv::shell
