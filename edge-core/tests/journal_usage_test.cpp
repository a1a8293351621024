// Usage attribution: validity rules, the update test, the JSON forms and the readers.
#include <gtest/gtest.h>

#include <functional>

#include "dorv/edge/journal/compact_json.hpp"
#include "dorv/edge/journal/usage.hpp"

namespace dorv::edge::journal {
namespace {

// Builds an attribution that passes every rule; each case below changes one field of a fresh copy
// so that a single rule decides the outcome.
SessionUsage valid_usage() {
  SessionUsage usage;
  usage.session_id = "sess-1";
  usage.session_epoch = "0123456789abcdef0123456789ABCDEF";
  usage.model = "opus";
  UsageReport report;
  report.report_id = "fedcba9876543210fedcba9876543210";
  report.observed_at_ms = 1700000000000;
  report.source = "session/update";
  report.scope = "session";
  // A usage_update with non-negative integer used and size, the shape that is_valid_usage_update
  // accepts in UsageUpdates.
  report.update = Json{{"sessionUpdate", "usage_update"}, {"used", 12}, {"size", 200000}};
  usage.usage_report = report;
  return usage;
}

// The cases set these bounds: an epoch of exactly 32 hex characters in either case; a session_id
// of 1 to 256 bytes; a model that may be absent but not empty; an adapter_info of up to 1024
// bytes; a non-zero observed_at_ms; and an optional source_result_id of 32 hex characters.
TEST(JournalUsage, AttributionRules) {
  struct Case {
    const char* name;
    // Cases that reach usage_report through -> depend on valid_usage having set it.
    std::function<void(SessionUsage&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"as built", [](SessionUsage&) {}, true},
      {"upper-case epoch", [](SessionUsage& u) { u.session_epoch = std::string(32, 'F'); }, true},
      {"epoch of 31", [](SessionUsage& u) { u.session_epoch = std::string(31, 'a'); }, false},
      {"epoch of 33", [](SessionUsage& u) { u.session_epoch = std::string(33, 'a'); }, false},
      {"epoch not hex", [](SessionUsage& u) { u.session_epoch = std::string(31, 'a') + "g"; }, false},
      {"session id 256", [](SessionUsage& u) { u.session_id = std::string(256, 's'); }, true},
      {"session id 257", [](SessionUsage& u) { u.session_id = std::string(257, 's'); }, false},
      {"session id empty", [](SessionUsage& u) { u.session_id = ""; }, false},
      {"no model", [](SessionUsage& u) { u.model.reset(); }, true},
      {"empty model", [](SessionUsage& u) { u.model = ""; }, false},
      {"adapter_info 1024", [](SessionUsage& u) { u.adapter_info = std::string(1024, 'a'); }, true},
      {"adapter_info 1025", [](SessionUsage& u) { u.adapter_info = std::string(1025, 'a'); }, false},
      {"observed_at_ms 0", [](SessionUsage& u) { u.usage_report->observed_at_ms = 0; }, false},
      {"source with a blank", [](SessionUsage& u) { u.usage_report->source = "session/update "; }, false},
      {"scope in capitals", [](SessionUsage& u) { u.usage_report->scope = "Session"; }, false},
      {"report id of 33", [](SessionUsage& u) { u.usage_report->report_id = std::string(33, 'a'); }, false},
      {"source_result_id", [](SessionUsage& u) { u.usage_report->source_result_id = std::string(32, 'A'); }, true},
      {"source_result_id of 31", [](SessionUsage& u) { u.usage_report->source_result_id = std::string(31, 'a'); }, false},
      {"invalid update", [](SessionUsage& u) { u.usage_report->update["used"] = -1; }, false},
  };
  // Each case starts again from valid_usage, so changes never pile up across cases.
  for (const auto& c : cases) {
    SessionUsage usage = valid_usage();
    c.change(usage);
    EXPECT_EQ(session_usage_is_valid(usage), c.valid) << c.name;
  }

  // The whole form limited to 16,384 bytes, to the byte.
  SessionUsage big = valid_usage();
  // The empty pad is set first so base already counts the key "pad" and its quotes; after that
  // each 'p' adds exactly one byte, since it needs no escaping. With a base of 300, for example,
  // 16084 p's make the text exactly 16384 bytes.
  big.usage_report->update["pad"] = "";
  const std::size_t base = compact_length(session_usage_value(big));
  big.usage_report->update["pad"] = std::string(16384 - base, 'p');
  EXPECT_EQ(compact_length(session_usage_value(big)), 16384u);
  EXPECT_TRUE(session_usage_is_valid(big));
  // One byte over fails, so 16,384 is the largest length accepted.
  big.usage_report->update["pad"] = std::string(16385 - base, 'p');
  EXPECT_FALSE(session_usage_is_valid(big));
}

// used and size must be unsigned 64-bit integers: 18446744073709551615 passes and one more fails,
// and 1.5 and 1e2 fail. cost may be absent or null; otherwise it must be an object with a numeric
// amount, which may be negative, and a non-empty currency whose length is capped, while extra
// members are allowed.
TEST(JournalUsage, UsageUpdates) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"sessionUpdate":"usage_update","used":12,"size":200000})", true},
      {R"({"sessionUpdate":"usage_update","used":0,"size":18446744073709551615})", true},
      {R"({"sessionUpdate":"usage_update","used":12,"size":200000,"cost":null})", true},
      {R"({"sessionUpdate":"usage_update","used":1,"size":2,"cost":{"amount":0.25,"currency":"USD"}})", true},
      {R"({"sessionUpdate":"usage_update","used":1,"size":2,"cost":{"amount":-3,"currency":"U","x":1}})", true},
      {R"({"sessionUpdate":"usage_update","used":-1,"size":2})", false},
      {R"({"sessionUpdate":"usage_update","used":1.5,"size":2})", false},
      {R"({"sessionUpdate":"usage_update","used":1e2,"size":2})", false},
      {R"({"sessionUpdate":"usage_update","used":1,"size":"2"})", false},
      {R"({"sessionUpdate":"usage_update","used":1,"size":18446744073709551616})", false},
      {R"({"sessionUpdate":"usage_update","size":2})", false},
      {R"({"sessionUpdate":"other","used":1,"size":2})", false},
      {R"({"used":1,"size":2})", false},
      {R"([1,2])", false},
      {R"({"sessionUpdate":"usage_update","used":1,"size":2,"cost":{"amount":"0.25","currency":"USD"}})", false},
      {R"({"sessionUpdate":"usage_update","used":1,"size":2,"cost":{"amount":1,"currency":""}})", false},
      {R"({"sessionUpdate":"usage_update","used":1,"size":2,"cost":{"amount":1,"currency":"UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU"}})", false},
      {R"({"sessionUpdate":"usage_update","used":1,"size":2,"cost":{"amount":1,"currency":"UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU"}})", true},
      {R"({"sessionUpdate":"usage_update","used":1,"size":2,"cost":{"currency":"USD"}})", false},
      {R"({"sessionUpdate":"usage_update","used":1,"size":2,"cost":5})", false},
  };
  // The JSON parser reads 1e2, and integers past the unsigned 64-bit range, as floating-point
  // numbers, which is how those cases reach the integer check.
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_usage_update(Json::parse(text)), valid) << text;
  Json infinite = Json::parse(R"({"sessionUpdate":"usage_update","used":1,"size":2,"cost":{"amount":1,"currency":"USD"}})");
  // JSON text cannot spell infinity, so it is set after parsing; a non-finite amount is rejected.
  infinite["cost"]["amount"] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(is_valid_usage_update(infinite));
}

