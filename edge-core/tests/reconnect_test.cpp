// The link's rules driven by scripted event lists: status words (after de-duplication), the
// pauses between attempts, close codes and the heartbeat's silence limit. Product times.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dorv/edge/ws/reconnect.hpp"
#include "link_test_helpers.hpp"

namespace dorv::edge::ws {
namespace {

using namespace std::chrono_literals;
using testing::RecordingHost;

// Drives the link's retry rules through scripted event lists and checks what reaches the host and
// how long each pause is. play feeds each Ev to the matching rule function on one retry state,
// passes any returned status through emit_link_status so repeats are dropped, and records every
// pause that take_pause returns. The parameterized LinkRules suite compares those words and pauses
// with each Case. Separate tests cover the close-code mapping, the heartbeat's silence limit,
// repeat suppression and the status words.
enum class Ev { Start, Fail, Connect, Frame, EndNormal, EndStopped, EndPolicy, EndNotProvisioned, Refused };

// Filled by play: the words are read from the RecordingHost once the whole script has run, and the
// pauses are kept in the order taken, cut to whole seconds by duration_cast.
struct Outcome {
  std::vector<std::string> words;  // what reached the host
  std::vector<long> pauses_s;      // every pause taken, in seconds
};

// Plays events the way the connection task does: after a failed attempt and after every end
// except `stopped`, it takes a pause.
Outcome play(const std::vector<Ev>& events) {
  const LinkTimings timings;
  // One retry state lives through the whole script, so pauses grow or reset across attempts as the
  // rules decide. Its last_status is the cell that emit_link_status compares each new word
  // against.
  auto state = initial_retry_state(timings);
  RecordingHost host;
  Outcome out;
  // A rule returns nullopt when it has nothing to publish, such as a frame outside quiet mode. A
  // returned word still reaches the host only if it differs from last_status.
  auto publish = [&](std::optional<LinkStatus> word) {
    if (word) emit_link_status(state.last_status, host, *word);
  };
  // take_pause both returns the pause and moves the state on, so each call counts as one pause
  // taken.
  auto pause = [&] {
    out.pauses_s.push_back(std::chrono::duration_cast<std::chrono::seconds>(take_pause(state, timings)).count());
  };
  for (Ev ev : events) {
    switch (ev) {
      case Ev::Start: publish(on_attempt_starting(state)); break;
      // A failed attempt pauses after publishing, matching the connection task's loop; Start,
      // Connect, Frame and Refused take no pause.
      case Ev::Fail: publish(on_attempt_failed(state)); pause(); break;
      case Ev::Connect: publish(on_connected(state, timings)); break;
      case Ev::Frame: publish(on_inbound_frame(state)); break;
      case Ev::EndNormal: publish(on_connection_ended(state, LinkCloseKind::Normal, timings)); pause(); break;
      // A stopped end is the one end that takes no pause, as the case
      // stopped_publishes_closed_and_takes_no_pause expects.
      case Ev::EndStopped: publish(on_connection_ended(state, LinkCloseKind::Stopped, timings)); break;
      case Ev::EndPolicy: publish(on_connection_ended(state, LinkCloseKind::Policy, timings)); pause(); break;
      case Ev::EndNotProvisioned:
        publish(on_connection_ended(state, LinkCloseKind::NotProvisioned, timings));
        pause();
        break;
      case Ev::Refused: publish(on_token_refused(state)); break;
    }
  }
  out.words = host.words();
  return out;
}

// name becomes the test's name suffix through the generator below, so it must be a valid gtest
// identifier.
struct Case {
  const char* name;
  std::vector<Ev> events;
  std::vector<std::string> words;
  std::vector<long> pauses_s;
};

class LinkRules : public ::testing::TestWithParam<Case> {};

TEST_P(LinkRules, PublishAndPause) {
  const Case& c = GetParam();
  Outcome out = play(c.events);
  EXPECT_EQ(out.words, c.words);
  EXPECT_EQ(out.pauses_s, c.pauses_s);
}

using enum Ev;
// Worked examples: seven failures give pauses 1, 2, 4, 8, 16 and then 30, 30, because the doubling
// stops at a ceiling of 30. After a 4404 close the pause is 30 and the host sees "unavailable"
// once. The later "connecting", "closed" and "open" words are held back until an inbound Frame
// publishes "open" again.
INSTANTIATE_TEST_SUITE_P(
    Scripts, LinkRules,
    ::testing::Values(
        Case{"three_failures_then_success",
             {Start, Fail, Start, Fail, Start, Fail, Start, Connect},
             {"connecting", "closed", "connecting", "closed", "connecting", "closed", "connecting", "open"},
             {1, 2, 4}},
        Case{"failures_grow_to_the_ceiling",
             {Start, Fail, Start, Fail, Start, Fail, Start, Fail, Start, Fail, Start, Fail, Start, Fail},
             {"connecting", "closed", "connecting", "closed", "connecting", "closed", "connecting",
              "closed", "connecting", "closed", "connecting", "closed", "connecting", "closed"},
             {1, 2, 4, 8, 16, 30, 30}},
        Case{"normal_end_resets_the_pause",
             {Start, Fail, Start, Fail, Start, Connect, EndNormal, Start, Fail},
             {"connecting", "closed", "connecting", "closed", "connecting", "open", "closed", "connecting", "closed"},
             {1, 2, 1, 2}},
        Case{"policy_close_keeps_the_pause_across_handshakes",
             {Start, Connect, EndPolicy, Start, Connect, EndPolicy, Start, Connect, EndPolicy, Start,
              Connect, EndPolicy, Start, Connect, EndPolicy, Start, Connect, EndPolicy, Start, Connect, EndPolicy},
             {"connecting", "open", "closed", "connecting", "open", "closed", "connecting", "open",
              "closed", "connecting", "open", "closed", "connecting", "open", "closed", "connecting",
              "open", "closed", "connecting", "open", "closed"},
             {1, 2, 4, 8, 16, 30, 30}},
        Case{"normal_end_after_policy_clears_keep_pause",
             {Start, Connect, EndPolicy, Start, Connect, EndPolicy, Start, Connect, EndNormal, Start, Connect, EndPolicy},
             {"connecting", "open", "closed", "connecting", "open", "closed", "connecting", "open",
              "closed", "connecting", "open", "closed"},
             {1, 2, 1, 1}},
        Case{"not_provisioned_goes_quiet_until_a_frame",
             {Start, Connect, EndNotProvisioned, Start, Fail, Start, Connect, Frame},
             {"connecting", "open", "unavailable", "open"},
             {30, 30}},
        Case{"two_not_provisioned_closes_show_unavailable_once",
             {Start, Connect, EndNotProvisioned, Start, Connect, EndNotProvisioned, Start, Connect, Frame},
             {"connecting", "open", "unavailable", "open"},
             {30, 30}},
        Case{"quiet_mode_ends_with_closed_on_a_normal_end",
             {Start, Connect, EndNotProvisioned, Start, Connect, EndNormal, Start},
             {"connecting", "open", "unavailable", "closed", "connecting"},
             {30, 1}},
        Case{"unauthorized_is_published_while_quiet",
             {Start, Connect, EndNotProvisioned, Start, Refused},
             {"connecting", "open", "unavailable", "unauthorized"},
             {30}},
        Case{"stopped_publishes_closed_and_takes_no_pause",
             {Start, Connect, Frame, EndStopped},
             {"connecting", "open", "closed"},
             {}},
        Case{"frames_outside_quiet_mode_publish_nothing",
             {Start, Connect, Frame, Frame},
             {"connecting", "open"},
             {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Only 1008 (Policy) and 4404 (NotProvisioned) get their own kind. Any other code in the table,
// including 0, 1011 and 4403, is treated as a Normal end.
TEST(LinkRules, CloseCodes) {
  struct Row {
    std::uint16_t code;
    LinkCloseKind kind;
  };
  for (Row row : {Row{1008, LinkCloseKind::Policy}, Row{4404, LinkCloseKind::NotProvisioned},
                  Row{1000, LinkCloseKind::Normal}, Row{0, LinkCloseKind::Normal},
                  Row{1011, LinkCloseKind::Normal}, Row{4403, LinkCloseKind::Normal}}) {
    EXPECT_EQ(close_kind_for_code(row.code), row.kind) << row.code;
  }
}

// Exactly 25 s of silence does not give up, but 1 ns more does, so the limit is strict. The time
// base is arbitrary; only the difference between the two points matters.
TEST(LinkRules, SilenceMustExceedTheLimit) {
  const LinkTimings timings;
  const auto last = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_FALSE(heartbeat_gives_up(last, last, timings));
  EXPECT_FALSE(heartbeat_gives_up(last, last + 25s, timings));
  EXPECT_TRUE(heartbeat_gives_up(last, last + 25s + 1ns, timings));
}

// The cell starts empty, so the first Open is published. The return value tells whether the host
// was called: a repeated Open is dropped, and Open after Closed is sent again.
TEST(LinkRules, EmitLinkStatusDropsRepeats) {
  RecordingHost host;
  std::optional<LinkStatus> cell;
  EXPECT_TRUE(emit_link_status(cell, host, LinkStatus::Open));
  EXPECT_FALSE(emit_link_status(cell, host, LinkStatus::Open));
  EXPECT_TRUE(emit_link_status(cell, host, LinkStatus::Closed));
  EXPECT_TRUE(emit_link_status(cell, host, LinkStatus::Open));
  EXPECT_EQ(host.words(), (std::vector<std::string>{"open", "closed", "open"}));
}

// These are the exact words the RecordingHost records, and the script cases above compare against
// them.
TEST(LinkRules, StatusWords) {
  EXPECT_EQ(link_status_word(LinkStatus::Connecting), "connecting");
  EXPECT_EQ(link_status_word(LinkStatus::Open), "open");
  EXPECT_EQ(link_status_word(LinkStatus::Closed), "closed");
  EXPECT_EQ(link_status_word(LinkStatus::Unavailable), "unavailable");
  EXPECT_EQ(link_status_word(LinkStatus::Unauthorized), "unauthorized");
}

}  // namespace
}  // namespace dorv::edge::ws
