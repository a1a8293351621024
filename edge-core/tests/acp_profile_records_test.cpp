// Profile status and usage records: window ids and labels, the text rules, the rate-limit
// notice reader, the status reply, and the RFC 3339 reader behind the probes' reset times.
#include <gtest/gtest.h>

#include <limits>

#include "dorv/edge/acp/profile/codex.hpp"
#include "dorv/edge/acp/profile/kimi.hpp"
#include "dorv/edge/acp/profile/records.hpp"
#include "dorv/edge/acp/rfc3339.hpp"

namespace dorv::edge::acp {
namespace {

// The minute counts are 5*60 = 300 and 7*24*60 = 10080. Any id that starts with "seven_day" gets
// 10080, but "five_hour" must match exactly, so "five_hours" gets nothing.
TEST(AcpProfileRecords, WindowDurationsAndLabels) {
  EXPECT_EQ(window_duration("five_hour"), 300u);
  EXPECT_EQ(window_duration("seven_day"), 10080u);
  EXPECT_EQ(window_duration("seven_days_x"), 10080u);
  EXPECT_EQ(window_duration("five_hours"), std::nullopt);
  EXPECT_EQ(window_duration("primary"), std::nullopt);

  struct Case {
    std::string_view id;
    std::optional<std::uint64_t> minutes;
    std::string_view label;
  };
  // Named ids have fixed labels whatever the minutes. The suffix of a "seven_day_" id goes in
  // parentheses with its underscores turned to spaces. Generic ids are labelled from their
  // minutes: whole days first (10080 / 1440 = 7 gives "7-day", and 0 divides too, so "0-day"),
  // then whole hours (120 gives "2-hour"), and otherwise minutes ("90-minute").
  const Case cases[] = {
      {"overage", std::nullopt, "extra usage"},
      {"five_hour", 300, "5-hour"},
      {"seven_day", 10080, "weekly"},
      {"seven_day_opus", std::nullopt, "weekly (Opus)"},
      {"seven_day_sonnet", std::nullopt, "weekly (Sonnet)"},
      {"seven_day_overage_included", std::nullopt, "weekly, extra usage included"},
      {"seven_day_claude_opus_4", 10080, "weekly (claude opus 4)"},
      {"seven_day_", std::nullopt, "weekly ()"},
      {"primary", 300, "5-hour"},
      {"primary", 10080, "7-day"},
      {"secondary", 90, "90-minute"},
      {"secondary", 120, "2-hour"},
      {"secondary", 60, "1-hour"},
      {"secondary", 0, "0-day"},
      {"account", std::nullopt, "account"},
  };
  for (const auto& c : cases) EXPECT_EQ(window_label(c.id, c.minutes), c.label) << c.id;
}

TEST(AcpProfileRecords, AccountTextsAreTakenWholeOrNotAtAll) {
  // There is one key for each rule. The longest text taken is 256 characters. Control characters,
  // numbers and missing keys give nothing, while multi-byte letters pass.
  const Json object = {{"ok", "Team"},
                       {"empty", ""},
                       {"long", std::string(257, 'a')},
                       {"max", std::string(256, 'a')},
                       {"tab", "a\tb"},
                       {"c1", "a\xc2\x85" "b"},
                       {"del", "a\x7f"},
                       {"number", 5},
                       {"umlaut", "M\xc3\xbcller"}};
  EXPECT_EQ(profile_text_field(object, "ok"), "Team");
  // An empty string is taken here, unlike in bounded_text_field below, which refuses text that is
  // empty after trimming.
  EXPECT_EQ(profile_text_field(object, "empty"), "");
  // Over-long text is refused whole and never cut down to 256.
  EXPECT_EQ(profile_text_field(object, "long"), std::nullopt);
  EXPECT_EQ(profile_text_field(object, "max"), std::string(256, 'a'));
  EXPECT_EQ(profile_text_field(object, "tab"), std::nullopt);
  EXPECT_EQ(profile_text_field(object, "c1"), std::nullopt);
  EXPECT_EQ(profile_text_field(object, "del"), std::nullopt);
  EXPECT_EQ(profile_text_field(object, "number"), std::nullopt);
  EXPECT_EQ(profile_text_field(object, "absent"), std::nullopt);
  EXPECT_EQ(profile_text_field(object, "umlaut"), "M\xc3\xbcller");

  // Trimming comes before the checks, so an outer line feed is removed, but an inner one refuses
  // the text. The limit here is 512 characters.
  EXPECT_EQ(bounded_text_field(Json("  Pro \n")), "Pro");
  EXPECT_EQ(bounded_text_field(Json("\xe3\x80\x80Pro\xc2\xa0")), "Pro") << "Unicode white space is trimmed too";
  EXPECT_EQ(bounded_text_field(Json("   ")), std::nullopt);
  EXPECT_EQ(bounded_text_field(Json(std::string(512, 'x'))), std::string(512, 'x'));
  EXPECT_EQ(bounded_text_field(Json(std::string(513, 'x'))), std::nullopt);
  EXPECT_EQ(bounded_text_field(Json("a\nb")), std::nullopt);
  EXPECT_EQ(bounded_text_field(Json(nullptr)), std::nullopt);
}

// Puts the fields where the reader looks for them: "_meta", then "_claude/rateLimit".
Json notice(Json fields) { return Json{{"_meta", {{"_claude/rateLimit", std::move(fields)}}}}; }

TEST(AcpProfileRecords, RateLimitNoticesBecomeUsageWindows) {
  // Worked through: utilization 0.12345 is a fraction, so it becomes 12.345 percent, kept at one
  // decimal as 12.3. The reset 1700000000.5 s becomes 1700000000500 ms. The label and the 300
  // minutes come from the window id.
  auto limit = read_rate_limit_meta(
      notice({{"rateLimitType", "five_hour"}, {"status", "allowed_warning"}, {"utilization", 0.12345}, {"resetsAt", 1700000000.5}}));
  ASSERT_TRUE(limit);
  EXPECT_EQ(*limit, (UsageLimit{.id = "five_hour", .label = "5-hour", .used_percent = 12.3,
                                .resets_at_ms = 1700000000500u, .duration_mins = 300, .state = LimitState::Warning}));

  struct Case {
    const char* name;
    Json fields;
    std::optional<double> percent;
    std::optional<std::uint64_t> reset;
    std::optional<LimitState> state;  // none: no limit at all
  };
  // A fraction over one is capped at 100.0. 0.00051 is 0.051 percent, which is kept as 0.1. A
  // negative or text utilization drops only the percent. A 1e300-second reset saturates at the
  // uint64 maximum, and a zero reset is dropped. An unknown status or window, or a status that is
  // not a string, refuses the whole notice.
  const Case cases[] = {
      {"over one is capped", {{"rateLimitType", "seven_day"}, {"status", "rejected"}, {"utilization", 1.7}}, 100.0,
       std::nullopt, LimitState::Blocked},
      {"one decimal place", {{"rateLimitType", "overage"}, {"status", "allowed"}, {"utilization", 0.00051}}, 0.1,
       std::nullopt, LimitState::Ok},
      {"negative utilization", {{"rateLimitType", "overage"}, {"status", "allowed"}, {"utilization", -0.1}},
       std::nullopt, std::nullopt, LimitState::Ok},
      {"utilization as text", {{"rateLimitType", "overage"}, {"status", "allowed"}, {"utilization", "0.5"}},
       std::nullopt, std::nullopt, LimitState::Ok},
      {"reset past the range", {{"rateLimitType", "overage"}, {"status", "allowed"}, {"resetsAt", 1e300}},
       std::nullopt, std::numeric_limits<std::uint64_t>::max(), LimitState::Ok},
      {"zero reset", {{"rateLimitType", "overage"}, {"status", "allowed"}, {"resetsAt", 0}}, std::nullopt,
       std::nullopt, LimitState::Ok},
      {"unknown status", {{"rateLimitType", "five_hour"}, {"status", "throttled"}}, std::nullopt, std::nullopt,
       std::nullopt},
      {"unknown window", {{"rateLimitType", "daily"}, {"status", "allowed"}}, std::nullopt, std::nullopt, std::nullopt},
      {"status of another type", {{"rateLimitType", "five_hour"}, {"status", 1}}, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_rate_limit_meta(notice(c.fields));
    if (!c.state) {
      EXPECT_EQ(read, std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->used_percent, c.percent) << c.name;
    EXPECT_EQ(read->resets_at_ms, c.reset) << c.name;
    EXPECT_EQ(read->state, *c.state) << c.name;
  }
  // Every step of the path must be an object, and the notice must be there.
  EXPECT_EQ(read_rate_limit_meta(Json{{"_meta", Json::array()}}), std::nullopt);
  EXPECT_EQ(read_rate_limit_meta(Json{{"_meta", {{"_claude/rateLimit", "x"}}}}), std::nullopt);
  EXPECT_EQ(read_rate_limit_meta(Json::array()), std::nullopt);
  EXPECT_EQ(read_rate_limit_meta(Json{{"other", 1}}), std::nullopt);
}

TEST(AcpProfileRecords, TheStatusReplyFlattensTheUsageAndLeavesOutWhatIsAbsent) {
  // Without usage the reply has exactly these four keys, and the absent organization is written as
  // null.
  ProfileStatus status{.state = "authenticated", .email = "a@b.c", .plan = "Pro"};
  EXPECT_EQ(to_compact(profile_status_to_json(status)),
            R"({"state":"authenticated","email":"a@b.c","organization":null,"plan":"Pro"})");
  status.usage = UsageSnapshot{
      .limits = {UsageLimit{.id = "account", .label = "account", .state = LimitState::Blocked},
                 UsageLimit{.id = "five_hour", .label = "5-hour", .used_percent = 42, .resets_at_ms = 7,
                            .duration_mins = 300}},
      .credits = Credits{.has_credits = true, .unlimited = false},
      .observed_at_ms = 99};
  // Absent parts of a limit are left out as keys. The percent 42 is written as 42.0, and the unset
  // state is written as "ok". Credits and the observation time sit beside the limits, tagged
  // "limits_source":"probe".
  EXPECT_EQ(to_compact(profile_status_to_json(status)),
            R"({"state":"authenticated","email":"a@b.c","organization":null,"plan":"Pro","limits":[)"
            R"({"id":"account","label":"account","state":"blocked"},)"
            R"({"id":"five_hour","label":"5-hour","used_percent":42.0,"resets_at_ms":7,"duration_mins":300,"state":"ok"}],)"
            R"("credits":{"has_credits":true,"unlimited":false},"observed_at_ms":99,"limits_source":"probe"})");
}

TEST(AcpProfileRecords, Rfc3339TimesAsMilliseconds) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ms;
  };
  // Offsets are subtracted to get UTC, so both offset rows equal 03:04:05Z. Fractions are
  // truncated to milliseconds (.6789999 gives 678). The leap second 23:59:60 counts as the next
  // day's first second. Times before the epoch are refused, even when only the offset puts them
  // there. A missing zone, an empty fraction, a colonless offset, trailing text and a one-digit
  // month are refused too.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-02T03:04:05Z", 1767323045000},
      {"2026-01-02T03:04:05.678Z", 1767323045678},
      {"2026-01-02T03:04:05.6789999Z", 1767323045678},
      {"2026-01-02T03:04:05.6Z", 1767323045600},
      {"2026-01-02t03:04:05z", 1767323045000},
      {"2026-01-02 03:04:05Z", 1767323045000},
      {"2026-01-02T04:04:05+01:00", 1767323045000},
      {"2026-01-01T23:34:05-03:30", 1767323045000},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2016-12-31T23:59:60Z", 1483228800000},
      {"1969-12-31T23:59:59.999Z", std::nullopt},
      {"1970-01-01T00:30:00+01:00", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-02T24:00:00Z", std::nullopt},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-01-02T03:04:05.Z", std::nullopt},
      {"2026-01-02T03:04:05+0100", std::nullopt},
      {"2026-01-02T03:04:05Z ", std::nullopt},
      {"2026-1-02T03:04:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_to_unix_ms(c.text), c.ms) << c.text;
}

TEST(AcpProfileRecords, CodexRateLimitsAndPlans) {
  auto window = [](double percent) { return Json{{"usedPercent", percent}}; };
  // The 5 becomes observed_at_ms of every snapshot read.
  auto read = [](Json result) { return read_codex_rate_limits(result, 5); };
  // When ordinary usage is refused, the window with the highest percent (95 over 80) is the
  // blocked one.
  auto blocked = read({{"ordinaryUsageAllowed", false}, {"rateLimits", {{"primary", window(95)}, {"secondary", window(80)}}}});
  ASSERT_TRUE(blocked);
  ASSERT_EQ(blocked->limits.size(), 2u);
  EXPECT_EQ(blocked->limits[0].state, LimitState::Blocked);
  EXPECT_EQ(blocked->limits[1].state, LimitState::Ok);
  EXPECT_EQ(blocked->observed_at_ms, 5u);
  // A non-null rateLimitReachedType also marks a window. On equal percents the later one,
  // secondary, takes it.
  auto tie = read({{"rateLimits", {{"primary", window(50)}, {"secondary", window(50)}, {"rateLimitReachedType", "x"}}}});
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->limits[1].state, LimitState::Blocked) << "on equal percentages the later entry";
  // With usage refused and no windows, one synthetic "account" limit carries the block.
  auto account = read({{"ordinaryUsageAllowed", false}, {"rateLimits", Json::object()}});
  ASSERT_TRUE(account);
  EXPECT_EQ(account->limits,
            (std::vector<UsageLimit>{{.id = "account", .label = "account", .state = LimitState::Blocked}}));
  EXPECT_EQ(read({{"rateLimits", {{"primary", window(1)}, {"rateLimitReachedType", nullptr}}}})->limits[0].state,
            LimitState::Ok);
  // Credits with only hasCredits give no snapshot. With unlimited added they do, and a blank
  // balance is left out.
  EXPECT_EQ(read({{"rateLimits", {{"credits", {{"hasCredits", true}}}}}}), std::nullopt);
  auto credits = read({{"rateLimits", {{"credits", {{"hasCredits", true}, {"unlimited", true}, {"balance", "   "}}}}}});
  ASSERT_TRUE(credits && credits->credits);
  EXPECT_EQ(*credits->credits, (Credits{.has_credits = true, .unlimited = true}));
  EXPECT_EQ(read(Json::object()), std::nullopt);
  EXPECT_EQ(read_codex_window({{"primary", window(-1)}}, "primary"), std::nullopt);
  // 130 is not capped here, and at 100 or more the window counts as Blocked. 10080 minutes renames
  // the window to seven_day / "weekly", and the negative reset is dropped.
  EXPECT_EQ(read_codex_window({{"primary", {{"usedPercent", 130}, {"windowDurationMins", 10080}, {"resetsAt", -5}}}}, "primary"),
            (UsageLimit{.id = "seven_day", .label = "weekly", .used_percent = 130, .duration_mins = 10080,
                        .state = LimitState::Blocked}));

  // Known plan codes get fixed names, and "unknown" gets none. Other codes keep their text, with
  // underscores turned to spaces.
  EXPECT_EQ(codex_plan_label("prolite"), "Pro Lite");
  EXPECT_EQ(codex_plan_label("self_serve_business_prolite"), "Business Premium");
  EXPECT_EQ(codex_plan_label("unknown"), std::nullopt);
  EXPECT_EQ(codex_plan_label("plus"), "plus");
  EXPECT_EQ(codex_plan_label("team_plus"), "team plus");
  EXPECT_EQ(codex_plan_label(std::nullopt), std::nullopt);
}

TEST(AcpProfileRecords, TheKimiAddressScanSkipsBadLinesAndKeepsItsPlace) {
  std::string buffer;
  std::size_t offset = 0;
  // A complete line with both markers but a bad port is passed over, not rescanned for ever.
  buffer += "Server at http://127.0.0.1:0/#token=abc\n";
  // The offset moves past the bad complete line, so it is never scanned again.
  EXPECT_EQ(scan_kimi_address(buffer, offset), std::nullopt);
  EXPECT_EQ(offset, buffer.size());
  buffer += "http://127.0.0.1:5173/#token=tok_1-";
  EXPECT_EQ(scan_kimi_address(buffer, offset), std::nullopt) << "not used before its line feed";
  buffer += "A trailing words\n";
  // Once the line ends, the token runs up to the first blank, and the two pieces join into
  // "tok_1-A".
  EXPECT_EQ(scan_kimi_address(buffer, offset), (KimiServerAddress{5173, "tok_1-A"}));

  struct Case {
    const char* line;
    std::optional<KimiServerAddress> expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:+8080/#token=x\n", KimiServerAddress{8080, "x"}},
      {"go http://127.0.0.1:65535/#token=\t  abc def\n", KimiServerAddress{65535, "abc"}},
      {"http://127.0.0.1:65536/#token=abc\n", std::nullopt},
      {"http://127.0.0.1:/#token=abc\n", std::nullopt},
      {"http://127.0.0.1:+/#token=abc\n", std::nullopt},
      {"http://127.0.0.1:-1/#token=abc\n", std::nullopt},
      {"http://127.0.0.1:80/#token=\n", std::nullopt},
      {"http://127.0.0.1:80/#token=a.b\n", std::nullopt},
      {"http://localhost:80/#token=abc\n", std::nullopt},
      {"/#token=abc http://127.0.0.1:80\n", std::nullopt},
  };
  for (const auto& c : cases) {
    std::size_t at = 0;
    EXPECT_EQ(scan_kimi_address(c.line, at), c.expected) << c.line;
  }
  std::size_t at = 0;
  // A 257-character token is refused.
  const std::string long_token = "http://127.0.0.1:80/#token=" + std::string(257, 'a') + "\n";
  EXPECT_EQ(scan_kimi_address(long_token, at), std::nullopt);
  at = 0;
  // An unfinished UTF-8 sequence at the line's end is not consumed, and the offset stays at 0.
  EXPECT_EQ(scan_kimi_address("http://127.0.0.1:80/#token=ab\xc3\n", at), std::nullopt) << "not UTF-8 yet";
  EXPECT_EQ(at, 0u);
}

}  // namespace
}  // namespace dorv::edge::acp
