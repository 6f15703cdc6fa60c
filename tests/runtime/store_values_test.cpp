// Timestamp texts, enumeration encodings and store error texts.
#include <gtest/gtest.h>

#include <climits>
#include <regex>

#include "common/timestamp.hpp"
#include "store/enums.hpp"
#include "store/errors.hpp"

using namespace dravik::rt;

// Negative values need rounding down, not toward zero: -1001 ms is second -2 plus 999 ms, which
// gives 23:59:58.999. The two values for 2100 lie 86400000 ms apart, one day, and go from 28
// February straight to 1 March, since 2100 is no leap year. Years are padded to four characters
// with the sign counted, hence "-001", and grow beyond that when needed, as in "10000".
TEST(Timestamp, FormatTable) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  // Expected texts cross-checked with GNU date, which uses the same proleptic calendar.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {999, "1970-01-01T00:00:00.999Z"},
      {-1000, "1969-12-31T23:59:59.000Z"},
      {-1001, "1969-12-31T23:59:58.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {1709208000000, "2024-02-29T12:00:00.000Z"},
      {4107456000000, "2100-02-28T00:00:00.000Z"},
      {4107542400000, "2100-03-01T00:00:00.000Z"},
      {1738310709123, "2025-01-31T08:05:09.123Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
      {-62167219200000, "0000-01-01T00:00:00.000Z"},
      {-62135596801000, "0000-12-31T23:59:59.000Z"},
      {-62198755200000, "-001-01-01T00:00:00.000Z"},
      {-62198755201000, "-002-12-31T23:59:59.000Z"},
      {-377705116800000, "-9999-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp_ms(c.ms), c.text) << c.ms;
}

TEST(Timestamp, ExtremesStayWellFormed) {
  // Asks for at least four digits after the sign. That suits the extremes, whose years have nine
  // digits, but it would reject a short negative year such as "-001".
  const std::regex shape(R"(-?\d{4,}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  // Both ends of the range catch overflow in arithmetic that negates or shifts the value before
  // dividing.
  for (int64_t ms : {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1})
    EXPECT_TRUE(std::regex_match(format_timestamp_ms(ms), shape)) << format_timestamp_ms(ms);
}

TEST(Timestamp, ClockReadingBefore1970IsZero) {
  // The arguments are seconds and nanoseconds. 900000 ns is 0.9 ms, and the fraction is cut off,
  // not rounded up.
  EXPECT_EQ(epoch_ms_from_clock(0, 900'000), 0);  // 1970-01-01T00:00:00.0009Z
  // Only one nanosecond before 1970, yet already clamped to zero.
  EXPECT_EQ(epoch_ms_from_clock(-1, 999'999'999), 0);
  EXPECT_EQ(epoch_ms_from_clock(-86400 * 365, 0), 0);
  // One second gives 1000 ms and 1999999 ns gives 1 ms after cutting, so 1001.
  EXPECT_EQ(epoch_ms_from_clock(1, 1'999'999), 1001);
  EXPECT_EQ(format_timestamp_ms(epoch_ms_from_clock(-5, 0)), "1970-01-01T00:00:00.000Z");
  // 24 characters is the length with a four-digit year and three digits of milliseconds.
  EXPECT_EQ(now_timestamp().size(), 24u);
}

TEST(Enums, TextsAndColumnReading) {
  EXPECT_EQ(enum_quoted(RunState::Queued), "\"queued\"");
  EXPECT_EQ(enum_quoted(RunState::WaitingApproval), "\"waiting_approval\"");
  EXPECT_EQ(enum_bare(CommandKind::Dispatch), "dispatch");
  EXPECT_EQ(enum_bare(ReceiptStatus::Accepted), "accepted");
  EXPECT_EQ(enum_quoted(DriverKind::DravikKelm), "\"dravik_kelm\"");
  EXPECT_EQ(exit_kind_value(ExitKind::LostProcess), "lost_process");
  // The buffer starts with text to show that the writer appends and does not replace.
  std::string buf = "x";
  exit_kind_json(ExitKind::NonZero, buf);
  EXPECT_EQ(buf, "x\"non_zero\"");
  // This is the enumerator's own spelling, the form seen in the TerminalState error text, and not
  // the stored snake_case form.
  EXPECT_EQ(run_state_name(RunState::WaitingInput), "WaitingInput");

  // Every text reads back through its quoted form.
  for (size_t i = 0; i < enum_count<RunState>(); ++i) {
    // The cast relies on the enumerators running from 0 without gaps up to enum_count.
    auto s = static_cast<RunState>(i);
    EXPECT_EQ(parse_run_state(enum_quoted(s)).value(), s);
  }
  // White space around the value is accepted as in any JSON text.
  EXPECT_EQ(parse_run_state(" \t\"queued\"\r\n").value(), RunState::Queued);
  // Covers a missing quote at either end, wrong letter case, trailing text, other JSON types and
  // empty input.
  for (const char* bad : {"queued", "\"Queued\"", "\"queued\" x", "1", "null", "", "\"queued", "[\"queued\"]"})
    EXPECT_FALSE(parse_run_state(bad).has_value()) << bad;
  EXPECT_EQ(parse_completion_kind("\"verification_done\"").value(), CompletionKind::VerificationDone);
  EXPECT_EQ(parse_exit_kind("\"signal\"").value(), ExitKind::Signal);
  EXPECT_EQ(parse_driver_kind("\"gemini\"").value(), DriverKind::Gemini);
  EXPECT_FALSE(parse_driver_kind("\"Gemini\"").has_value());
}

TEST(Enums, MemberWriters) {
  nlohmann::json o = nlohmann::json::object();
  run_state_member(o, RunState::Running);
  driver_member(o, DriverKind::Codex);
  completion_kind_member(o, CompletionKind::ProviderTurnEnd);
  exit_kind_member(o, ExitKind::Timeout);
  json_type_tag_member(o, "diagnostic");
  json_int_member(o, "n", -3);
  run_exit_to_json(o, RunExit{ExitKind::Clean, std::nullopt, std::nullopt});
  // nlohmann's default object keeps its keys sorted, so the dump does not follow the order of the
  // calls; "$type" leads because the dollar sign sorts before letters. The absent code and detail
  // are left out of "exit" and not written as null.
  EXPECT_EQ(o.dump(),
            R"({"$type":"diagnostic","completionKind":"provider_turn_end","driver":"codex","exit":{"kind":"clean"},)"
            R"("exitKind":"timeout","n":-3,"state":"running"})");
  // Writing again replaces the whole "exit" member, so nothing of the earlier clean exit remains.
  run_exit_to_json(o, RunExit{ExitKind::NonZero, 2, "boom"});
  EXPECT_EQ(o["exit"].dump(), R"({"code":2,"detail":"boom","kind":"non_zero"})");
  // Without an exit the key stays and holds null, unlike the missing fields inside an exit.
  run_exit_to_json(o, std::nullopt);
  EXPECT_TRUE(o["exit"].is_null());
}

TEST(StoreErrors, DisplayTexts) {
  using namespace store_error;
  struct Case {
    StoreError e;
    const char* text;
  };
  // NotFound carries the kind of thing together with its id, so the caller passes "run r9" and not
  // just "r9". SeqGap takes the expected number before the received one, and a negative received
  // number is printed as it is.
  const Case cases[] = {
      {SeqGap{"run:r1", 4, 6}, "事件流 run:r1 seq 不连续：期望 4，收到 6"},
      {SeqGap{"run:r1", 1, -1}, "事件流 run:r1 seq 不连续：期望 1，收到 -1"},
      {TerminalState{"r1", RunState::Completed, RunState::Running}, "run r1 已处终态 Completed，拒绝翻转到 Running"},
      {NotFound{"run r9"}, "找不到 run r9"},
      {LeaseHeld{"/w/a"}, "路径 /w/a 的活动租约被他人持有"},
      {TransferDuplicate{"s2@3"}, "交接 dedup_key s2@3 已有活跃记录（防重复注入）"},
      {SchemaTooNew{101, 100}, "runtime.sqlite user_version=101 高于内核支持 100（旧内核拒绝写新库）"},
      {Sqlite{1, "no such table: x"}, "sqlite: no such table: x"},
      {Json{"expected value"}, "json: expected value"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
}