TEST(JournalUsage, JsonFormsAndUsageMembers) {
  SessionUsage usage = valid_usage();
  // Set so that the expected text shows where source_result_id goes: after scope and before
  // update.
  usage.usage_report->source_result_id = std::string(32, 'b');
  // The expected text fixes the member order, and the absent adapter_info is left out rather than
  // written as null.
  EXPECT_EQ(compact_text(session_usage_value(usage)),
            R"({"session_id":"sess-1","session_epoch":"0123456789abcdef0123456789ABCDEF","model":"opus",)"
            R"("usage_report":{"report_id":"fedcba9876543210fedcba9876543210","observed_at_ms":1700000000000,)"
            R"("source":"session/update","scope":"session","source_result_id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
            R"("update":{"sessionUpdate":"usage_update","used":12,"size":200000}}})");

  // Existing members keep their place and take the new value; the rest follow in order.
  Json frame = Json::parse(R"({"state":"finished","session_id":"old","result_id":"r"})");
  // With no report, the frame gets only the top-level attribution members.
  usage.usage_report.reset();
  // The frame is changed in place: session_id keeps its position with the new value, while
  // usage_protocol, session_epoch and model are added at the end.
  usage_report_frame(usage, frame);
  EXPECT_EQ(compact_text(frame),
            R"({"state":"finished","session_id":"sess-1","result_id":"r","usage_protocol":1,)"
            R"("session_epoch":"0123456789abcdef0123456789ABCDEF","model":"opus"})");

  // A frame carrying the usage members reads back as the attribution it was built from.
  auto back = session_usage_from_value(frame);
  ASSERT_TRUE(back) << back.error();
  // The reader ignores state, result_id and usage_protocol, and the absent report reads back as
  // absent, so the value equals the one the frame was built from.
  EXPECT_EQ(*back, usage);
}

