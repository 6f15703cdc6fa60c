// Event records: the stored payload and causality texts, the user-interface form, and the
// strict reading of stored texts, including rows written by another SQLite client.
#include <climits>
#include <sstream>

#include "store_fixture.hpp"

using namespace dravik::rt;
using namespace dravik::rt::testing;

namespace {

// One string with each sort of character a JSON writer may treat differently: quote, backslash,
// controls with and without a short escape, DEL, and text beyond ASCII. A hex escape in C++ takes
// in every hex digit that follows it, so a letter from a to f or a digit put right after \x1f or
// \x7f would change the character.
const std::string kTricky = "q\"b\\s\nl\x01\x1f\t\b\f\r\x7f 中文é";
const std::string kTrickyJson = R"("q\"b\\s\nl\u0001\u001f\t\b\f\r)"
                                "\x7f"
                                R"( 中文é")";

// One payload with its two texts. They hold the same members in different orders: the stored text
// has a fixed order for each kind, the user-interface text sorts by key. For TaskUpdated that is
// taskId, state, title against state, taskId, title; "$type" leads in both, since '$' sorts before
// the letters.
struct FormCase {
  EventPayload payload;
  std::string stored;
  std::string ui;
};

// Kinds with optional members appear with them set and unset, because an unset one must vanish
// from both texts rather than show as null. An empty string is still written, as the "text":""
// case shows, and INT64_MIN checks that the lowest number keeps all its digits.
std::vector<FormCase> form_cases() {
  return {
      {TaskUpdated{"t1", TaskState::Archived, "Title"},
       R"({"$type":"task.updated","taskId":"t1","state":"archived","title":"Title"})",
       R"({"$type":"task.updated","state":"archived","taskId":"t1","title":"Title"})"},
      {RunStateChanged{"r1", RunState::Completed, CompletionKind::ProviderTurnEnd, ExitKind::NonZero},
       R"({"$type":"run.state_changed","runId":"r1","state":"completed","completionKind":"provider_turn_end","exitKind":"non_zero"})",
       R"({"$type":"run.state_changed","completionKind":"provider_turn_end","exitKind":"non_zero","runId":"r1","state":"completed"})"},
      {RunStateChanged{"r1", RunState::WaitingApproval, std::nullopt, std::nullopt},
       R"({"$type":"run.state_changed","runId":"r1","state":"waiting_approval"})",
       R"({"$type":"run.state_changed","runId":"r1","state":"waiting_approval"})"},
      {OutputDelta{"r1", std::nullopt, kTricky, 1024},
       R"({"$type":"output.delta","runId":"r1","text":)" + kTrickyJson + R"(,"budgetBytes":1024})",
       R"({"$type":"output.delta","budgetBytes":1024,"runId":"r1","text":)" + kTrickyJson + "}"},
      {OutputDelta{"r1", "s9", "", INT64_MIN},
       R"({"$type":"output.delta","runId":"r1","stepId":"s9","text":"","budgetBytes":-9223372036854775808})",
       R"({"$type":"output.delta","budgetBytes":-9223372036854775808,"runId":"r1","stepId":"s9","text":""})"},
      {OutputAppended{"r1", std::nullopt, std::nullopt, std::nullopt}, R"({"$type":"output.appended","runId":"r1"})",
       R"({"$type":"output.appended","runId":"r1"})"},
      {OutputAppended{"r1", "s", "r1-spill", "spill"},
       R"({"$type":"output.appended","runId":"r1","stepId":"s","artifactId":"r1-spill","kind":"spill"})",
       R"({"$type":"output.appended","artifactId":"r1-spill","kind":"spill","runId":"r1","stepId":"s"})"},
      {ApprovalRequested{"a1", "r1", "rm -rf /tmp/x?"},
       R"({"$type":"approval.requested","approvalId":"a1","runId":"r1","summary":"rm -rf /tmp/x?"})",
       R"({"$type":"approval.requested","approvalId":"a1","runId":"r1","summary":"rm -rf /tmp/x?"})"},
      {ApprovalSettled{"a1", ApprovalState::Orphaned, std::nullopt},
       R"({"$type":"approval.settled","approvalId":"a1","state":"orphaned"})",
       R"({"$type":"approval.settled","approvalId":"a1","state":"orphaned"})"},
      {ApprovalSettled{"a1", ApprovalState::Responded, "allow"},
       R"({"$type":"approval.settled","approvalId":"a1","state":"responded","decision":"allow"})",
       R"({"$type":"approval.settled","approvalId":"a1","decision":"allow","state":"responded"})"},
      {TransferDelivered{"xfer_1", "delivered"},
       R"({"$type":"transfer.delivered","transferId":"xfer_1","deliveryState":"delivered"})",
       R"({"$type":"transfer.delivered","deliveryState":"delivered","transferId":"xfer_1"})"},
      {ArtifactReady{"art1", "spill"}, R"({"$type":"artifact.ready","artifactId":"art1","kind":"spill"})",
       R"({"$type":"artifact.ready","artifactId":"art1","kind":"spill"})"},
      {LeaseChanged{"lease_1", "active"}, R"({"$type":"lease.changed","leaseId":"lease_1","state":"active"})",
       R"({"$type":"lease.changed","leaseId":"lease_1","state":"active"})"},
      {Diagnostic{"stderr tail", std::nullopt}, R"({"$type":"diagnostic","message":"stderr tail"})",
       R"({"$type":"diagnostic","message":"stderr tail"})"},
      {Diagnostic{"w", "warn"}, R"({"$type":"diagnostic","message":"w","level":"warn"})",
       R"({"$type":"diagnostic","level":"warn","message":"w"})"},
  };
}

