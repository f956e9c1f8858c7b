// The record decision and row equality as tables of cases.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "syncimport/decision.hpp"
#include "syncimport/internal/json_util.hpp"

namespace orvu::syncimport {
namespace {

using nlohmann::json;
using O = RecordOutcome;
using std::nullopt;

// Each case gives whether the table has a timestamp column, whether a local row exists, and
// whether the rows are equal, then the theirs, yours and seen timestamps. The table shows that the
// two time forms of 10:00 compare as a tie, and that both absent or both unparsable is also a tie.
// With theirs newer, the flag is set when yours differs from seen as text (a missing seen counts
// as differing); with yours newer, it is set when theirs differs from seen. A tie always copies
// with the flag set.
TEST(DecideRecord, TableOfCases) {
  const std::string t10 = "2026-03-01T10:00:00.000Z";
  const std::string t11 = "2026-03-01T11:00:00.000Z";
  const std::string t10_other_form = "2026-03-01 10:00:00";
  struct Case {
    const char* what;
    bool has_ts, local, equal;
    std::optional<std::string> theirs, yours, seen;
    RecordDecision expected;
  };
  const Case cases[] = {
      {"no local row", true, false, false, t10, t11, nullopt, {O::Insert, false}},
      {"equal rows", true, true, true, t11, t10, nullopt, {O::Unchanged, false}},
      {"no timestamp column", false, true, false, t11, t10, nullopt, {O::Unchanged, false}},
      {"theirs newer, local as seen", true, true, false, t11, t10, t10, {O::TakeTheirs, false}},
      {"theirs newer, edited here too", true, true, false, t11, t10, t11, {O::TakeTheirs, true}},
      {"theirs newer, never seen", true, true, false, t11, t10, nullopt, {O::TakeTheirs, true}},
      {"tie always copies", true, true, false, t10, t10, t10, {O::TakeTheirs, true}},
      {"tie across time forms", true, true, false, t10_other_form, t10, t10, {O::TakeTheirs, true}},
      {"both absent is a tie", true, true, false, nullopt, nullopt, nullopt, {O::TakeTheirs, true}},
      {"both unparsable is a tie", true, true, false, "x", "y", "y", {O::TakeTheirs, true}},
      {"yours newer, theirs as seen", true, true, false, t10, t11, t10, {O::KeepYours, false}},
      {"yours newer, theirs changed", true, true, false, t10, t11, t11, {O::KeepYours, true}},
      {"yours newer, theirs absent and none seen",
       true,
       true,
       false,
       nullopt,
       t11,
       nullopt,
       {O::KeepYours, false}},
      {"yours newer, theirs absent, seen present",
       true,
       true,
       false,
       nullopt,
       t11,
       t10,
       {O::KeepYours, true}},
      {"seen compared as text", true, true, false, t11, t10, t10_other_form, {O::TakeTheirs, true}},
  };
  // Streaming c.what names the failing case in the test output.
  for (const Case& c : cases)
    EXPECT_EQ(decide_record(c.has_ts, c.local, c.equal, c.theirs, c.yours, c.seen), c.expected)
        << c.what;
}

// rows_equal compares only the listed columns and skips user columns, so a differing created_by
// still counts as equal. A column absent from both rows ("z") is equal, but absent against null
// differs. 1 and 1.0 differ, and strings compare byte for byte. An empty column list is equal, and
// a null local pointer gives NoLocalRow.
TEST(RowsEqual, KindAwareAndSkipsUserColumns) {
  const std::string_view user[] = {"created_by"};
  const json local = json::parse(R"({"a":1,"b":"x","created_by":"me","n":-2,"f":0.5})");
  struct Case {
    const char* what;
    json incoming;
    std::vector<std::string> columns;
    RowsEqual expected;
  };
  const Case cases[] = {
      {"same values",
       json::parse(R"({"a":1,"b":"x","n":-2,"f":0.5})"),
       {"a", "b", "f", "n"},
       RowsEqual::Equal},
      {"user column differs",
       json::parse(R"({"a":1,"created_by":"you"})"),
       {"a", "created_by"},
       RowsEqual::Equal},
      {"1 against 1.0", json::parse(R"({"a":1.0})"), {"a"}, RowsEqual::Different},
      {"missing on one side", json::parse(R"({"a":1})"), {"a", "z"}, RowsEqual::Equal},
      {"absent against null", json::parse(R"({"q":null})"), {"q"}, RowsEqual::Different},
      {"string byte for byte", json::parse(R"({"b":"X"})"), {"b"}, RowsEqual::Different},
      {"no columns", json::object(), {}, RowsEqual::Equal},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rows_equal(&local, c.incoming, c.columns, user), c.expected) << c.what;
  EXPECT_EQ(rows_equal(nullptr, local, {"a"}, user), RowsEqual::NoLocalRow);
}

// Equality is kind-aware for numbers: an int64 5 equals a parsed 5, but an integer never equals a
// float of the same value. NaN is unequal to itself. Arrays compare in order, and null differs
// from an empty object.
TEST(JsonEqual, NumberKindsAndNaN) {
  // A stored integer (signed) and a parsed one (unsigned) are the same non-negative kind.
  EXPECT_TRUE(json_equal(json(std::int64_t{5}), json::parse("5")));
  EXPECT_FALSE(json_equal(json::parse("1"), json::parse("1.0")));
  EXPECT_FALSE(json_equal(json::parse("-1"), json::parse("-1.0")));
  EXPECT_TRUE(json_equal(json::parse("-1"), json(std::int64_t{-1})));
  const double nan = std::nan("");
  EXPECT_FALSE(json_equal(json(nan), json(nan)));
  EXPECT_TRUE(json_equal(json::parse(R"({"a":[1,{"b":2}]})"), json::parse(R"({"a":[1,{"b":2}]})")));
  EXPECT_FALSE(json_equal(json::parse("[1,2]"), json::parse("[2,1]")));
  EXPECT_FALSE(json_equal(json(nullptr), json::object()));
}

// Nesting 200 levels deep is refused, while brackets inside a string do not count toward depth.
// Trailing text after the value makes the parse fail. compact_text writes no whitespace, orders
// keys by byte, and keeps non-ASCII characters as they are.
TEST(JsonText, DeepNestingIsRefusedAndReposted) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(parse_json_text(deep).has_value());
  EXPECT_TRUE(parse_json_text("[[\"[[[[\"]]").has_value());
  EXPECT_FALSE(parse_json_text("[1] x").has_value());
  EXPECT_EQ(compact_text(json::parse(R"({"b":1,"a":[true,"é"]})")), R"({"a":[true,"é"],"b":1})");
}

}  // namespace
}  // namespace orvu::syncimport