TEST(JournalUsage, Readers) {
  // The reader checks shape, not the validity rules: the one-letter epoch is accepted, and unknown
  // members are ignored.
  auto plain = session_usage_from_value(Json::parse(
      R"({"session_id":"s","session_epoch":"e","usage_protocol":1,"state":"running"})"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->session_id, "s");
  EXPECT_FALSE(plain->model);
  EXPECT_FALSE(plain->adapter_info);
  EXPECT_FALSE(plain->usage_report);

  // A null optional member reads as absent.
  auto nulls = session_usage_from_value(Json::parse(R"({"session_id":"s","session_epoch":"e","model":null})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->model);

  // The array form is read by position as session_id, session_epoch and model.
  auto array = session_usage_from_value(Json::parse(R"(["s","e","m"])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->model, "m");

  // The error texts are compared exactly, so their wording is part of what the readers promise.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({"session_epoch":"e"})", "missing field `session_id`"},
      {R"({"session_id":"s"})", "missing field `session_epoch`"},
      {R"("x")", "invalid type: string \"x\", expected struct SessionUsage"},
      {R"({"session_id":"s","session_epoch":"e","usage_report":{"report_id":"r","observed_at_ms":1,"source":"s","scope":"s"}})",
       "missing field `update`"},
      {R"({"session_id":"s","session_epoch":"e","usage_report":5})",
       "invalid type: integer `5`, expected struct UsageReport"},
      {R"({"session_id":1,"session_epoch":"e"})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, error] : errors) {
    auto read = session_usage_from_value(Json::parse(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), error);
  }
  // The repeat-keeping parser keeps both session_id members, which Json::parse would not keep, so
  // the reader gets to see the repeat.
  auto repeated = session_usage_from_value(
      *parse_json_keeping_repeats(R"({"session_id":"s","session_epoch":"e","session_id":"t"})"));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "duplicate field `session_id`");

  // The update member is not checked against the usage_update shape here, and the extra member is
  // ignored.
  auto report = usage_report_from_value(Json::parse(
      R"({"report_id":"r","observed_at_ms":5,"source":"a","scope":"b","update":{"x":1},"extra":true})"));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->observed_at_ms, 5u);
  EXPECT_FALSE(report->source_result_id);
  // The reported error is the one for observed_at_ms, which must fit an unsigned 64-bit integer.
  EXPECT_EQ(usage_report_from_value(Json::parse(R"({"report_id":"r","observed_at_ms":-5,"source":"a","scope":"b","update":1})")).error(),
            "invalid value: integer `-5`, expected u64");
}

}  // namespace
}  // namespace dorv::edge::journal
