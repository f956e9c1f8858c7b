#include "core/time_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvu::core {
namespace {

constexpr std::int64_t MS_2026 = 1767225600000;  // 2026-01-01T00:00:00Z
constexpr std::int64_t MS_2027 = 1798761600000;  // 2027-01-01T00:00:00Z
constexpr std::int64_t HOUR = 3600000;

// Restores the system clock however a test ends.
class ClockGuard {
 public:
  explicit ClockGuard(std::int64_t fixed_ms) {
    set_clock_for_testing([fixed_ms] { return fixed_ms; });
  }
  ~ClockGuard() { set_clock_for_testing(nullptr); }
};

struct WriteCase {
  std::int64_t ms;
  const char* text;
};

TEST(TimeText, WritesFixedWidthUtcWithMilliseconds) {
  const WriteCase cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {1500, "1970-01-01T00:00:01.500Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-86400000, "1969-12-31T00:00:00.000Z"},
      {MS_2027, "2027-01-01T00:00:00.000Z"},
      {1709251199999, "2024-02-29T23:59:59.999Z"},
      {951868800000, "2000-03-01T00:00:00.000Z"},
      {-2203891200000, "1900-03-01T00:00:00.000Z"},
      {-62135596800000, "0001-01-01T00:00:00.000Z"},
      {MIN_TIME_MS, "0000-01-01T00:00:00.000Z"},
      {MAX_TIME_MS, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_time_ms(c.ms), std::optional<std::string>(c.text)) << c.ms;
  }
}

TEST(TimeText, RefusesToWriteYearsOutsideFourDigits) {
  EXPECT_EQ(format_time_ms(MIN_TIME_MS - 1), std::nullopt);
  EXPECT_EQ(format_time_ms(MAX_TIME_MS + 1), std::nullopt);
  EXPECT_EQ(format_time_ms(INT64_MIN), std::nullopt);
  EXPECT_EQ(format_time_ms(INT64_MAX), std::nullopt);
}

// Fixed width is what lets stored texts sort as strings; a round trip over the whole range
// (including odd steps that land on every field) checks reader and writer agree.
TEST(TimeText, WrittenTextsRoundTripAndSortAsStrings) {
  const std::int64_t step = 7919LL * 86400000 + 3723457;  // a prime number of days plus h:m:s.ms
  std::optional<std::string> previous;
  for (std::int64_t ms = MIN_TIME_MS; ms <= MAX_TIME_MS; ms += step) {
    const auto text = format_time_ms(ms);
    ASSERT_TRUE(text) << ms;
    ASSERT_EQ(text->size(), 24u) << *text;
    ASSERT_EQ(parse_time_ms(*text), ms) << *text;
    if (previous) {
      ASSERT_LT(*previous, *text);
    }
    previous = text;
  }
}

struct ReadCase {
  const char* text;
  std::optional<std::int64_t> ms;
};

TEST(TimeText, ReadsEveryAcceptedForm) {
  const ReadCase cases[] = {
      // Our own form and RFC 3339 with its variants.
      {"2027-01-01T00:00:00.000Z", MS_2027},
      {"2027-01-01T00:00:00Z", MS_2027},
      {"2027-01-01t00:00:00z", MS_2027},
      {"2027-01-01 00:00:00Z", MS_2027},
      {"1970-01-01T00:00:01.5Z", 1500},
      {"1970-01-01T00:00:00.0009Z", 0},
      {"1970-01-01T00:00:00.123456789123Z", 123},
      {"1969-12-31T23:59:59.9999Z", -1},
      {"2026-01-01T10:00:00+02:00", MS_2026 + 8 * HOUR},
      {"2026-01-01T10:00:00-05:00", MS_2026 + 15 * HOUR},
      {"2026-01-01T10:00:00+00:00", MS_2026 + 10 * HOUR},
      {"2026-01-01T10:00:00-00:00", MS_2026 + 10 * HOUR},
      {"2026-06-30T23:59:59+05:30", 1782844199000},
      {"2026-01-01T00:30:00.250+01:00", MS_2026 - HOUR / 2 + 250},
      {"2016-12-31T23:59:60Z", 1483228800000},  // leap second: the next minute's first second
      // Zone-less forms, taken as UTC; the blank one is SQLite's datetime('now').
      {"2026-01-01T12:00:00.5", MS_2026 + 12 * HOUR + 500},
      {"2026-01-01 12:00:00.5", MS_2026 + 12 * HOUR + 500},
      {"2026-01-01T12:00:00", MS_2026 + 12 * HOUR},
      {"2026-01-01 12:00:00", MS_2026 + 12 * HOUR},
      // A date alone is midnight UTC.
      {"2026-01-01", MS_2026},
      {"2024-02-29", 1709164800000},
      {"0000-01-01", MIN_TIME_MS},
      // Unicode white space around the text is ignored.
      {"  2026-01-01\t\n", MS_2026},
      {"\u00a0\u3000 2026-01-01 12:00:00\u2028\u200a", MS_2026 + 12 * HOUR},
      {"\u0085\u16802026-01-01\u202f\u205f", MS_2026},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_time_ms(c.text), c.ms) << c.text;
  }
}

