/*
 * Tests the command dispatcher in two parts. The real command table is checked against a list of
 * names and execution classes written out by hand. Each real command is then called through
 * invoke_handler, with a RecordedCall standing in for the shell, to see that it is answered
 * exactly once: on the calling thread for sync commands and on another thread for tasks. A table
 * of payloads pins the exact argument-error texts. A second table of small test commands, sent
 * through dispatch, covers pool work, coroutines, throwing handlers, channels, managed state and
 * many calls at once. The global g_released links slow_work to the one test that unblocks it.
 */
#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "brand/picked_paths.hpp"
#include "commands/pool_work.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/testing/scoped_edge_mcp_state.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "lib/command_table.hpp"
#include "recorded_call.hpp"

namespace dorv::app {
namespace {

using shell::testing::FakeApp;
using testing::RecordedCall;
using namespace std::chrono_literals;

// The front end's contract, written out independently of the dispatcher's table.
const std::vector<std::string> kContractNames = {
    "device_id",
    "device_info",
    "system_info",
    "notify",
    "open_in_default_browser",
    "open_path",
    "open_screen_recording_settings",
    "hide_window_to_tray",
    "set_authenticated",
    "update_in_place_supported",
    "recorder_request_manual_start",
    "recorder_take_manual_start",
    "update_tray",
    "set_tray_title",
    "ws_connect",
    "ws_disconnect",
    "ws_notify_tools_changed",
    "edge_set_screenshot_consent",
    "edge_transcription_start",
    "edge_transcription_stop",
    "edge_logs",
    "create_edge_agent",
    "create_transcription_agent",
    "recording_start",
    "recording_stop",
    "recording_status",
    "recording_mute_state",
    "recording_set_mic_muted",
    "recording_set_system_muted",
    "recording_set_blocked",
    "recording_add_note",
    "recording_take_notes",
    "recording_take_screenshots",
    "recorder_bar_hide",
    "recording_capture_screenshot",
    "recording_list_input_devices",
    "upload_queue_list",
    "upload_queue_list_pending",
    "upload_queue_annotate_title",
    "upload_queue_mark_uploaded",
    "upload_queue_record_attempt",
    "upload_queue_remove",
    "upload_queue_reset_attempts",
    "upload_queue_purge",
    "upload_journal_list",
    "detector_other_input_active",
    "detector_snapshot",
    "detector_log",
    "download_model",
    "download_transcription_model",
    "model_catalog",
    "transcription_model_catalog",
    "model_status",
    "transcription_model_status",
    "inference_warmup",
    "inference_run",
    "inference_unload",
    "llama_smoke_test",
    "edge_inference_set_config",
    "mcp_sync_servers",
    "mcp_server_status",
    "mcp_list_tools",
    "mcp_call_tool",
    "tools_check_runtime",
    "secrets_catalog_load",
    "secrets_catalog_save",
    "secrets_set_catalog",
    "secrets_validate_catalog",
    "secrets_validate_browser_config",
    "secrets_native_store",
    "secrets_native_remove",
    "secrets_native_recover",
    "secrets_op_status",
    "secrets_list_accounts",
    "secrets_list_vaults",
    "secrets_list_items",
    "secrets_list_fields",
    "brand_download_url",
    "brand_fetch_bytes",
    "brand_save_url",
    "brand_http",
    "brand_http_bytes",
    "brand_pick_files",
    "brand_read_picked_file",
    "brand_upload",
    "keychain_get",
    "keychain_set",
    "keychain_delete",
};

// The commands that run on the calling thread; every other one runs as a task.
const std::set<std::string> kSyncNames = {
    "device_id",
    "device_info",
    "notify",
    "hide_window_to_tray",
    "set_authenticated",
    "update_in_place_supported",
    "recorder_request_manual_start",
    "recorder_take_manual_start",
    "update_tray",
    "set_tray_title",
    "edge_set_screenshot_consent",
    "recording_status",
    "recording_mute_state",
    "recording_set_mic_muted",
    "recording_set_system_muted",
    "recording_set_blocked",
    "recording_add_note",
    "recording_take_notes",
    "recording_take_screenshots",
    "recorder_bar_hide",
    "upload_queue_list",
    "upload_queue_list_pending",
    "upload_queue_annotate_title",
    "upload_queue_remove",
    "upload_queue_reset_attempts",
    "upload_queue_purge",
    "detector_other_input_active",
    "detector_snapshot",
    "detector_log",
    "model_catalog",
    "transcription_model_catalog",
    "edge_inference_set_config",
    "secrets_validate_catalog",
    "secrets_validate_browser_config",
    "keychain_get",
    "keychain_set",
    "keychain_delete",
};

// Real commands run against a fake app that has a PickedPaths registered; at least
// upload_queue_list_pending answers with an error without it, as StateThatIsNotManagedIsAnError
// shows.
std::shared_ptr<FakeApp> make_app() {
  auto app = FakeApp::create();
  app->manage(std::make_shared<PickedPaths>());
  return app;
}


// The catalog must list exactly 88 commands in the contract's order, and each must be Sync exactly
// when its name is in kSyncNames. A new command therefore needs this list, the count and, if sync,
// the set updated together.
TEST(Dispatcher, TableIsTheContract) {
  auto catalog = command_catalog();
  ASSERT_EQ(catalog.size(), 88u);
  std::vector<std::string> names;
  for (const auto& info : catalog) names.emplace_back(info.name);
  EXPECT_EQ(names, kContractNames);
  for (const auto& info : catalog)
    EXPECT_EQ(info.exec == Exec::Sync, kSyncNames.contains(std::string(info.name))) << info.name;
}

// Each real command is called once with an empty object and once with a bytes payload, so both the
// reading and the refusal of arguments are covered; either way exactly one answer must come.
TEST(Dispatcher, EveryCommandIsAnsweredExactlyOnceInItsClass) {
  auto app = make_app();
  for (const auto& info : command_catalog()) {
    const std::string name(info.name);
    for (const shell::Payload& payload :
         {shell::Payload(Json::object()), shell::Payload(std::vector<std::uint8_t>{1, 2})}) {
      RecordedCall call(app, name, payload);
      // invoke_handler returns true when the name is in the table and the dispatcher has taken the
      // call; it then owes one answer.
      ASSERT_TRUE(invoke_handler(call.request())) << name;
      if (info.exec == Exec::Sync) {
        // Answered on the calling thread before invoke_handler returned.
        ASSERT_EQ(call.answer_count(), 1u) << name;
        // A sync command runs its handler inline, so the recorded answering thread is the test's
        // own.
        EXPECT_EQ(call.wait()->thread, std::this_thread::get_id()) << name;
      } else {
        // wait returns an empty result when no answer came, which the next assertion reports.
        auto answer = call.wait();
        ASSERT_TRUE(answer) << name << " was never answered";
        // Task commands are answered from a runtime thread, never the caller's.
        EXPECT_NE(answer->thread, std::this_thread::get_id()) << name;
      }
      // Once the dispatcher and the call's task have let go of the responder, no later answer
      // can come: the count is final.
      ASSERT_TRUE(call.wait_released()) << name << " still holds its responder";
      // Checked again after the responder is released, so a late second answer would show here.
      EXPECT_EQ(call.answer_count(), 1u) << name;
    }
  }
}

// Each contract name is tried with a capital first letter, in upper case, with a space on either
// side, one character short, with an s added, with a plugin: prefix and with a trailing NUL. None
// may match: invoke_handler returns false and sends no answer, leaving the call to the shell.
TEST(Dispatcher, NamesAreMatchedWholeAndByteForByte) {
  auto app = make_app();
  for (const auto& name : kContractNames) {
    std::string capital = name;
    capital[0] = static_cast<char>(std::toupper(capital[0]));
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return std::toupper(c); });
    for (const std::string& variant :
         {capital, upper, name + " ", " " + name, name.substr(0, name.size() - 1), name + "s",
          "plugin:" + name, name + std::string(1, '\0')}) {
      RecordedCall call(app, variant, Json::object());
      EXPECT_FALSE(invoke_handler(call.request())) << '"' << variant << '"';
      EXPECT_EQ(call.answer_count(), 0u) << "an unknown name is left to the shell";
    }
  }
  // An empty name is unknown too.
  RecordedCall empty(app, "", Json::object());
  EXPECT_FALSE(invoke_handler(empty.request()));
}

