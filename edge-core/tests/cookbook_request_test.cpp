// One table of cookbook requests: a frame (a valid request with one change) and the link it
// arrived on, to the exact reply or to silence. Rows follow the order of the checks, so each
// row also shows which check wins when several would fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cookbook_test_helpers.hpp"

namespace dorv::edge::ws::cookbook {
namespace {

using namespace testing;
using Change = std::function<void(Json&)>;

// Builds a change that writes `value` at a JSON pointer such as "/expected/device_id". The value
// is captured by copy, so one Change can run on a fresh frame in each row. The pointer text is
// kept as a raw char pointer, so it must outlive the Change; every call here passes a string
// literal.
Change set(const char* pointer, Json value) {
  return [pointer, value](Json& frame) { frame[Json::json_pointer(pointer)] = value; };
}
// Builds a change that removes `key` from the object at `parent`. An empty parent names the whole
// frame, so erase("", "request_id") drops a top-level key, while erase("/start", "name") drops it
// inside start.
Change erase(const char* parent, const char* key) {
  return [parent, key](Json& frame) { frame[Json::json_pointer(parent)].erase(key); };
}
// Chains two changes, applying `a` before `b`. The order matters when `b` is padded_to: the
// padding is measured after `a` has already changed the frame, so the frame still lands on the
// exact target size.
Change both(Change a, Change b) {
  return [a, b](Json& frame) {
    a(frame);
    b(frame);
  };
}
// Replaces the whole frame with parsed text, so the row's operation has no effect on the result.
// Rows use this for frames that are not objects, or that lack most members.
Change whole(const char* text) {
  return [text](Json& frame) { frame = Json::parse(text); };
}
// An unknown key "pad" whose value makes the compact frame `size` bytes long.
Change padded_to(std::size_t size) {
  return [size](Json& frame) {
    // "pad" is first added empty so that to_compact counts the key, its quotes and its separator.
    // The second assignment then adds only the missing length in 'x' characters, which need no
    // escaping. For example, if the frame with an empty pad is 300 bytes and size is 1000, pad
    // gets 700 x's, making the compact frame 1000 bytes. `size` must be at least the empty-pad
    // length; otherwise the unsigned subtraction wraps.
    frame["pad"] = "";
    frame["pad"] = std::string(size - to_compact(frame).size(), 'x');
  };
}
// Leaves the frame exactly as request(operation) built it, so such a row tests only its operation
// or its link.
Change nothing() {
  return [](Json&) {};
}

// Expectations besides an error code.
const std::string kSilence = "(none)";
// These are markers, not error codes. The test maps kCapabilities and kRunnerUnavailable to their
// own checks. kSilence is compared directly with what Store::answer returns when it gives no
// reply.
const std::string kCapabilities = "capabilities";
const std::string kRunnerUnavailable = "runner unavailable";  // a start that reached preparation

// One case of the table. `what` labels failures. `operation` is passed to request(). `change` then
// edits that frame. `expect` is an error code or one of the three markers. Only rows that test the
// link give a fifth value; every other row uses kLink.
struct Row {
  const char* what;
  const char* operation;
  Change change;
  std::string expect;
  std::string link = kLink;
};

// Joins a link head and its query with "?". The default query names device dev-1 and sets
// acp_manageable=true, which is the device the default request expects, as the dev-2 row shows.
std::string link_with(const std::string& head, const std::string& query = "device_id=dev-1&acp_manageable=true") {
  return head + "?" + query;
}

// k128 and k129 sit on either side of the length limit. With 128 characters, request_id,
// execution_id and start.name pass that check; with 129, they fail it.
const std::string k128(128, 'a');
// Takes the start object of a valid start request, so rows can attach a correct start member to
// other operations and test only where it appears.
Json valid_start() { return request("start")["start"]; }
const std::string k129(129, 'a');

// Rows are grouped by the check that decides them, in the order the checks run. A row that breaks
// two things expects the code of the earlier check. For example, protocol 2 plus an unknown key
// gives invalid_request, not unsupported_protocol.
std::vector<Row> rows() {
  // A link head that ends in /ws. Link rows add their own query to it, or use it bare to test a
  // missing query.
  const std::string base = "wss://svc.example/base/ws";
  return {
      // 1. request_id
      {"valid capabilities", "capabilities", nothing(), kCapabilities},
      {"no request_id", "capabilities", erase("", "request_id"), kSilence},
      {"request_id a number", "capabilities", set("/request_id", 5), kSilence},
      {"request_id empty", "capabilities", set("/request_id", ""), kSilence},
      {"request_id with a slash", "capabilities", set("/request_id", "a/b"), kSilence},
      {"request_id with a dot", "capabilities", set("/request_id", "a.b"), kSilence},
      {"request_id of 129", "capabilities", set("/request_id", k129), kSilence},
      {"request_id of 128", "status", set("/request_id", k128), "unknown_execution"},
      {"frame an array", "capabilities", whole(R"([{"request_id":"req-1"}])"), kSilence},
      {"no request_id, otherwise broken", "capabilities", whole(R"({"type":"cookbook_request"})"), kSilence},
      // 2. size
      {"exactly the size limit", "capabilities", padded_to(kMaxRequestBytes), "invalid_request"},
      {"one byte over the size limit", "capabilities", padded_to(kMaxRequestBytes + 1), "request_too_large"},
      {"over the limit and a bad protocol", "capabilities",
       both(set("/protocol", 2), padded_to(kMaxRequestBytes + 1)), "request_too_large"},
      // 3. shape: types, presence, unknown keys
      {"only a request_id", "capabilities", whole(R"({"request_id":"req-1"})"), "invalid_request"},
      {"no type", "capabilities", erase("", "type"), "invalid_request"},
      {"type a number", "capabilities", set("/type", 1), "invalid_request"},
      {"protocol 1.0", "capabilities", set("/protocol", 1.0), "invalid_request"},
      {"protocol \"1\"", "capabilities", set("/protocol", "1"), "invalid_request"},
      {"protocol true", "capabilities", set("/protocol", true), "invalid_request"},
      {"protocol 300", "capabilities", set("/protocol", 300), "invalid_request"},
      {"protocol 256", "capabilities", set("/protocol", 256), "invalid_request"},
      {"protocol -1", "capabilities", set("/protocol", -1), "invalid_request"},
      {"no protocol", "capabilities", erase("", "protocol"), "invalid_request"},
      {"no operation", "capabilities", erase("", "operation"), "invalid_request"},
      {"operation null", "capabilities", set("/operation", nullptr), "invalid_request"},
      {"no execution_id", "capabilities", erase("", "execution_id"), "invalid_request"},
      {"execution_id a number", "capabilities", set("/execution_id", 7), "invalid_request"},
      {"no expected", "capabilities", erase("", "expected"), "invalid_request"},
      {"expected a string", "capabilities", set("/expected", "x"), "invalid_request"},
      {"expected without device_id", "capabilities", erase("/expected", "device_id"), "invalid_request"},
      {"expected.api_url null", "capabilities", set("/expected/api_url", nullptr), "invalid_request"},
      {"expected with an extra key", "capabilities", set("/expected/extra", "x"), "invalid_request"},
      {"an unknown top-level key", "capabilities", set("/extra", 1), "invalid_request"},
      {"start a string", "capabilities", set("/start", "x"), "invalid_request"},
      {"start an array", "start", set("/start", Json::array()), "invalid_request"},
      {"start with an extra key", "start", set("/start/extra", 1), "invalid_request"},
      {"start without answers", "start", erase("/start", "answers"), "invalid_request"},
      {"start without name", "start", erase("/start", "name"), "invalid_request"},
      {"start.version a number", "start", set("/start/version", 1), "invalid_request"},
      {"start.digest a number", "start", set("/start/digest", 1), "invalid_request"},
      {"start.action null", "start", set("/start/action", nullptr), "invalid_request"},
      {"a bad shape beats a bad protocol", "capabilities", both(set("/protocol", 2), set("/x", 1)),
       "invalid_request"},
      // 4. protocol and type values
      {"protocol 2", "capabilities", set("/protocol", 2), "unsupported_protocol"},
      {"protocol 0", "capabilities", set("/protocol", 0), "unsupported_protocol"},
      {"protocol 255", "capabilities", set("/protocol", 255), "unsupported_protocol"},
      {"another type", "capabilities", set("/type", "cookbook_other"), "unsupported_protocol"},
      {"protocol before identifiers", "capabilities", both(set("/protocol", 2), set("/execution_id", "a/b")),
       "unsupported_protocol"},
      // 5. identifiers
      {"execution_id with a slash", "capabilities", set("/execution_id", "a/b"), "invalid_request"},
      {"execution_id ..", "capabilities", set("/execution_id", ".."), "invalid_request"},
      {"execution_id of 129", "capabilities", set("/execution_id", k129), "invalid_request"},
      {"execution_id of 128", "capabilities", set("/execution_id", k128), kCapabilities},
      {"user_id empty", "capabilities", set("/expected/user_id", ""), "invalid_request"},
      {"tenant_id with a space", "capabilities", set("/expected/tenant_id", "t 1"), "invalid_request"},
      {"tenant_id non-ASCII", "capabilities", set("/expected/tenant_id", "t\xc3\xa9"), "invalid_request"},
      {"device_id is no identifier", "capabilities", set("/expected/device_id", "dev 1"),
       "device_not_manageable"},
      {"identifiers before the link", "capabilities", set("/expected/user_id", "u/1"), "invalid_request",
       "not a url"},
      // 6. the link
      {"link does not parse", "capabilities", nothing(), "invalid_connection", "not a url"},
      {"link without scheme", "capabilities", nothing(), "invalid_connection", "//svc.example/base/ws"},
      {"link with a user name", "capabilities", nothing(), "invalid_connection",
       link_with("wss://me@svc.example/base/ws")},
      {"link with a password", "capabilities", nothing(), "invalid_connection",
       link_with("wss://:pw@svc.example/base/ws")},
      {"a bad link beats missing pairs", "capabilities", nothing(), "invalid_connection", "wss://me@svc.example/x"},
      {"link without a query", "capabilities", nothing(), "device_not_manageable", base},
      {"link without device_id", "capabilities", nothing(), "device_not_manageable",
       link_with(base, "acp_manageable=true")},
      {"link for another device", "capabilities", nothing(), "device_not_manageable",
       link_with(base, "device_id=dev-2&acp_manageable=true")},
      {"device_id differs in case", "capabilities", nothing(), "device_not_manageable",
       link_with(base, "device_id=DEV-1&acp_manageable=true")},
      {"device_id percent-encoded", "capabilities", nothing(), kCapabilities,
       link_with(base, "device_id=dev%2D1&acp_manageable=true")},
      {"device_id with + for a space", "capabilities", set("/expected/device_id", "dev 1"), kCapabilities,
       link_with(base, "device_id=dev+1&acp_manageable=true")},
      {"device_id among repeats", "capabilities", nothing(), kCapabilities,
       link_with(base, "device_id=x&device_id=dev-1&acp_manageable=true")},
      {"acp_manageable missing", "capabilities", nothing(), "device_not_manageable",
       link_with(base, "device_id=dev-1")},
      {"acp_manageable True", "capabilities", nothing(), "device_not_manageable",
       link_with(base, "device_id=dev-1&acp_manageable=True")},
      {"acp_manageable true with a space", "capabilities", nothing(), "device_not_manageable",
       link_with(base, "device_id=dev-1&acp_manageable=true+")},
      {"acp_manageable encoded", "capabilities", nothing(), kCapabilities,
       link_with(base, "device_id=dev-1&acp%5Fmanageable=%74rue")},
      {"acp_manageable false, then true", "capabilities", nothing(), kCapabilities,
       link_with(base, "acp_manageable=false&device_id=dev-1&acp_manageable=true")},
      {"pairs after a fragment do not count", "capabilities", nothing(), "device_not_manageable",
       base + "?device_id=dev-1#&acp_manageable=true"},
      {"pairs before the scheme check", "capabilities", nothing(), "device_not_manageable",
       "https://svc.example/base/ws"},
      {"https link", "capabilities", nothing(), "invalid_connection", link_with("https://svc.example/base/ws")},
      {"other scheme", "capabilities", nothing(), "invalid_connection", link_with("foo://svc.example/base/ws")},
      {"plain ws to another host", "capabilities", set("/expected/api_url", "http://svc.example/base/api"),
       "invalid_connection", link_with("ws://svc.example/base/ws")},
      {"plain ws to 10.0.0.1", "capabilities", set("/expected/api_url", "http://10.0.0.1/base/api"),
       "invalid_connection", link_with("ws://10.0.0.1/base/ws")},
      {"plain ws to 127.0.0.1", "capabilities", set("/expected/api_url", "http://127.0.0.1:8080/base/api"),
       kCapabilities, link_with("ws://127.0.0.1:8080/base/ws")},
      {"plain ws to 127.1 (read as 127.0.0.1)", "capabilities",
       set("/expected/api_url", "http://127.0.0.1/base/api"), kCapabilities, link_with("ws://127.1/base/ws")},
      {"plain ws to [::1]", "capabilities", set("/expected/api_url", "http://[::1]/api"), kCapabilities,
       link_with("ws://[::1]/ws")},
      {"plain ws to localhost", "capabilities", set("/expected/api_url", "http://localhost/api"), kCapabilities,
       link_with("ws://LocalHost:80/ws")},
      {"path not ending in /ws", "capabilities", nothing(), "invalid_connection",
       link_with("wss://svc.example/base/wss")},
      {"path ending in /ws/", "capabilities", nothing(), "invalid_connection",
       link_with("wss://svc.example/base/ws/")},
      {"path ending in /xws", "capabilities", nothing(), "invalid_connection",
       link_with("wss://svc.example/base/xws")},
      {"empty path", "capabilities", nothing(), "invalid_connection", link_with("wss://svc.example")},
      {"the /base/ws example", "capabilities", nothing(), kCapabilities, link_with(base)},
      {"api_url with two trailing slashes", "capabilities", set("/expected/api_url", "https://svc.example/base/api//"),
       kCapabilities},
      {"api_url with a different base", "capabilities", set("/expected/api_url", "https://svc.example/api"),
       "identity_mismatch"},
      {"api_url with another scheme", "capabilities", set("/expected/api_url", "wss://svc.example/base/api"),
       "identity_mismatch"},
      {"api_url is compared as written", "capabilities", set("/expected/api_url", "https://SVC.example/base/api"),
       "identity_mismatch"},
      {"api_url with the default port", "capabilities", set("/expected/api_url", "https://svc.example:443/base/api"),
       "identity_mismatch"},
      {"link with the default port", "capabilities", nothing(), kCapabilities,
       link_with("wss://SVC.Example:443/base/ws")},
      {"link with another port", "capabilities", set("/expected/api_url", "https://svc.example:8443/base/api"),
       kCapabilities, link_with("wss://svc.example:8443/base/ws")},
      {"link with dot segments", "capabilities", nothing(), kCapabilities,
       link_with("wss://svc.example/base/x/../ws")},
      {"root path", "capabilities", set("/expected/api_url", "https://svc.example/api/"), kCapabilities,
       link_with("wss://svc.example/ws")},
      {"the link before the operation", "status", set("/start", valid_start()), "identity_mismatch",
       link_with("wss://svc.example/other/ws")},
      // 7. operation and start fields
      {"capabilities with a start", "capabilities", set("/start", valid_start()), "invalid_request"},
      {"capabilities with start null", "capabilities", set("/start", nullptr), kCapabilities},
      {"status with a start", "status", set("/start", valid_start()), "invalid_request"},
      {"cancel with a start", "cancel", set("/start", valid_start()), "invalid_request"},
      {"unknown operation", "delete", nothing(), "invalid_request"},
      {"operation in capitals", "STATUS", nothing(), "invalid_request"},
      {"start without start", "start", erase("", "start"), "invalid_request"},
      {"start with start null", "start", set("/start", nullptr), "invalid_request"},
      {"name empty", "start", set("/start/name", ""), "invalid_request"},
      {"name with a dot", "start", set("/start/name", "kit.x"), "invalid_request"},
      {"name of 129", "start", set("/start/name", k129), "invalid_request"},
      {"version empty", "start", set("/start/version", ""), "invalid_request"},
      {"version of 65", "start", set("/start/version", std::string(65, '1')), "invalid_request"},
      {"version of 64", "start", set("/start/version", std::string(64, '1')), kRunnerUnavailable},
      {"version with _", "start", set("/start/version", "1_0"), "invalid_request"},
      {"version with letters, dots and dashes", "start", set("/start/version", "1.0-Beta.2"), kRunnerUnavailable},
      {"archive_sha256 in upper case", "start", set("/start/archive_sha256", std::string(64, 'A')),
       "invalid_request"},
      {"archive_sha256 of 63", "start", set("/start/archive_sha256", std::string(63, 'a')), "invalid_request"},
      {"archive_sha256 of 65", "start", set("/start/archive_sha256", std::string(65, 'a')), "invalid_request"},
      {"answers an array", "start", set("/start/answers", Json::array()), "invalid_request"},
      {"answers null", "start", set("/start/answers", nullptr), "invalid_request"},
      {"answers empty", "start", set("/start/answers", Json::object()), kRunnerUnavailable},
      {"action remove", "start", set("/start/action", "remove"), "invalid_request"},
      {"action Install", "start", set("/start/action", "Install"), "invalid_request"},
      {"install without digest", "start", set("/start/action", "install"), "invalid_request"},
      {"install with digest null", "start", both(set("/start/action", "install"), set("/start/digest", nullptr)),
       "invalid_request"},
      {"install with an upper-case digest", "start",
       both(set("/start/action", "install"), set("/start/digest", std::string(64, 'F'))), "invalid_request"},
      {"install with a digest", "start", both(set("/start/action", "install"), set("/start/digest", kDigest)),
       kRunnerUnavailable},
      {"preview with any digest", "start", set("/start/digest", "not checked"), kRunnerUnavailable},
      {"preview without digest", "start", nothing(), kRunnerUnavailable},
      {"name is checked before answers", "start", both(set("/start/name", ""), set("/start/answers", 1)),
       "invalid_request"},
      // 8-11: what lies beyond the checks, on an empty store
      {"status before any start", "status", nothing(), "unknown_execution"},
      {"cancel before any start", "cancel", nothing(), "unknown_execution"},
  };
}

// Runs every row of the table and compares the reply with the row's expectation, choosing the
// check by the marker in expect.
TEST(CookbookRequests, EachFrameGetsItsReplyInCheckOrder) {
  for (const Row& row : rows()) {
    // A fresh store for each row, so receipts or files created by one row (start rows reach
    // preparation) cannot affect the next.
    Store store;
    Json frame = request(row.operation);
    row.change(frame);
    // The frame and the link go to the store exactly as the row left them. The link may be
    // deliberately malformed.
    std::string got = store.answer(frame, row.link);
    // The id is read back from the changed frame, because an error reply echoes request_id. Every
    // row whose frame lacks a string request_id expects silence, so the empty fallback never
    // reaches error_text.
    std::string id = frame.is_object() && frame.contains("request_id") && frame["request_id"].is_string()
                         ? frame["request_id"].get<std::string>()
                         : "";
    // A silent row passes only if answer returned the marker text itself.
    if (row.expect == kSilence) {
      EXPECT_EQ(got, kSilence) << row.what;
    } else if (row.expect == kCapabilities) {
      // Capabilities are compared as exact text built for the same id. The store's root must then
      // still be absent.
      EXPECT_EQ(got, capabilities_text(id)) << row.what;
      // Capabilities touch no file.
      EXPECT_FALSE(std::filesystem::exists(store.root())) << row.what;
    } else if (row.expect == kRunnerUnavailable) {
      // A start that reaches preparation is parsed rather than compared as text. Only the
      // receipt's state and error are checked, because members such as its fingerprint are not
      // fixed by the row.
      Json reply = Json::parse(got);
      EXPECT_EQ(reply["receipt"]["state"], "failed") << row.what << ": " << got;
      EXPECT_EQ(reply["receipt"]["error"], "cookbook_runner_unavailable") << row.what;
    } else {
      // Every other expectation is an error code. The whole reply must equal error_text for that
      // code and the frame's id.
      EXPECT_EQ(got, error_text(row.expect, id)) << row.what;
    }
  }
}

// A "start" without a runner: the receipt is created "preparing", then recorded as failed
// before the answer, so the service never waits for work that will not run.
TEST(CookbookRequests, StartWithoutARunnerAnswersTheFailedReceipt) {
  // A fresh store answers the default start request, on the default link and with no runner
  // available.
  Store store;
  Json reply = store.answer_json(request("start"));
  // The fingerprint is copied from the reply because the test does not compute it. updated_at is
  // kEpoch, the store clock's time when it answered. steps is empty because no kit ever ran.
  Json expected_receipt = {
      {"protocol", 1},
      {"execution_id", "exec-1"},
      {"state", "failed"},
      {"fingerprint", reply["receipt"]["fingerprint"]},
      {"updated_at", kEpoch},
      {"steps", Json::array()},
      {"error", "cookbook_runner_unavailable"},
  };
  // Both sides are compared as compact text, so member order and formatting must match as well as
  // the values.
  EXPECT_EQ(to_compact(reply), to_compact(Json{{"action", "cookbook_result"},
                                                {"protocol", 1},
                                                {"request_id", "req-1"},
                                                {"receipt", expected_receipt}}));
  // The same receipt is on disk, compact.
  std::ifstream file(store.execution() / "receipt.json");
  // Reads the whole receipt file into one string for an exact byte comparison.
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The stored file must be the compact receipt itself, with no reply envelope around it.
  EXPECT_EQ(text, to_compact(expected_receipt));
  // A status answers it as it is: final states never turn uncertain.
  store.clock->store(kEpoch + 1000);
  // After the clock moves 1000 past kEpoch, status must return the receipt unchanged. If the store
  // had rewritten it, updated_at would no longer equal kEpoch and this comparison would fail.
  EXPECT_EQ(store.answer_json(request("status"))["receipt"], expected_receipt);
}

}  // namespace
}  // namespace dorv::edge::ws::cookbook