TEST(TimeText, RefusesTextsOfNoAcceptedForm) {
  const char* const cases[] = {
      "",
      " \t\u3000 ",
      "2026-01-01 today",  // trailing text after a valid date
      "2026-01-01T12:00:00Z later",
      "2026-01-01T12:00:00.Z",  // a full stop needs digits
      "2026-01-01T12:00Z",      // seconds are required
      "2026-01-01T12:00:00+0200",
      "2026-01-01T12:00:00+02",
      "2026-01-01T12:00:00+24:00",
      "2026-01-01T",
      "2026-01-01X12:00:00",
      "2026-1-1",
      "26-01-01",
      "+2026-01-01",
      "2026-13-01",
      "2026-00-10",
      "2026-01-32",
      "2026-02-29",  // not a leap year
      "1900-02-29",  // neither is a century not divisible by 400
      "2026-04-31",
      "2026-01-01T24:00:00Z",
      "2026-01-01T12:60:00Z",
      "2026-01-01T12:00:61Z",
      "\ufeff2026-01-01",  // a byte-order mark is not white space
      "2026-01-01\xff",
      "now",
  };
  for (const char* text : cases) {
    EXPECT_EQ(parse_time_ms(text), std::nullopt) << text;
  }
}

TEST(TimeText, NowIsoWritesTheClock) {
  {
    const ClockGuard clock(MS_2027);
    EXPECT_EQ(now_ms(), MS_2027);
    EXPECT_EQ(now_iso(), "2027-01-01T00:00:00.000Z");
  }
  {
    const ClockGuard clock(MS_2027 + 61007);
    EXPECT_EQ(now_iso(), "2027-01-01T00:01:01.007Z");
  }
  {
    const ClockGuard clock(MAX_TIME_MS + 5);  // clamped, never a wider text
    EXPECT_EQ(now_iso(), "9999-12-31T23:59:59.999Z");
  }
}

TEST(TimeText, NullClockRestoresTheSystemClock) {
  set_clock_for_testing([] { return std::int64_t{0}; });
  set_clock_for_testing(nullptr);
  const auto now = parse_time_ms(now_iso());
  ASSERT_TRUE(now);
  EXPECT_GT(*now, MS_2026 - 365 * 24 * HOUR);  // the machine's clock, not the fake epoch
}

TEST(TimeText, ClockCanBeReplacedWhileOtherThreadsRead) {
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([] {
      for (int k = 0; k < 2000; ++k) ASSERT_EQ(now_iso().size(), 24u);
    });
  }
  for (int k = 0; k < 2000; ++k) {
    set_clock_for_testing([k] { return MS_2027 + k; });
  }
  for (auto& t : readers) t.join();
  set_clock_for_testing(nullptr);
}

struct AfterAllCase {
  const char* name;
  std::string base;
  std::vector<std::string> others;
  std::string expected;
};

TEST(TimeText, TimeAfterAll) {
  const AfterAllCase cases[] = {
      {"other later than base",
       "2027-01-01T00:00:00.000Z",
       {"2027-01-01T00:00:05.000Z"},
       "2027-01-01T00:00:05.001Z"},
      {"other earlier than base",
       "2027-01-01T00:00:00.000Z",
       {"2026-12-31T23:00:00.000Z"},
       "2027-01-01T00:00:00.000Z"},
      {"other equal to base",
       "2027-01-01T00:00:00.000Z",
       {"2027-01-01T00:00:00.000Z"},
       "2027-01-01T00:00:00.001Z"},
      {"latest of several others wins",
       "2027-01-01T00:00:00.000Z",
       {"2027-01-01T00:00:01Z", "2027-01-01 00:00:09", "garbage", "2027-01-01T00:00:03Z"},
       "2027-01-01T00:00:09.001Z"},
      {"others in other forms and zones",
       "2027-01-01T00:00:00.000Z",
       {"2027-01-01T01:00:00.5+01:00"},
       "2027-01-01T00:00:00.501Z"},
      {"unreadable base, no others", "garbage", {}, "1970-01-01T00:00:00.000Z"},
      {"unreadable base, one unreadable other", "garbage", {"junk"}, "1970-01-01T00:00:00.001Z"},
      {"base with an offset is rewritten in UTC",
       "2027-01-01T02:30:00.250+02:00",
       {},
       "2027-01-01T00:30:00.250Z"},
      {"base in SQLite's form", "2026-01-01 12:00:00", {}, "2026-01-01T12:00:00.000Z"},
      // The floor starts at the epoch.
      {"base before the epoch", "1969-07-20T20:17:40Z", {}, "1970-01-01T00:00:00.000Z"},
      // The result cannot be written as a four-digit year: the base comes back as given.
      {"result past year 9999", "9999-12-31T23:59:59-01:00", {}, "9999-12-31T23:59:59-01:00"},
      {"other pushes past year 9999",
       "2027-01-01T00:00:00Z",
       {"9999-12-31T23:59:59.999Z"},
       "2027-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_after_all(c.base, c.others), c.expected) << c.name;
  }
}

TEST(TimeText, TimeAfterAllFollowsTheClockWhenItIsAhead) {
  const ClockGuard clock(MS_2027 + 42);
  EXPECT_EQ(time_after_all(now_iso(), {"2026-06-01T00:00:00.000Z"}), "2027-01-01T00:00:00.042Z");
  EXPECT_EQ(time_after_all(now_iso(), {"2027-01-01T00:00:00.042Z"}), "2027-01-01T00:00:00.043Z");
}

}  // namespace
}  // namespace orvu::core