// One call to a real command and the answer it must get.
struct ArgumentCase {
  std::string command;
  shell::Payload payload;
  std::string expected;  // the error text, or kArgumentsRead
};

// The arguments were read: the answer is the command's own (whatever its subsystem answers).
const std::string kArgumentsRead = "(arguments read)";

// Matches the three prefixes that the dispatcher's argument errors start with. A case expected to
// read its arguments may still fail in its subsystem, but never with one of these prefixes.
bool is_argument_error(const std::string& text) {
  return text.starts_with("invalid args `") || text.starts_with("invalid channel value `") ||
         text.starts_with("command ");
}

// As the shell reads a call's body: repeated members stay visible to the record readers.
Json parse(std::string_view text) { return parse_json_keeping_repeats(text).value(); }

// The notify cases show that required keys are read in order, title then body, and that reading
// stops at the first error. A payload that is not an object reads as having no keys, and wrong
// kinds are named by their kind and never quoted.
std::vector<ArgumentCase> argument_cases() {
  // The bytes' content does not matter: any bytes payload fails the first argument read and passes
  // commands that read none.
  const std::vector<std::uint8_t> bytes{0x7b, 0x7d};
  // A minimal valid alias record shared by the secrets cases, which append usages or extra members
  // after it.
  const std::string alias = R"("alias":"a","provider":"native","locator":"l","fields":["token"])";
  // The cases run in this order, and the ws_connect one leaves a link open that ArgumentErrors
  // closes at its end.
  return {
      // Missing required keys, in reading order.
      {"notify", parse("{}"),
       "invalid args `title` for command `notify`: command notify missing required key title"},
      {"notify", parse(R"({"title":"t"})"),
       "invalid args `body` for command `notify`: command notify missing required key body"},
      {"notify", parse(R"({"body":"b"})"),
       "invalid args `title` for command `notify`: command notify missing required key title"},
      {"notify", parse(R"({"title":"t","body":"b"})"), kArgumentsRead},
      // A JSON payload that is not an object has no keys.
      {"notify", parse(R"(["t","b"])"),
       "invalid args `title` for command `notify`: command notify missing required key title"},
      // Null and wrong kinds for required values: named by their kind, never quoted.
      {"notify", parse(R"({"title":null,"body":"b"})"),
       "invalid args `title` for command `notify`: invalid type: null, expected a string"},
      {"notify", parse(R"({"title":5,"body":"b"})"),
       "invalid args `title` for command `notify`: invalid type: integer, expected a string"},
      {"notify", parse(R"({"title":"t","body":{"a":1}})"),
       "invalid args `body` for command `notify`: invalid type: map, expected a string"},
      {"set_authenticated", parse(R"({"authed":"yes"})"),
       "invalid args `authed` for command `set_authenticated`: invalid type: string, expected a "
       "boolean"},
      {"set_authenticated", parse(R"({"authed":null})"),
       "invalid args `authed` for command `set_authenticated`: invalid type: null, expected a "
       "boolean"},
      {"set_authenticated", parse(R"({"authed":1})"),
       "invalid args `authed` for command `set_authenticated`: invalid type: integer, expected a "
       "boolean"},
      // Optional strings: missing, null or blank read as given; other kinds are refused.
      {"recording_set_blocked", parse("{}"), kArgumentsRead},
      {"recording_set_blocked", parse(R"({"reason":null})"),
       kArgumentsRead},
      {"recording_set_blocked", parse(R"({"reason":""})"),
       kArgumentsRead},
      {"recording_set_blocked", parse(R"({"reason":5})"),
       "invalid args `reason` for command `recording_set_blocked`: invalid type: integer, "
       "expected a string"},
      {"device_id", parse(R"({"fallback":false})"),
       "invalid args `fallback` for command `device_id`: invalid type: boolean, expected a "
       "string"},
      // Unsigned integers.
      {"upload_queue_purge", parse("{}"), kArgumentsRead},
      {"upload_queue_purge", parse(R"({"retentionDays":null})"),
       kArgumentsRead},
      {"upload_queue_purge", parse(R"({"retentionDays":0})"),
       kArgumentsRead},
      {"upload_queue_purge", parse(R"({"retentionDays":-1})"),
       "invalid args `retentionDays` for command `upload_queue_purge`: invalid value: integer, "
       "expected u64"},
      {"upload_queue_purge", parse(R"({"retentionDays":1.5})"),
       "invalid args `retentionDays` for command `upload_queue_purge`: invalid type: floating "
       "point, expected u64"},
      {"upload_queue_purge", parse(R"({"retentionDays":"7"})"),
       "invalid args `retentionDays` for command `upload_queue_purge`: invalid type: string, "
       "expected u64"},
      {"edge_logs", parse(R"({"limit":18446744073709551615})"), kArgumentsRead},
      {"edge_logs", parse(R"({"kind":"tool"})"),
       "invalid args `limit` for command `edge_logs`: command edge_logs missing required key "
       "limit"},
      {"edge_logs", parse(R"({"limit":null})"),
       "invalid args `limit` for command `edge_logs`: invalid type: null, expected u64"},
      {"edge_logs", parse(R"({"limit":3,"kind":7})"),
       "invalid args `kind` for command `edge_logs`: invalid type: integer, expected a string"},
      {"upload_journal_list", parse(R"({"limit":-5})"),
       "invalid args `limit` for command `upload_journal_list`: invalid value: integer, "
       "expected u64"},
      {"inference_run",
       parse(R"({"modelPath":"m","messages":[],"maxTokens":4294967295,"onToken":"__CHANNEL__:1"})"),
       kArgumentsRead},
      {"inference_run",
       parse(R"({"modelPath":"m","messages":[],"maxTokens":4294967296,"onToken":"__CHANNEL__:1"})"),
       "invalid args `maxTokens` for command `inference_run`: invalid value: integer, "
       "expected u32"},
      {"inference_run",
       parse(R"({"modelPath":"m","messages":{},"maxTokens":1,"onToken":"__CHANNEL__:1"})"),
       "invalid args `messages` for command `inference_run`: invalid type: map, expected a "
       "sequence"},
      {"inference_run",
       parse(
           R"({"modelPath":"m","messages":[],"maxTokens":1,"enableThinking":"yes","onToken":"x"})"),
       "invalid args `enableThinking` for command `inference_run`: invalid type: string, "
       "expected a boolean"},
      // Channels.
      {"download_model", parse(R"({"id":"m","onProgress":"abc"})"),
       "invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format"},
      {"download_model", parse(R"({"id":"m","onProgress":"__CHANNEL__:"})"),
       "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"},
      {"download_model", parse(R"({"id":"m","onProgress":"__CHANNEL__:1x"})"),
       "invalid channel value `__CHANNEL__:1x`, expected a string in the `__CHANNEL__:ID` format"},
      {"download_model", parse(R"({"id":"m","onProgress":"x__CHANNEL__:1"})"),
       "invalid channel value `x__CHANNEL__:1`, expected a string in the `__CHANNEL__:ID` format"},
      {"download_model", parse(R"({"id":"m","onProgress":7})"),
       "invalid args `onProgress` for command `download_model`: invalid type: integer, "
       "expected a string"},
      {"download_model", parse(R"({"id":"m"})"),
       "invalid args `onProgress` for command `download_model`: command download_model missing "
       "required key onProgress"},
      {"download_model", parse(R"({"onProgress":"abc"})"),
       "invalid args `id` for command `download_model`: command download_model missing required "
       "key id"},
      {"download_model", parse(R"({"id":"m","onProgress":"__CHANNEL__:42"})"),
       kArgumentsRead},
      // Bytes payloads: refused by the first argument read; accepted without arguments.
      {"notify", bytes,
       "invalid args `title` for command `notify`: command notify expected a value for key title "
       "but the IPC call used a bytes payload"},
      {"upload_queue_purge", bytes,
       "invalid args `retentionDays` for command `upload_queue_purge`: command upload_queue_purge "
       "expected a value for key retentionDays but the IPC call used a bytes payload"},
      {"device_info", bytes, kArgumentsRead},
      {"upload_queue_list_pending", bytes, kArgumentsRead},
      // Extra keys are ignored.
      // A real link starts (towards a closed loopback port, so nothing leaves the machine).
      {"ws_connect", parse(R"({"url":"ws://127.0.0.1:9/ws","token":"t","debug":true})"),
       kArgumentsRead},
      // Any JSON value, required or optional.
      {"mcp_call_tool", parse(R"({"server":"s","name":"n"})"),
       "invalid args `args` for command `mcp_call_tool`: command mcp_call_tool missing required "
       "key args"},
      {"mcp_call_tool", parse(R"({"server":"s","name":"n","args":null})"),
       kArgumentsRead},
      // Maps of strings.
      // Values that can hold a secret are never quoted in an argument error.
      {"secrets_native_store", parse(R"({"revision":"r","alias":"a","values":{"token":1}})"),
       "invalid args `values` for command `secrets_native_store`: invalid type: integer, "
       "expected a string"},
      {"secrets_native_store", parse(R"({"revision":"r","alias":"a","values":"hunter2"})"),
       "invalid args `values` for command `secrets_native_store`: invalid type: string, expected a map"},
      {"secrets_native_store", parse(R"({"revision":"r","alias":"a","values":{"token":8675309}})"),
       "invalid args `values` for command `secrets_native_store`: invalid type: integer, "
       "expected a string"},
      {"keychain_set", parse(R"({"key":"brand_x","value":8675309})"),
       "invalid args `value` for command `keychain_set`: invalid type: integer, expected a string"},
      {"secrets_native_store", parse(R"({"revision":"r","alias":"a","values":[]})"),
       "invalid args `values` for command `secrets_native_store`: invalid type: sequence, expected "
       "a map"},
      {"secrets_native_store",
       parse(R"({"revision":"r","alias":"a","label":null,"values":{"token":"v"}})"),
       kArgumentsRead},
      {"brand_fetch_bytes", parse(R"({"url":"https://x","headers":null})"),
       "invalid args `headers` for command `brand_fetch_bytes`: invalid type: null, expected a "
       "map"},
      // Header and environment maps carry credentials: a wrong one is named by its field and
      // its kind, never quoted.
      {"brand_fetch_bytes", parse(R"({"url":"https://x","headers":"Authorization: Bearer X"})"),
       "invalid args `headers` for command `brand_fetch_bytes`: invalid type: string, expected a map"},
      {"brand_fetch_bytes", parse(R"({"url":"https://x","headers":{"Authorization":["Bearer X"]}})"),
       "invalid args `headers` for command `brand_fetch_bytes`: invalid type: sequence, expected a string"},
      {"brand_http", parse(R"({"req":{"method":"GET","url":"https://x","headers":"Authorization: Bearer X"}})"),
       "invalid args `req` for command `brand_http`: field `headers`: invalid type: string, expected a map"},
      {"brand_http", parse(R"({"req":{"method":"GET","url":"https://x","headers":{"Authorization":true}}})"),
       "invalid args `req` for command `brand_http`: field `headers`: invalid type: boolean, expected a string"},
      {"mcp_sync_servers",
       parse(R"({"servers":[{"id":"a","name":"A","command":"c","enabled":true,"env":"API_KEY=s3cr3t"}]})"),
       "invalid args `servers` for command `mcp_sync_servers`: field `env`: invalid type: string, expected a map"},
      {"mcp_sync_servers",
       parse(R"({"servers":[{"id":"a","name":"A","command":"c","enabled":true,"env":{"API_KEY":31337}}]})"),
       "invalid args `servers` for command `mcp_sync_servers`: field `env`: invalid type: integer, expected a "
       "string"},
      {"mcp_sync_servers", parse(R"({"servers":[["a","A","c",[],"API_KEY=s3cr3t",true]]})"),
       "invalid args `servers` for command `mcp_sync_servers`: field `env`: invalid type: string, expected a map"},
      // Records of the tray (the tray's own reader names the offending member).
      {"update_tray", parse(R"({"model":{}})"), kArgumentsRead},
      {"update_tray", parse(R"({"model":{"nextMeeting":{"title":"Standup"}}})"),
       "invalid args `model` for command `update_tray`: missing field `timeLabel` at "
       "`nextMeeting`"},
      {"update_tray", parse(R"({"model":{"authenticated":"no"}})"),
       "invalid args `model` for command `update_tray`: invalid type: string, expected a "
       "boolean at `authenticated`"},
      {"update_tray", parse(R"({"model":null})"),
       "invalid args `model` for command `update_tray`: invalid type: null, expected struct "
       "TrayModel at `model`"},
      {"update_tray", parse(R"({"model":{"upcoming":["a",1]}})"),
       "invalid args `model` for command `update_tray`: invalid type: integer, expected a "
       "string at `upcoming[1]`"},
      // Local model options: all three keys when given.
      {"inference_warmup", parse(R"({"id":"m","opts":null})"),
       kArgumentsRead},
      {"inference_warmup", parse(R"({"id":"m","opts":{"ctxSize":1024}})"),
       "invalid args `opts` for command `inference_warmup`: missing field `flashAttn`"},
      {"inference_warmup", parse(R"({"id":"m","opts":[1024,"on","q8_0"]})"),
       kArgumentsRead},
      {"edge_inference_set_config",
       parse(R"({"model":"m","opts":{"ctxSize":-1,"flashAttn":"on","kvCacheType":"f16"}})"),
       "invalid args `opts` for command `edge_inference_set_config`: field `ctxSize`: invalid "
       "value: integer, expected u32"},
      // MCP server records.
      {"mcp_sync_servers",
       parse(R"({"servers":[{"id":"a","name":"A","command":"c","enabled":true,"x":1}]})"),
       kArgumentsRead},
      {"mcp_sync_servers", parse(R"({"servers":[{"id":"a","name":"A","command":"c"}]})"),
       "invalid args `servers` for command `mcp_sync_servers`: missing field `enabled`"},
      {"mcp_sync_servers", parse(R"({"servers":[["a","A","c"]]})"),
       "invalid args `servers` for command `mcp_sync_servers`: invalid length 3, expected struct "
       "McpServerConfig with 9 elements"},
      {"mcp_sync_servers",
       parse(
           R"({"servers":[{"id":"a","name":"A","command":"c","enabled":true,"protected_browser":{"playwright_module":"/p","pins":[]}}]})"),
       "invalid args `servers` for command `mcp_sync_servers`: unknown field `pins`, expected one "
       "of `playwright_module`, `headless`, `certificate_spki`"},
      // Secrets: protected-browser settings.
      {"secrets_validate_browser_config", parse(R"({"config":{"playwright_module":"/p"}})"),
       kArgumentsRead},
      {"secrets_validate_browser_config", parse(R"({"config":["/p"]})"),
       kArgumentsRead},
      {"secrets_validate_browser_config", parse(R"({"config":{}})"),
       "invalid args `config` for command `secrets_validate_browser_config`: missing field "
       "`playwright_module`"},
      {"secrets_validate_browser_config",
       parse(R"({"config":{"playwright_module":"/p","headless":false,"extra":1}})"),
       "invalid args `config` for command `secrets_validate_browser_config`: unknown field "
       "`extra`, expected one of `playwright_module`, `headless`, `certificate_spki`"},
      {"secrets_validate_browser_config", parse(R"({"config":["/p",true,[],1]})"),
       "invalid args `config` for command `secrets_validate_browser_config`: invalid length 4, "
       "expected struct ProtectedBrowserConfig with 3 elements"},
      {"secrets_validate_browser_config",
       parse(R"({"config":{"playwright_module":"/p","certificate_spki":"x"}})"),
       "invalid args `config` for command `secrets_validate_browser_config`: field "
       "`certificate_spki`: invalid type: string, expected a sequence"},
      // Secrets: aliases and their grants.
      {"secrets_validate_catalog", parse("{\"aliases\":[{" + alias + ",\"note\":1}]}"),
       kArgumentsRead},
      {"secrets_validate_catalog",
       parse(R"({"aliases":[{"alias":"a","provider":"vault","locator":"l","fields":[]}]})"),
       "invalid args `aliases` for command `secrets_validate_catalog`: unknown variant `vault`, "
       "expected `native` or `one_password`"},
      {"secrets_validate_catalog",
       parse(R"({"aliases":[{"alias":"a","provider":"native","fields":[]}]})"),
       "invalid args `aliases` for command `secrets_validate_catalog`: missing field `locator`"},
      {"secrets_catalog_load",
       parse("{\"initial\":[{" + alias + ",\"usages\":[{\"origin\":\"https://x\"}]}]}"),
       "invalid args `initial` for command `secrets_catalog_load`: missing field `kind`"},
      {"secrets_catalog_load",
       parse("{\"initial\":[{" + alias + ",\"usages\":[{\"kind\":\"ftp\"}]}]}"),
       "invalid args `initial` for command `secrets_catalog_load`: unknown variant `ftp`, expected "
       "`http` or `browser`"},
      {"secrets_catalog_save",
       parse(
           "{\"revision\":\"r\",\"aliases\":[{" + alias +
           R"(,"usages":[{"origin":"https://x","methods":["GET"],"paths":["/"],"auth":{"mode":"basic","field":"token","username_field":"user"},"kind":"http"}]}]})"),
       kArgumentsRead},
      {"secrets_catalog_save",
       parse(
           "{\"revision\":\"r\",\"aliases\":[{" + alias +
           R"(,"usages":[{"kind":"http","origin":"https://x","methods":["GET"],"paths":["/"],"auth":{"mode":"digest","field":"token"}}]}]})"),
       "invalid args `aliases` for command `secrets_catalog_save`: unknown variant `digest`, "
       "expected one of `bearer`, `header`, `basic`"},
      {"secrets_catalog_save",
       parse(
           "{\"revision\":\"r\",\"aliases\":[{" + alias +
           R"(,"usages":[{"kind":"http","origin":"https://x","methods":["GET"],"paths":["/"],"auth":{"mode":"bearer","field":"token","name":"X"}}]}]})"),
       "invalid args `aliases` for command `secrets_catalog_save`: unknown field `name`, expected "
       "`field`"},
      {"secrets_catalog_save",
       parse(
           "{\"revision\":\"r\",\"aliases\":[{" + alias +
           R"(,"usages":[{"kind":"http","origin":"https://x","methods":["GET"],"paths":["/"],"auth":{"mode":"bearer","field":"token"},"timeout":5}]}]})"),
       "invalid args `aliases` for command `secrets_catalog_save`: unknown field `timeout`, "
       "expected one of `origin`, `methods`, `paths`, `auth`, `allow_private`, `allowed_headers`, "
       "`ca_pem`"},
      {"secrets_catalog_save",
       parse(
           "{\"revision\":\"r\",\"aliases\":[{" + alias +
           R"(,"usages":[{"kind":"browser","server":"s","field":"token","origin":"https://x","page_url":"https://x/login","submit_url":"https://x/s","form_selector":"form","bindings":[{"field":"token","selector":"#p","x":1}]}]}]})"),
       "invalid args `aliases` for command `secrets_catalog_save`: unknown field `x`, expected "
       "`field` or `selector`"},
      {"secrets_catalog_save",
       parse(
           "{\"revision\":\"r\",\"aliases\":[{" + alias +
           R"(,"usages":[{"kind":"browser","server":"s","field":"token","origin":"https://x","page_url":"https://x/login","submit_url":"https://x/s","form_selector":"form","bindings":[],"actions":[{"name":"next","selector":"#n"}]}]}]})"),
       kArgumentsRead},
      // Repeated members reach the record readers at every level; ignored ones may repeat.
      {"secrets_validate_catalog",
       parse("{\"aliases\":[{" + alias + ",\"alias\":\"b\"}]}"),
       "invalid args `aliases` for command `secrets_validate_catalog`: duplicate field `alias`"},
      {"secrets_validate_catalog",
       parse("{\"aliases\":[{" + alias + ",\"note\":1,\"note\":2}]}"), kArgumentsRead},
      {"secrets_validate_catalog",
       parse("{\"aliases\":[{" + alias +
             R"(,"usages":[{"kind":"http","origin":"o","origin":"o","methods":[],"paths":[],"auth":{"mode":"bearer","field":"t"}}]}]})"),
       "invalid args `aliases` for command `secrets_validate_catalog`: duplicate field `origin`"},
      {"secrets_validate_catalog",
       parse("{\"aliases\":[{" + alias +
             R"(,"usages":[{"kind":"http","kind":"browser","origin":"o"}]}]})"),
       "invalid args `aliases` for command `secrets_validate_catalog`: duplicate field `kind`"},
      {"secrets_validate_catalog",
       parse("{\"aliases\":[{" + alias +
             R"(,"usages":[{"kind":"http","origin":"o","methods":[],"paths":[],"auth":{"mode":"bearer","field":"t","mode":"bearer"}}]}]})"),
       "invalid args `aliases` for command `secrets_validate_catalog`: duplicate field `mode`"},
      {"secrets_validate_catalog",
       parse("{\"aliases\":[{" + alias +
             R"(,"usages":[{"kind":"http","origin":"o","methods":[],"paths":[],"auth":{"mode":"basic","field":"t","username_field":"u","field":"t"}}]}]})"),
       "invalid args `aliases` for command `secrets_validate_catalog`: duplicate field `field`"},
      {"secrets_catalog_save",
       parse("{\"revision\":\"r\",\"aliases\":[{" + alias +
             R"(,"usages":[{"kind":"browser","server":"s","field":"token","origin":"o","page_url":"p","submit_url":"s","form_selector":"f","bindings":[{"field":"token","selector":"#p","selector":"#q"}]}]}]})"),
       "invalid args `aliases` for command `secrets_catalog_save`: duplicate field `selector`"},
      {"secrets_catalog_save",
       parse("{\"revision\":\"r\",\"aliases\":[{" + alias +
             R"(,"usages":[{"kind":"browser","server":"s","field":"token","origin":"o","page_url":"p","submit_url":"s","form_selector":"f","bindings":[],"actions":[{"name":"n","name":"m","selector":"#n"}]}]}]})"),
       "invalid args `aliases` for command `secrets_catalog_save`: duplicate field `name`"},
      {"secrets_catalog_load",
       parse("{\"initial\":[{" + alias + R"(,"usages":[{"kind":"mail"}]}]})"),
       "invalid args `initial` for command `secrets_catalog_load`: unknown variant `mail`, expected "
       "`http` or `browser`"},
      {"secrets_catalog_load",
       parse("{\"initial\":[{" + alias + R"(,"usages":[{"kind":"http","kind":"mail"}]}]})"),
       "invalid args `initial` for command `secrets_catalog_load`: duplicate field `kind`"},
      // Mistyped members at each level.
      {"secrets_validate_catalog", parse(R"({"aliases":{"alias":"a"}})"),
       "invalid args `aliases` for command `secrets_validate_catalog`: invalid type: map, expected "
       "a sequence"},
      {"secrets_validate_catalog",
       parse(R"({"aliases":[{"alias":"a","provider":"native","locator":"l","fields":"token"}]})"),
       "invalid args `aliases` for command `secrets_validate_catalog`: field `fields`: invalid "
       "type: string, expected a sequence"},
      {"secrets_validate_catalog",
       parse("{\"aliases\":[{" + alias + ",\"label\":7}]}"),
       "invalid args `aliases` for command `secrets_validate_catalog`: field `label`: invalid "
       "type: integer, expected a string"},
      {"secrets_validate_catalog",
       parse("{\"aliases\":[{" + alias +
             R"(,"usages":[{"kind":"http","origin":"o","methods":[],"paths":[],"auth":{"mode":"bearer","field":"t"},"allow_private":"yes"}]}]})"),
       "invalid args `aliases` for command `secrets_validate_catalog`: field `allow_private`: "
       "invalid type: string, expected a boolean"},
      {"secrets_validate_catalog",
       parse("{\"aliases\":[{" + alias +
             R"(,"usages":[{"kind":"http","origin":"o","methods":[],"paths":[],"auth":"bearer"}]}]})"),
       "invalid args `aliases` for command `secrets_validate_catalog`: field `auth`: invalid "
       "type: string, expected internally tagged enum HttpAuth"},
      {"secrets_validate_catalog",
       parse("{\"aliases\":[{" + alias + R"(,"usages":[{"kind":"http"}]}]})"),
       "invalid args `aliases` for command `secrets_validate_catalog`: missing field `origin`"},
      // A repeated argument key takes its last value; a map argument keeps its last value.
      {"secrets_validate_catalog", parse(R"({"aliases":7,"aliases":[]})"), kArgumentsRead},
      {"secrets_native_store",
       parse(R"({"revision":"r","alias":"a","values":{"token":1,"token":"v"}})"), kArgumentsRead},
      // Brand bridge requests and the managed registry.
      {"brand_http", parse(R"({"req":{"url":"https://x"}})"),
       "invalid args `req` for command `brand_http`: missing field `method`"},
      {"brand_http", parse(R"({"req":{"method":"GET","url":"https://x","body":null,"extra":[]}})"),
       kArgumentsRead},
      // The first filter reads in its array form; the second is short. (A pick that reads
      // whole waits for a window's chooser, which this test has none of.)
      {"brand_pick_files", parse(R"({"filters":[["Audio",["wav","mp3"]],["Text"]]})"),
       "invalid args `filters` for command `brand_pick_files`: invalid length 1, expected struct PickFilter "
       "with 2 elements"},
      {"brand_pick_files", parse(R"({"filters":[{"name":"Audio"}]})"),
       "invalid args `filters` for command `brand_pick_files`: missing field `extensions`"},
      {"brand_upload", parse(R"({"req":{"url":"https://x"}})"),
       "invalid args `req` for command `brand_upload`: missing field `files`"},
      {"brand_upload",
       parse(
           R"({"req":{"url":"https://x","files":[{"field":"f","filename":"a.wav","path":"/tmp/a.wav"}]}})"),
       kArgumentsRead},
      {"brand_upload", parse(R"({"req":{"url":"https://x","files":[{"field":"f"}]}})"),
       "invalid args `req` for command `brand_upload`: missing field `filename`"},
  };
}

// Each case goes through the real dispatcher. Cases marked kArgumentsRead must not fail with an
// argument error; every other case must match its text exactly.
TEST(Dispatcher, ArgumentErrors) {
  // The MCP cases whose arguments read start a sync: the server and the error it leaves go
  // with this test.
  edge::ws::testing::ScopedEdgeMcpState mcp_state;
  auto app = make_app();
  for (const auto& c : argument_cases()) {
    RecordedCall call(app, c.command, c.payload);
    ASSERT_TRUE(invoke_handler(call.request())) << c.command;
    auto answer = call.wait();
    ASSERT_TRUE(answer) << c.command;
    // A case whose arguments read may still fail because its model, server or item is absent, so
    // only an argument-error prefix counts as a failure here.
    if (c.expected == kArgumentsRead) {
      EXPECT_FALSE(!answer->ok && is_argument_error(call.error())) << c.command << ": " << answer->body;
    } else {
      EXPECT_EQ(call.error(), c.expected) << c.command;
    }
  }
  edge::ws::ws_disconnect();  // the link that the ws_connect case started
}

// A task command reads its arguments inside the task, so even its argument error comes from
// another thread; a sync command's argument error is answered before invoke_handler returns.
TEST(Dispatcher, AsyncArgumentErrorsArriveAsAnswersOfTheTask) {
  auto app = make_app();
  RecordedCall async_call(app, "download_model", parse(R"({"id":"m","onProgress":"abc"})"));
  ASSERT_TRUE(invoke_handler(async_call.request()));
  auto answer = async_call.wait();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->thread, std::this_thread::get_id());
  EXPECT_FALSE(answer->ok);

  RecordedCall sync_call(app, "notify", Json::object());
  ASSERT_TRUE(invoke_handler(sync_call.request()));
  ASSERT_EQ(sync_call.answer_count(), 1u);
  EXPECT_EQ(sync_call.wait()->thread, std::this_thread::get_id());
}

// The fake app here has no PickedPaths; the error names the command and the state's full type
// name.
TEST(Dispatcher, StateThatIsNotManagedIsAnError) {
  auto app = FakeApp::create();  // no PickedPaths
  RecordedCall call(app, "upload_queue_list_pending", Json::object());
  ASSERT_TRUE(invoke_handler(call.request()));
  EXPECT_EQ(
      call.error(),
      "command upload_queue_list_pending needs the managed state dorv::app::PickedPaths, which the "
      "application did not register");
}

// ---- execution classes, with a table of test commands ----

std::shared_future<void> g_released;

// Sync test command that answers its one argument under the key echo; the context is unused.
Result<Json> echo(const CommandContext& context, std::string text) { return Json{{"echo", text}}; }

// Blocks its pool thread until the test sets the promise behind g_released. g_released must hold a
// future first, and only ASlowAsyncCommandDoesNotDelayALaterSyncOne assigns it and dispatches
// slow.
Result<Json> slow_work(const CommandContext&) {
  g_released.wait();
  return Json("slow done");
}

// The thrown message fills the {} of the pool spec's failure text: cause "disk on fire" gives
// "test work task failed: disk on fire".
Result<Json> failing_work(const CommandContext&, std::string cause) {
  throw std::runtime_error(cause);
}

// Answers the id of the thread it ran on. It is registered both as pool and as async work so the
// two threads can be compared.
Result<Json> where(const CommandContext& context) {
  std::ostringstream id;
  id << std::this_thread::get_id();
  return Json(id.str());
}

// Sends n × 2 to pool work and awaits it, then answers with the command name from the context;
// with n = 21 the answer is {"command":"coroutine","result":42}.
rt::Task<Result<Json>> coroutine_command(const CommandContext& context, std::uint32_t n) {
  // Named first and moved in: g++ 12 mishandles class temporaries inside a co_await.
  std::function<Result<Json>()> work = [n]() -> Result<Json> { return Json(n * 2); };
  // The {} receives the message of anything the pool work throws.
  std::string failure = "double task failed: {}";
  auto doubled = co_await run_pool_work(std::move(failure), std::move(work));
  co_return Json{{"command", std::string(context.command)}, {"result", *doubled}};
}

// The pool part throws; run_pool_work turns that into an error with its own failure text, "pool
// part task failed: out of disk", and co_return passes that Result on unchanged.
rt::Task<Result<Json>> coroutine_failing_pool(const CommandContext&) {
  std::function<Result<Json>()> work = []() -> Result<Json> {
    throw std::runtime_error("out of disk");
  };
  std::string failure = "pool part task failed: {}";
  co_return co_await run_pool_work(std::move(failure), std::move(work));
}

// The exception escapes the coroutine body, and the dispatcher answers it as "<name> failed:
// <message>". The unreachable co_return is what makes this function a coroutine.
rt::Task<Result<Json>> coroutine_throwing(const CommandContext&) {
  throw std::logic_error("bad state");
  co_return Json();
}

// Sends three progress messages in order before returning null, so the test can check that they
// all arrive before the answer.
Result<Json> streaming(const CommandContext&, std::string id, shell::Channel progress) {
  for (int i = 1; i <= 3; ++i) progress.send(Json{{"id", id}, {"step", i}});
  return Json(nullptr);
}

// The registry comes from the app's managed state and not from the payload, so only path is in the
// spec's key list; add's result says whether the path was new.
Result<Json> picked(const CommandContext&, std::shared_ptr<PickedPaths> registry,
                    std::string path) {
  return Json(registry->add(path));
}

// A sync handler that throws must still be answered exactly once, with the same "<name> failed: "
// form as tasks.
Result<Json> sync_throwing(const CommandContext&) { throw std::runtime_error("oops"); }

// Each spec binds a handler to a name and lists the payload keys in the order of the handler's
// arguments after the context. Pool specs also carry a failure text whose {} takes an exception's
// message, and the channel argument is named by its key onProgress. where appears twice, once per
// execution class.
constexpr CommandSpec kTestCommands[] = {
    sync<&echo>("echo", {"text"}),
    pool<&slow_work>("slow", {}, "slow task failed: {}"),
    pool<&failing_work>("fail", {"cause"}, "test work task failed: {}"),
    pool<&where>("where_pool", {}, "where task failed: {}"),
    async<&where>("where_async"),
    async<&coroutine_command>("coroutine", {"n"}),
    async<&coroutine_failing_pool>("coroutine_pool_failure"),
    async<&coroutine_throwing>("coroutine_throwing"),
    pool<&streaming>("streaming", {"id", "onProgress"}, "stream task failed: {}"),
    sync<&picked>("picked", {"path"}),
    sync<&sync_throwing>("sync_throwing"),
};

// After the pool failure is answered, wait_released and the count of one show that the task
// released its responder without a second answer.
TEST(DispatcherExecution, PoolWorkThatThrowsIsAnsweredWithTheTaskFailedText) {
  auto app = make_app();
  RecordedCall call(app, "fail", parse(R"({"cause":"disk on fire"})"));
  ASSERT_TRUE(dispatch(kTestCommands, call.request()));
  EXPECT_EQ(call.error(), "test work task failed: disk on fire");
  ASSERT_TRUE(call.wait_released());
  EXPECT_EQ(call.answer_count(), 1u);

  RecordedCall inner(app, "coroutine_pool_failure", Json::object());
  ASSERT_TRUE(dispatch(kTestCommands, inner.request()));
  EXPECT_EQ(inner.error(), "pool part task failed: out of disk");
}

// Both a throwing coroutine and a throwing sync handler are answered once with "<name> failed:
// <message>".
TEST(DispatcherExecution, HandlersThatThrowStillAnswerOnce) {
  auto app = make_app();
  RecordedCall task(app, "coroutine_throwing", Json::object());
  ASSERT_TRUE(dispatch(kTestCommands, task.request()));
  EXPECT_EQ(task.error(), "coroutine_throwing failed: bad state");

  RecordedCall sync_call(app, "sync_throwing", Json::object());
  ASSERT_TRUE(dispatch(kTestCommands, sync_call.request()));
  EXPECT_EQ(sync_call.answer_count(), 1u);
  EXPECT_EQ(sync_call.error(), "sync_throwing failed: oops");
}

// The slow pool command is parked on g_released while a sync echo is dispatched after it; the echo
// must be answered before dispatch returns.
TEST(DispatcherExecution, ASlowAsyncCommandDoesNotDelayALaterSyncOne) {
  auto app = make_app();
  std::promise<void> release;
  // Set before slow is dispatched, because slow_work waits on it as soon as it runs.
  g_released = release.get_future().share();

  RecordedCall slow(app, "slow", Json::object());
  ASSERT_TRUE(dispatch(kTestCommands, slow.request()));
  RecordedCall quick(app, "echo", parse(R"({"text":"hi"})"));
  ASSERT_TRUE(dispatch(kTestCommands, quick.request()));

  // The sync call was answered before dispatch returned, while the slow one still runs.
  ASSERT_EQ(quick.answer_count(), 1u);
  EXPECT_EQ(quick.wait()->body, R"({"echo":"hi"})");
  // Still zero here because slow_work cannot finish until release.set_value below.
  EXPECT_EQ(slow.answer_count(), 0u);

  release.set_value();
  auto answer = slow.wait();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->body, R"("slow done")");
}

// Both commands run off the calling thread. The pool work's thread must also differ from the
// thread that delivered its answer.
TEST(DispatcherExecution, PoolWorkRunsOnAnotherThreadThanPlainAsyncWork) {
  auto app = make_app();
  RecordedCall on_pool(app, "where_pool", Json::object());
  RecordedCall on_io(app, "where_async", Json::object());
  ASSERT_TRUE(dispatch(kTestCommands, on_pool.request()));
  ASSERT_TRUE(dispatch(kTestCommands, on_io.request()));
  auto pool_answer = on_pool.wait();
  auto io_answer = on_io.wait();
  ASSERT_TRUE(pool_answer && io_answer);
  std::ostringstream self;
  self << std::this_thread::get_id();
  // Both ran off the calling thread; the pool work ran on a pool thread, not on the thread
  // that answered (a runtime worker).
  EXPECT_NE(Json::parse(pool_answer->body).get<std::string>(), self.str());
  EXPECT_NE(Json::parse(io_answer->body).get<std::string>(), self.str());
  std::ostringstream answering;
  answering << pool_answer->thread;
  EXPECT_NE(Json::parse(pool_answer->body).get<std::string>(), answering.str());
}

// The n argument reaches the coroutine as a u32, and the context carries the command name.
TEST(DispatcherExecution, CoroutineHandlersGetTheirArgumentsAndContext) {
  auto app = make_app();
  RecordedCall call(app, "coroutine", parse(R"({"n":21})"));
  ASSERT_TRUE(dispatch(kTestCommands, call.request()));
  auto answer = call.wait();
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->body, R"({"command":"coroutine","result":42})");
}

// The call comes from the recorder-bar window. Each channel message goes to that label, with the
// id taken from "__CHANNEL__:7" as its event.
TEST(DispatcherExecution, ChannelMessagesReachTheCallersChannelInOrderBeforeTheAnswer) {
  auto app = make_app();
  RecordedCall call(app, "streaming", parse(R"({"id":"m","onProgress":"__CHANNEL__:7"})"),
                    "recorder-bar");
  ASSERT_TRUE(dispatch(kTestCommands, call.request()));
  auto answer = call.wait();
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->body, "null");
  // Read only after the answer arrives; all three messages must already be recorded, in step
  // order.
  auto messages = app->channel_messages();
  ASSERT_EQ(messages.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[i].label, "recorder-bar");
    EXPECT_EQ(messages[i].event, "7");  // the channel's id
    EXPECT_EQ(messages[i].payload["step"], i + 1);
  }
}

// All three calls share the app's one PickedPaths, so a repeated /a is not new: the answers are
// true, true, false.
TEST(DispatcherExecution, StateArgumentsComeFromTheManagedState) {
  auto app = make_app();
  std::vector<std::string> answers;
  for (const char* path : {"/a", "/b", "/a"}) {
    RecordedCall call(app, "picked", Json{{"path", path}});
    ASSERT_TRUE(dispatch(kTestCommands, call.request()));
    answers.push_back(call.wait()->body);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"true", "true", "false"}));
  // The registry keeps what the calls added after they are answered.
  EXPECT_TRUE(app->state<PickedPaths>()->contains("/a"));
}

// Two hundred calls cycle by i % 3 through coroutine, pool and sync commands, e.g. i = 4 gives
// where_pool. The payload holds both n and text, so each command finds its key and ignores the
// other.
TEST(DispatcherExecution, ManyConcurrentCallsAreEachAnsweredOnce) {
  auto app = make_app();
  std::vector<std::unique_ptr<RecordedCall>> calls;
  for (int i = 0; i < 200; ++i) {
    const char* name = i % 3 == 0 ? "coroutine" : i % 3 == 1 ? "where_pool" : "echo";
    calls.push_back(std::make_unique<RecordedCall>(app, name, Json{{"n", i}, {"text", "t"}}));
    ASSERT_TRUE(dispatch(kTestCommands, calls.back()->request()));
  }
  // All answers are awaited first, then each responder's release, so every count checked below is
  // final.
  for (auto& call : calls) ASSERT_TRUE(call->wait());
  for (auto& call : calls) {
    ASSERT_TRUE(call->wait_released());
    EXPECT_EQ(call->answer_count(), 1u);
  }
}

}  // namespace
}  // namespace dorv::app