// The newline that ends the last row yields no extra empty element, so the size equals the number
// of rows printed.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

using EventForms = StoreTest;

// Takes each payload through four views: appended by the library, read raw by the command-line
// client, read back by the library, and turned into the user-interface form. A mistake made alike
// in writing and reading would pass a plain round trip, but not the raw comparison.
TEST_F(EventForms, RoundTripAcrossAllKinds) {
  const auto cases = form_cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    // All cases share one stream, so the numbers must run 1, 2, 3 without a hole; index i becomes
    // sequence i + 1. That also lets the rows ordered by seq be matched to the cases by index.
    auto env = new_event_envelope("run:r1", static_cast<int64_t>(i + 1), std::nullopt, cases[i].payload,
                                  "2025-01-31T08:05:09.123Z");
    EXPECT_EQ(env.type, payload_kind_text(cases[i].payload));
    EXPECT_EQ(env.schema_version, 1);
    ASSERT_TRUE(append_event(store(), env)) << i;
  }

  // The stored texts, byte for byte, as another client sees them.
  const auto stored = lines(cli(db_path(), "SELECT hex(payload_json) FROM events ORDER BY seq"));
  // This has to be fatal, as the loop below indexes stored by the number of cases.
  ASSERT_EQ(stored.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string hex;
    // The unsigned type matters: as a signed char, the first byte of "é" (0xC3) would be negative
    // and not format as C3. Upper case matches what SQLite's hex() prints.
    for (unsigned char c : cases[i].stored) hex += fmt::format("{:02X}", c);
    EXPECT_EQ(stored[i], hex) << cases[i].stored;
  }
  // A missing causality is a real SQL NULL in the column. quote() makes this visible, since it
  // would show an empty text as '' and the text null as 'null'.
  EXPECT_EQ(cli(db_path(), "SELECT DISTINCT quote(causality_json) FROM events"), "NULL\n");

  auto back = read_events(store(), "run:r1", 0, 100);
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*back)[i].payload, cases[i].payload) << i;
    EXPECT_EQ((*back)[i].type, payload_kind_text(cases[i].payload));
    EXPECT_EQ(payload_to_json((*back)[i].payload).dump(), cases[i].ui);
    EXPECT_FALSE(event_to_json((*back)[i]).contains("causality"));
  }
}

