/*
 * Converts between millisecond instants and time texts with pure calendar arithmetic, so no time
 * zone or C library date function takes part. Parsing moves one Reader cursor through read_date,
 * read_time_of_day and read_zone. Each returns none at the first field out of range, and
 * parse_time_ms adds their results. Formatting splits an instant into whole days and milliseconds
 * into the day, then turns the days back into a date. now_ms reads a replaceable clock shared
 * through clock_mutex.
 */
#include "core/time_text.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace orvu::core {

namespace {

constexpr std::int64_t MS_PER_SECOND = 1000;
constexpr std::int64_t MS_PER_MINUTE = 60 * MS_PER_SECOND;
constexpr std::int64_t MS_PER_HOUR = 60 * MS_PER_MINUTE;
constexpr std::int64_t MS_PER_DAY = 24 * MS_PER_HOUR;

// Howard Hinnant's days_from_civil: days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Moving January and February to the end of the previous year puts the leap day last, so the day
  // of the year needs no leap test. Eras of 400 years keep the division right for negative years.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);                 // [0, 399]
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Howard Hinnant's civil_from_days, the inverse of days_from_civil.
constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

// These checks tie the range constants to the calendar code at compile time: a wrong bound stops
// the build.
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(0, 1, 1) * MS_PER_DAY == MIN_TIME_MS);
static_assert(days_from_civil(10000, 1, 1) * MS_PER_DAY - 1 == MAX_TIME_MS);

constexpr bool is_leap_year(std::int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : days[m - 1];
}

// Rounds toward negative infinity, unlike '/'. floor_div(-1, MS_PER_DAY) is -1, so the instant -1
// ms falls on 1969-12-31 at 23:59:59.999.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// --- Clock -------------------------------------------------------------------------------------

using Clock = std::function<std::int64_t()>;

std::mutex clock_mutex;
std::shared_ptr<const Clock> testing_clock;  // guarded by clock_mutex; null means the system clock

std::int64_t system_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
}

// --- Reading -----------------------------------------------------------------------------------

// A cursor over the text; each reader consumes on success only where noted.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  bool peek_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool take(char c) {
    if (!peek_is(c)) return false;
    ++pos_;
    return true;
  }

  // Exactly `width` decimal digits.
  std::optional<unsigned> digits(std::size_t width) {
    // pos_ never passes the end, so the subtraction cannot wrap. Nothing is consumed when a digit
    // is missing.
    if (text_.size() - pos_ < width) return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = 0; k < width; ++k) {
      const char c = text_[pos_ + k];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += width;
    return value;
  }

  // One or more digits after the full stop, as whole milliseconds (later digits cut off).
  std::optional<std::int64_t> fraction_ms() {
    std::int64_t ms = 0;
    std::size_t count = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Digits after the third are read and dropped, never rounded: ".1239" is 123 ms. ".5"
      // becomes 500 through the padding loop below.
      if (count < 3) ms = ms * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t k = count; k < 3; ++k) ms *= 10;
    return ms;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// YYYY-MM-DD as days since the epoch.
std::optional<std::int64_t> read_date(Reader& r) {
  const auto y = r.digits(4);
  if (!y || !r.take('-')) return std::nullopt;
  const auto m = r.digits(2);
  if (!m || *m < 1 || *m > 12 || !r.take('-')) return std::nullopt;
  const auto d = r.digits(2);
  // The year has four digits, so it runs 0 to 9999, and February 29 is accepted only in a leap
  // year.
  if (!d || *d < 1 || *d > days_in_month(*y, *m)) return std::nullopt;
  return days_from_civil(*y, *m, *d);
}

// HH:MM:SS[.fraction] as milliseconds into the day.
std::optional<std::int64_t> read_time_of_day(Reader& r) {
  const auto h = r.digits(2);
  if (!h || *h > 23 || !r.take(':')) return std::nullopt;
  const auto m = r.digits(2);
  if (!m || *m > 59 || !r.take(':')) return std::nullopt;
  const auto s = r.digits(2);
  // 60 is let through; adding 60 000 ms carries it into the next minute, and 23:59:60 into the
  // next day.
  if (!s || *s > 60) return std::nullopt;
  std::int64_t ms = *h * MS_PER_HOUR + *m * MS_PER_MINUTE + *s * MS_PER_SECOND;
  if (r.take('.')) {
    const auto frac = r.fraction_ms();
    if (!frac) return std::nullopt;
    ms += *frac;
  }
  return ms;
}

