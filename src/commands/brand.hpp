// Brand bridge commands: guarded downloads, fetches and HTTP requests, file picking, reading and
// uploading, and the brand keychain keys.
//
// Handlers of the dispatcher's table (lib/command_table.cpp): each takes the call's context and
// its arguments, already read, in the order the front end's contract lists them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brand/picked_paths.hpp"
#include "brand/requests.hpp"
#include "commands/context.hpp"
#include "dorv/common/json_read.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::app::commands {

// GET through the brand policy into a free name of the download folder: the path written.
rt::Task<Result<Json>> brand_download_url(const CommandContext& context, std::string url,
                                          json_read::SecretMap headers, std::string suggested_name);
// GET through the brand policy into memory (bounded): the body in Base64.
rt::Task<Result<Json>> brand_fetch_bytes(const CommandContext& context, std::string url,
                                         json_read::SecretMap headers);
// The save chooser modal to the calling window, then GET into the chosen file: true when
// written, false when the user cancelled (nothing is fetched).
rt::Task<Result<Json>> brand_save_url(const CommandContext& context, std::string url,
                                      json_read::SecretMap headers, std::string suggested_name);
// A request through the brand policy; the status, and the body as lossy UTF-8 text.
rt::Task<Result<Json>> brand_http(const CommandContext& context, BrandHttpRequest req);
// The same with the body in Base64 and the response's Content-Type.
rt::Task<Result<Json>> brand_http_bytes(const CommandContext& context, BrandHttpRequest req);
// The open chooser (several files, the given filters) modal to the calling window; the chosen
// files are registered as picked. Cancelled: [].
rt::Task<Result<Json>> brand_pick_files(const CommandContext& context, std::shared_ptr<PickedPaths> picked_paths,
                                        std::vector<PickFilter> filters);
// A picked file's bytes in Base64 (at most 100 MiB).
rt::Task<Result<Json>> brand_read_picked_file(const CommandContext& context, std::shared_ptr<PickedPaths> picked_paths,
                                              std::string path);
// A multipart upload of inline and picked files: {"status", "body"}.
rt::Task<Result<Json>> brand_upload(const CommandContext& context, std::shared_ptr<PickedPaths> picked_paths,
                                    BrandUploadRequest req);
Result<Json> keychain_get(const CommandContext& context, std::string key);
Result<Json> keychain_set(const CommandContext& context, std::string key, SecretString value);
Result<Json> keychain_delete(const CommandContext& context, std::string key);

}  // namespace dorv::app::commands
