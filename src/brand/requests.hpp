// The request records that the brand bridge's commands take: the general HTTP request
// (`brand_http`, `brand_http_bytes`) and the multipart upload (`brand_upload`) under the key
// "req", and the open dialog's filters (`brand_pick_files`). Members not listed are ignored;
// records are also accepted as arrays of their values in field order. Checks on the contents (exactly one file source, sizes, the network
// policy) belong to the commands, not to reading.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/json_read.hpp"
#include "dorv/common/result.hpp"

namespace dorv::app {

struct BrandHttpRequest {
  std::string method;
  std::string url;
  json_read::SecretMap headers;  // values are credentials: wiped when freed
  std::optional<std::string> body;
  static Result<BrandHttpRequest> from_json(const Json& json);
};

struct UploadFile {
  std::string field;
  std::string filename;
  std::optional<std::string> content_type;
  std::optional<std::string> content_base64;
  std::optional<std::string> path;  // a local file; must pass the picked-path gate
  static Result<UploadFile> from_json(const Json& json);
};

struct BrandUploadRequest {
  std::string url;
  std::optional<std::string> method;  // none: "POST"
  json_read::SecretMap headers;  // values are credentials: wiped when freed
  json_read::StringMap fields;
  std::vector<UploadFile> files;
  static Result<BrandUploadRequest> from_json(const Json& json);
};

// One filter of the open dialog: {"name", "extensions"} or [name, extensions].
struct PickFilter {
  std::string name;
  std::vector<std::string> extensions;
  static Result<PickFilter> from_json(const Json& json);
};

}  // namespace dorv::app
