#include "commands/brand.hpp"

// Stubs until the subsystem lands: each answers "{command}: not available in this build".

namespace dorv::app::commands {

Result<Json> brand_download_url(const CommandContext& context, std::string url,
                                json_read::StringMap headers, std::string suggested_name) {
  return not_available(context);
}
Result<Json> brand_fetch_bytes(const CommandContext& context, std::string url,
                               json_read::StringMap headers) {
  return not_available(context);
}
Result<Json> brand_save_url(const CommandContext& context, std::string url,
                            json_read::StringMap headers, std::string suggested_name) {
  return not_available(context);
}
Result<Json> brand_http(const CommandContext& context, BrandHttpRequest req) {
  return not_available(context);
}
Result<Json> brand_http_bytes(const CommandContext& context, BrandHttpRequest req) {
  return not_available(context);
}
Result<Json> brand_pick_files(const CommandContext& context,
                              std::shared_ptr<PickedPaths> picked_paths,
                              std::vector<PickFilter> filters) {
  return not_available(context);
}
Result<Json> brand_read_picked_file(const CommandContext& context, std::string path) {
  return not_available(context);
}
Result<Json> brand_upload(const CommandContext& context, std::shared_ptr<PickedPaths> picked_paths,
                          BrandUploadRequest req) {
  return not_available(context);
}
Result<Json> keychain_get(const CommandContext& context, std::string key) {
  return not_available(context);
}
Result<Json> keychain_set(const CommandContext& context, std::string key, std::string value) {
  return not_available(context);
}
Result<Json> keychain_delete(const CommandContext& context, std::string key) {
  return not_available(context);
}

}  // namespace dorv::app::commands
