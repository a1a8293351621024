// The table of the 88 commands: name, argument keys in reading order, execution class and
// handler. The argument readers of every command are instantiated here.
#include "lib/command_table.hpp"

#include "commands/brand.hpp"
#include "commands/general.hpp"
#include "commands/link.hpp"
#include "commands/mcp.hpp"
#include "commands/models.hpp"
#include "commands/recording.hpp"
#include "commands/secrets.hpp"
#include "commands/tray.hpp"
#include "commands/upload_queue.hpp"

namespace dorv::app {

namespace c = commands;

// The 88 commands, in the order of the front end's contract. Keys are listed in reading order.
constexpr CommandSpec kCommands[] = {
    // Application shell: general commands and the tray.
    sync<&c::device_id>("device_id", {"fallback"}),
    sync<&c::device_info>("device_info"),
    pool<&c::system_info>("system_info", {}, "system info task failed: {}"),
    sync<&c::notify>("notify", {"title", "body"}),
    async<&c::open_in_default_browser>("open_in_default_browser", {"url"}),
    async<&c::open_path>("open_path", {"path"}),
    async<&c::open_screen_recording_settings>("open_screen_recording_settings"),
    sync<&c::hide_window_to_tray>("hide_window_to_tray"),
    sync<&c::set_authenticated>("set_authenticated", {"authed"}),
    sync<&c::update_in_place_supported>("update_in_place_supported"),
    sync<&c::recorder_request_manual_start>("recorder_request_manual_start"),
    sync<&c::recorder_take_manual_start>("recorder_take_manual_start"),
    sync<&c::update_tray>("update_tray", {"model"}),
    sync<&c::set_tray_title>("set_tray_title", {"title"}),

    // Cloud link.
    async<&c::ws_connect>("ws_connect", {"url", "token"}),
    async<&c::ws_disconnect>("ws_disconnect"),
    async<&c::ws_notify_tools_changed>("ws_notify_tools_changed"),
    sync<&c::edge_set_screenshot_consent>("edge_set_screenshot_consent", {"enabled"}),
    async<&c::edge_transcription_start>("edge_transcription_start", {"model"}),
    async<&c::edge_transcription_stop>("edge_transcription_stop"),
    pool<&c::edge_logs>("edge_logs", {"limit", "kind"}, "logs task: {}"),
    pool<&c::create_edge_agent>("create_edge_agent",
                                {"apiUrl", "token", "deviceId", "name", "model", "thinking"},
                                "agent task: {}"),
    pool<&c::create_transcription_agent>("create_transcription_agent",
                                         {"apiUrl", "token", "deviceId", "name", "language"},
                                         "agent task: {}"),

    // Meeting recording.
    pool<&c::recording_start>("recording_start", {"outputDir", "inputDevice", "title"},
                              "recording start task failed: {}"),
    pool<&c::recording_stop>("recording_stop", {}, "recording stop task failed: {}"),
    sync<&c::recording_status>("recording_status"),
    sync<&c::recording_mute_state>("recording_mute_state"),
    sync<&c::recording_set_mic_muted>("recording_set_mic_muted", {"muted"}),
    sync<&c::recording_set_system_muted>("recording_set_system_muted", {"muted"}),
    sync<&c::recording_set_blocked>("recording_set_blocked", {"reason"}),
    sync<&c::recording_add_note>("recording_add_note", {"text"}),
    sync<&c::recording_take_notes>("recording_take_notes"),
    sync<&c::recording_take_screenshots>("recording_take_screenshots"),
    sync<&c::recorder_bar_hide>("recorder_bar_hide"),
    pool<&c::recording_capture_screenshot>("recording_capture_screenshot", {},
                                           "screenshot task failed: {}"),
    pool<&c::recording_list_input_devices>("recording_list_input_devices", {},
                                           "device enumeration task panicked: {}"),
    sync<&c::upload_queue_list>("upload_queue_list"),
    sync<&c::upload_queue_list_pending>("upload_queue_list_pending"),
    sync<&c::upload_queue_annotate_title>("upload_queue_annotate_title", {"id", "title"}),
    // Each rewrites and flushes the manifest (milliseconds on a long queue): never on the
    // main thread, where the upload loop's reports would stall the window.
    pool<&c::upload_queue_mark_uploaded>("upload_queue_mark_uploaded", {"id", "captureId"},
                                         "upload queue task failed: {}"),
    pool<&c::upload_queue_record_attempt>("upload_queue_record_attempt", {"id", "error"},
                                          "upload queue task failed: {}"),
    sync<&c::upload_queue_remove>("upload_queue_remove", {"id"}),
    sync<&c::upload_queue_reset_attempts>("upload_queue_reset_attempts", {"id"}),
    sync<&c::upload_queue_purge>("upload_queue_purge", {"retentionDays"}),
    pool<&c::upload_journal_list>("upload_journal_list", {"limit"}, "journal list task failed: {}"),
    sync<&c::detector_other_input_active>("detector_other_input_active"),
    sync<&c::detector_snapshot>("detector_snapshot"),
    sync<&c::detector_log>("detector_log", {"msg"}),

    // Local models and inference. Downloads, streams and starts (which may wait minutes for
    // the server's lock) run on the long-wait pool.
    long_pool<&c::download_model>("download_model", {"id", "onProgress"}, "download task failed: {}"),
    long_pool<&c::download_transcription_model>("download_transcription_model", {"id", "onProgress"},
                                           "download task failed: {}"),
    sync<&c::model_catalog>("model_catalog"),
    sync<&c::transcription_model_catalog>("transcription_model_catalog"),
    // A missing marker makes a status check hash the whole file: never on the main thread.
    pool<&c::model_status>("model_status", {"id"}, "model status task failed: {}"),
    pool<&c::transcription_model_status>("transcription_model_status", {"id"},
                                         "model status task failed: {}"),
    long_pool<&c::inference_warmup>("inference_warmup", {"id", "opts"}, "warmup task failed: {}"),
    long_pool<&c::inference_run>(
        "inference_run",
        {"modelPath", "tools", "messages", "maxTokens", "opts", "enableThinking", "onToken"},
        "inference task failed: {}"),
    long_pool<&c::inference_unload>("inference_unload", {}, "unload task failed: {}"),
    long_pool<&c::llama_smoke_test>("llama_smoke_test", {"modelPath", "prompt"},
                               "inference task failed: {}"),
    sync<&c::edge_inference_set_config>("edge_inference_set_config", {"model", "opts"}),

    // Tool servers (MCP).
    async<&c::mcp_sync_servers>("mcp_sync_servers", {"servers"}),
    async<&c::mcp_server_status>("mcp_server_status"),
    async<&c::mcp_list_tools>("mcp_list_tools"),
    async<&c::mcp_call_tool>("mcp_call_tool", {"server", "name", "args"}),
    async<&c::tools_check_runtime>("tools_check_runtime", {"runtime"}),

    // Secrets.
    pool<&c::secrets_catalog_load>("secrets_catalog_load", {"initial"},
                                   "secret catalog load task failed"),
    async<&c::secrets_catalog_save>("secrets_catalog_save", {"revision", "aliases"}),
    async<&c::secrets_set_catalog>("secrets_set_catalog", {"enabled"}),
    sync<&c::secrets_validate_catalog>("secrets_validate_catalog", {"aliases"}),
    sync<&c::secrets_validate_browser_config>("secrets_validate_browser_config", {"config"}),
    async<&c::secrets_native_store>("secrets_native_store",
                                    {"revision", "alias", "label", "values"}),
    async<&c::secrets_native_remove>("secrets_native_remove", {"revision", "alias"}),
    async<&c::secrets_native_recover>("secrets_native_recover", {"revision"}),
    async<&c::secrets_op_status>("secrets_op_status"),
    async<&c::secrets_list_accounts>("secrets_list_accounts"),
    async<&c::secrets_list_vaults>("secrets_list_vaults", {"account"}),
    async<&c::secrets_list_items>("secrets_list_items", {"vault", "account"}),
    async<&c::secrets_list_fields>("secrets_list_fields", {"vault", "item", "account"}),

    // Brand bridge.
    pool<&c::brand_download_url>("brand_download_url", {"url", "headers", "suggestedName"},
                                 "brand_download_url: write task: {}"),
    async<&c::brand_fetch_bytes>("brand_fetch_bytes", {"url", "headers"}),
    pool<&c::brand_save_url>("brand_save_url", {"url", "headers", "suggestedName"},
                             "brand_save_url: write task: {}"),
    async<&c::brand_http>("brand_http", {"req"}),
    async<&c::brand_http_bytes>("brand_http_bytes", {"req"}),
    async<&c::brand_pick_files>("brand_pick_files", {"filters"}),
    async<&c::brand_read_picked_file>("brand_read_picked_file", {"path"}),
    pool<&c::brand_upload>("brand_upload", {"req"}, "brand_upload: read task: {}"),
    sync<&c::keychain_get>("keychain_get", {"key"}),
    sync<&c::keychain_set>("keychain_set", {"key", "value"}),
    sync<&c::keychain_delete>("keychain_delete", {"key"}),
};
// Each row has already been checked where it is built: a key count that differs from the handler's
// non-state parameters, or a sync row whose handler returns a task, throws in a consteval call and
// stops the build. This assertion adds the row count, so adding or dropping a command also fails
// to compile until the expected count is changed with it.
static_assert(std::size(kCommands) == 88, "the front end's contract has exactly 88 commands");

// The span points at the static array, so its rows live as long as the program. The dispatcher
// keeps `const CommandSpec*` pointers into it in its name index and in spawned tasks that outlive
// the call that started them. `command_catalog` lists rows in this order. If two rows ever shared
// a name, both the linear `find` and the index's `emplace` would keep the first one.
std::span<const CommandSpec> command_table() { return kCommands; }

}  // namespace dorv::app
