/*
 * Tests Filter::parse and its two queries. enabled(level, target) is checked against directive
 * lists that hold a default level plus target=level pairs, and matches_message is checked against
 * the text after a slash. Parts that fail to parse go to an optional warnings vector, and the
 * parts that do parse still take effect.
 */
#include <gtest/gtest.h>

#include "core/log_filter.hpp"

namespace orvu::log {
namespace {

TEST(LogFilter, Table) {
  // Each row gives a filter string and one log event (level and target), with the expected pass or
  // block decision.
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"info", Level::Info, "orvu_desktop_lib", true},
      {"info", Level::Debug, "orvu_desktop_lib", false},
      {"warn", Level::Info, "orvu_desktop_lib::db", false},
      {"warn", Level::Error, "orvu_desktop_lib::db", true},
      {"info,orvu_desktop_lib::db=debug", Level::Debug, "orvu_desktop_lib::db", true},
      {"info,orvu_desktop_lib::db=debug", Level::Debug, "orvu_desktop_lib::seed", false},
      // The most specific prefix wins, whatever the order of the directives.
      {"orvu_desktop_lib::db=off,orvu_desktop_lib=trace", Level::Error, "orvu_desktop_lib::db",
       false},
      {"orvu_desktop_lib=trace", Level::Trace, "orvu_desktop_lib::commands::db", true},
      {"orvu_desktop_lib=trace", Level::Error, "other_crate", false},
      {"orvu_desktop_lib", Level::Trace, "orvu_desktop_lib", true},
      {"off", Level::Error, "orvu_desktop_lib", false},
      {"DEBUG", Level::Debug, "x", true},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.filter, nullptr);
    // The streamed text names the failing row, because the loop gives no index of its own.
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled)
        << c.filter << " / " << c.target << " / " << static_cast<int>(c.level);
  }
}

TEST(LogFilter, BadPartsWarnAndTheRestApplies) {
  std::vector<std::string> warnings;
  // Both parts after info are refused, which makes two warnings. orvu_desktop_lib::db then has no
  // directive of its own and follows the info default, so Info passes and Debug does not.
  auto filter = Filter::parse("info,orvu_desktop_lib::db=loud,a=b=c", &warnings);
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(filter.enabled(Level::Info, "orvu_desktop_lib::db"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "orvu_desktop_lib::db"));
}

TEST(LogFilter, MessagePattern) {
  // The text after the slash is a pattern applied to message text, apart from the level and target
  // checks.
  auto filter = Filter::parse("info/seed", nullptr);
  EXPECT_TRUE(filter.matches_message("Seed data loaded; seed ok"));
  EXPECT_FALSE(filter.matches_message("Orvu initialized"));
}

}  // namespace
}  // namespace orvu::log