// Keeps apart two things that look alike: no causality at all (NULL in the column, no member in
// the user-interface form) and a causality with nothing set ('{}' and {}). Both must come back as
// what they were.
TEST_F(EventForms, CausalityStoredAndShown) {
  struct Case {
    std::optional<Causality> c;
    std::string column;  // as quote() shows it
    std::string ui;      // "" when the member is left out
  };
  const Case cases[] = {
      {Causality{"c1", "r1", -1}, R"('{"commandId":"c1","runId":"r1","attempt":-1}')",
       R"({"attempt":-1,"commandId":"c1","runId":"r1"})"},
      {Causality{std::nullopt, "r1", std::nullopt}, R"('{"runId":"r1"}')", R"({"runId":"r1"})"},
      {Causality{}, "'{}'", "{}"},
      {std::nullopt, "NULL", ""},
  };
  int64_t seq = 0;
  for (const auto& c : cases) {
    auto env = new_event_envelope("s", ++seq, c.c, Diagnostic{"m", "info"}, "2025-01-01T00:00:00.000Z");
    ASSERT_TRUE(append_event(store(), env));
    EXPECT_EQ(cli(db_path(), "SELECT quote(causality_json) FROM events WHERE seq = " + std::to_string(seq)),
              c.column + "\n");
    // Reading starts after the given number, so seq - 1 with a limit of 1 fetches just the row
    // written in this round.
    auto back = read_events(store(), "s", seq - 1, 1);
    ASSERT_TRUE(back && back->size() == 1);
    EXPECT_EQ((*back)[0].causality, c.c);
    auto ui = event_to_json((*back)[0]);
    if (c.ui.empty()) EXPECT_FALSE(ui.contains("causality"));
    else EXPECT_EQ(ui["causality"].dump(), c.ui);
  }

  // The whole event, members in key order.
  auto env = new_event_envelope("run:r1", 7, Causality{"c1", "r1", 0}, LeaseChanged{"lease_1", "released"},
                                "2025-01-31T08:05:09.123Z");
  // This envelope is never appended, so its number 7 needs no events before it.
  EXPECT_EQ(event_to_json(env).dump(),
            R"({"causality":{"attempt":0,"commandId":"c1","runId":"r1"},)"
            R"("payload":{"$type":"lease.changed","leaseId":"lease_1","state":"released"},)"
            R"("schemaVersion":1,"seq":7,"streamId":"run:r1","timestamp":"2025-01-31T08:05:09.123Z",)"
            R"("type":"lease.changed"})");
}