// 'Z' or ±HH:MM as the milliseconds to add to the local time to get UTC; none when absent or bad.
std::optional<std::int64_t> read_zone(Reader& r) {
  if (r.take('Z') || r.take('z')) return 0;
  int sign = 0;
  if (r.take('+')) {
    // The offset is subtracted to reach UTC: "10:00+02:00" gives -2 h and so 08:00Z.
    sign = -1;
  } else if (r.take('-')) {
    sign = 1;
  } else {
    return std::nullopt;
  }
  const auto h = r.digits(2);
  if (!h || *h > 23 || !r.take(':')) return std::nullopt;
  const auto m = r.digits(2);
  if (!m || *m > 59) return std::nullopt;
  return sign * (*h * MS_PER_HOUR + *m * MS_PER_MINUTE);
}

}  // namespace

std::int64_t now_ms() {
  std::shared_ptr<const Clock> clock;
  {
    // Only the pointer copy is under the lock and the clock is called outside it. The shared_ptr
    // keeps the old clock alive if another thread replaces it meanwhile.
    std::lock_guard lock(clock_mutex);
    clock = testing_clock;
  }
  return clock ? (*clock)() : system_now_ms();
}

void set_clock_for_testing(std::function<std::int64_t()> now_ms) {
  auto clock = now_ms ? std::make_shared<const Clock>(std::move(now_ms)) : nullptr;
  std::lock_guard lock(clock_mutex);
  testing_clock = std::move(clock);
}

std::string now_iso() {
  // The clamp keeps the instant inside the formatting range, so the optional is never empty here.
  return *format_time_ms(std::clamp(now_ms(), MIN_TIME_MS, MAX_TIME_MS));
}

std::optional<std::string> format_time_ms(std::int64_t ms) {
  if (ms < MIN_TIME_MS || ms > MAX_TIME_MS) return std::nullopt;
  const std::int64_t days = floor_div(ms, MS_PER_DAY);
  const std::int64_t in_day = ms - days * MS_PER_DAY;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day,
                     in_day / MS_PER_HOUR, in_day / MS_PER_MINUTE % 60, in_day / MS_PER_SECOND % 60,
                     in_day % MS_PER_SECOND);
}

std::optional<std::int64_t> parse_time_ms(std::string_view text) {
  text = core::trim_unicode_space(text);
  if (text.empty()) return std::nullopt;

  Reader r(text);
  const auto days = read_date(r);
  if (!days) return std::nullopt;
  // A date alone ends here as midnight UTC; any further text must begin with a separator.
  if (r.at_end()) return *days * MS_PER_DAY;

  if (!(r.take('T') || r.take('t') || r.take(' '))) return std::nullopt;
  const auto time = read_time_of_day(r);
  if (!time) return std::nullopt;
  std::int64_t to_utc = 0;
  // Without a zone the time is taken as UTC; after a zone nothing more may follow.
  if (!r.at_end()) {
    const auto zone = read_zone(r);
    if (!zone || !r.at_end()) return std::nullopt;
    to_utc = *zone;
  }
  return *days * MS_PER_DAY + *time + to_utc;
}

std::string time_after_all(std::string_view base, const std::vector<std::string>& others) {
  // The floor starts at the epoch, so the result is never earlier than it. With others at .000 and
  // .005 of one second and base at .003, the floor becomes .006 and wins.
  std::int64_t floor = 0;
  for (const auto& other : others) {
    // A readable text is at most MAX_TIME_MS plus a day of offset: the +1 cannot overflow.
    const std::int64_t candidate = parse_time_ms(other).value_or(0) + 1;
    floor = std::max(floor, candidate);
  }
  const std::int64_t result = std::max(parse_time_ms(base).value_or(0), floor);
  if (auto text = format_time_ms(result)) return *std::move(text);
  // Reached only when the result lies past the last writable instant, as an other like
  // "9999-12-31T23:59:59.999-01:00" produces.
  return std::string(base);
}

}  // namespace orvu::core