// Reading is strict about the members a kind knows and lenient about the rest. Each text here goes
// straight to the parser, without a store.
TEST(EventReading, StrictPayloadRules) {
  struct Ok {
    const char* text;
    EventPayload expect;
  };
  const Ok oks[] = {
      {R"({"runId":"r","$type":"output.appended"})", OutputAppended{"r", {}, {}, {}}},
      {" \n{ \"$type\" : \"diagnostic\" , \"message\":\"m\",\"extra\":{\"a\":[1,{\"$type\":2}]},\"x\":1.5} \t",
       Diagnostic{"m", {}}},
      {R"({"$type":"diagnostic","message":"m","x":1,"x":2})", Diagnostic{"m", {}}},
      {R"({"$type":"output.delta","runId":"r","text":"t","budgetBytes":null,"stepId":null})",
       OutputDelta{"r", {}, "t", {}}},
      {R"({"$type":"output.delta","runId":"r","text":"t","budgetBytes":9223372036854775807})",
       OutputDelta{"r", {}, "t", INT64_MAX}},
      {R"({"$type":"output.delta","runId":"r","text":"\u00e9\ud83d\ude00","budgetBytes":-0})",
       OutputDelta{"r", {}, "é😀", 0}},
      {R"({"$type":"task.updated","taskId":"t","state":"trashed"})", TaskUpdated{"t", TaskState::Trashed, {}}},
  };
  for (const auto& c : oks) {
    auto p = parse_event_payload(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error();
    EXPECT_EQ(*p, c.expect) << c.text;
  }

  // What is refused: a number that is not written as an integer, so 1.0 and 1e3 fail though their
  // values are whole; 9223372036854775808, one above INT64_MAX; a required member that is null,
  // missing or of the wrong type; unknown or wrongly cased kind and state names; a known member
  // given twice, even with the same value; anything but one object; bytes that are not UTF-8; and
  // a trailing comma.
  const char* fails[] = {
      R"({"$type":"output.delta","runId":"r","text":"t","budgetBytes":1.5})",
      R"({"$type":"output.delta","runId":"r","text":"t","budgetBytes":1.0})",
      R"({"$type":"output.delta","runId":"r","text":"t","budgetBytes":1e3})",
      R"({"$type":"output.delta","runId":"r","text":"t","budgetBytes":9223372036854775808})",
      R"({"$type":"output.delta","runId":"r","text":"t","budgetBytes":"12"})",
      R"({"$type":"output.delta","runId":"r","text":null})",
      R"({"$type":"output.delta","runId":"r"})",
      R"({"$type":"output.delta","runId":"r","text":5})",
      R"({"$type":"output.delta","runId":"r","text":{}})",
      R"({"$type":"Diagnostic","message":"m"})",
      R"({"$type":"run.started","message":"m"})",
      R"({"message":"m"})",
      R"({"$type":5,"message":"m"})",
      R"({"$type":"diagnostic","message":"m","$type":"diagnostic"})",
      R"({"$type":"diagnostic","message":"m","message":"n"})",
      R"({"$type":"diagnostic","message":"m","level":"info","level":null})",
      R"({"$type":"task.updated","taskId":"t","state":"Archived"})",
      R"({"$type":"run.state_changed","runId":"r","state":"queued","exitKind":"crashed"})",
      R"({"$type":"diagnostic","message":"m"} x)",
      R"({"$type":"diagnostic","message":"m"}{})",
      R"([{"$type":"diagnostic","message":"m"}])",
      R"("diagnostic")",
      "null",
      "{}",
      "",
      "{\"$type\":\"diagnostic\",\"message\":\"\xff\"}",
      R"({"$type":"diagnostic","message":"m",})",
  };
  for (const char* t : fails) {
    auto p = parse_event_payload(t);
    EXPECT_FALSE(p.has_value()) << t;
    // The error may be read only when there is one, so a text wrongly accepted is reported above
    // and the loop goes on to the next.
    if (!p) {
      EXPECT_FALSE(p.error().empty());
    }
  }
}

// Unlike a payload, a causality that cannot be read is no error: the parser gives nullopt for
// empty text, a non-object, a wrong type, a number out of range or a repeated member. One bad
// member drops the whole value, while a valid empty object gives a Causality with nothing set.
TEST(EventReading, CausalityRules) {
  EXPECT_EQ(parse_causality(""), std::nullopt);
  EXPECT_EQ(parse_causality("null"), std::nullopt);
  EXPECT_EQ(parse_causality("[1]"), std::nullopt);
  EXPECT_EQ(parse_causality(R"({"runId":5})"), std::nullopt);
  EXPECT_EQ(parse_causality(R"({"attempt":9223372036854775808})"), std::nullopt);
  EXPECT_EQ(parse_causality(R"({"attempt":1.5})"), std::nullopt);
  EXPECT_EQ(parse_causality(R"({"runId":"a","runId":"b"})"), std::nullopt);
  EXPECT_EQ(parse_causality("{}"), Causality{});
  EXPECT_EQ(parse_causality(R"({"commandId":null,"other":[1],"attempt":-1})"),
            (Causality{std::nullopt, std::nullopt, -1}));
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(parse_causality(R"( {"attempt":3,"runId":"r","commandId":"c"} )"), (Causality{"c", "r", 3}));
}

// The rows go in through plain SQL, past the checks of append_event, so the reader meets spacing,
// escapes and faults that the library's own writer does not produce.
TEST_F(EventForms, RowsWrittenByAnotherClientReadBack) {
  // Row 1 has a free layout and an extra member, rows 2 and 3 an empty and a "null" causality, row
  // 4 a kind name in the wrong case, and row 5 another schema version with a causality of the
  // wrong type. The doubled backslashes leave JSON escapes in the stored text, which the reader
  // must decode.
  cli(db_path(),
      "INSERT INTO events VALUES ('run:x', 1, 1, 'output.delta',"
      " '{ \"text\" : \"h\\u00e9llo\\n\", \"runId\":\"x\", \"extra\": [1, {\"y\": null}], \"$type\":\"output.delta\" "
      "}',"
      " '{\"commandId\":\"c\",\"attempt\":2}', '2025-02-01T10:00:00.000Z');"
      "INSERT INTO events VALUES ('run:x', 2, 1, 'diagnostic', '{\"$type\":\"diagnostic\",\"message\":\"é\"}',"
      " '', '2025-02-01T10:00:00.001Z');"
      "INSERT INTO events VALUES ('run:x', 3, 1, 'diagnostic', '{\"$type\":\"diagnostic\",\"message\":\"m\"}',"
      " 'null', '2025-02-01T10:00:00.002Z');"
      "INSERT INTO events VALUES ('run:x', 4, 1, 'diagnostic', '{\"$type\":\"Diagnostic\",\"message\":\"m\"}',"
      " NULL, '2025-02-01T10:00:00.003Z');"
      "INSERT INTO events VALUES ('run:x', 5, 2, 'lease.changed', '{\"$type\":\"lease.changed\",\"leaseId\":\"l\","
      "\"state\":\"active\"}', '{\"runId\":7}', '2025-02-01T10:00:00.004Z');");

  // The limit of 3 ends the read just before the bad row 4.
  auto head = read_events(store(), "run:x", 0, 3);
  ASSERT_TRUE(head) << head.error().display();
  ASSERT_EQ(head->size(), 3u);
  EXPECT_EQ((*head)[0].payload, EventPayload(OutputDelta{"x", {}, "héllo\n", {}}));
  EXPECT_EQ((*head)[0].causality, (Causality{"c", std::nullopt, 2}));
  EXPECT_EQ((*head)[0].timestamp, "2025-02-01T10:00:00.000Z");
  EXPECT_EQ(event_to_json((*head)[0])["payload"].dump(), R"({"$type":"output.delta","runId":"x","text":"héllo\n"})");
  EXPECT_EQ((*head)[1].causality, std::nullopt);
  EXPECT_EQ((*head)[2].causality, std::nullopt);

  // A read that reaches the bad row fails whole; one that starts after it does not.
  auto all = read_events(store(), "run:x", 0, 100);
  ASSERT_FALSE(all.has_value());
  ASSERT_TRUE(all.error().is<store_error::Sqlite>());
  // The message must lead to the payload, which has index 4 in the inserted rows when columns are
  // counted from zero.
  EXPECT_NE(all.error().display().find("column 4"), std::string::npos) << all.error().display();
  auto tail = read_events(store(), "run:x", 4, 100);
  ASSERT_TRUE(tail) << tail.error().display();
  ASSERT_EQ(tail->size(), 1u);
  // A schema version other than 1 does not stop the read; the number is handed on as stored.
  EXPECT_EQ((*tail)[0].schema_version, 2);
  EXPECT_EQ((*tail)[0].causality, std::nullopt);  // runId of the wrong type
}

// Checks both places where a caller's text enters the row, the payload and the causality. In the
// first, 0xC3 opens a two-byte character but 0x28 cannot continue it; in the second, 0xFF never
// occurs in UTF-8.
TEST_F(EventForms, TextThatIsNotUtf8IsRefusedAndNothingWritten) {
  auto env = new_event_envelope("s", 1, std::nullopt, Diagnostic{"bad \xc3\x28", {}}, "2025-01-01T00:00:00.000Z");
  auto r = append_event(store(), env);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<store_error::Json>());
  env = new_event_envelope("s", 1, Causality{"\xff", {}, {}}, Diagnostic{"ok", {}}, "2025-01-01T00:00:00.000Z");
  r = append_event(store(), env);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<store_error::Json>());
  // Still 0, so neither refused append used up sequence number 1.
  EXPECT_EQ(latest_seq(store(), "s").value(), 0);
}
