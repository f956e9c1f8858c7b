// The deep-link decision on launch arguments, and the current link it keeps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/plugins/deep_link.hpp"

namespace orvu::shell::plugins {
namespace {

// Only this one scheme is accepted by the tests below.
const std::vector<std::string> SCHEMES = {"orvu"};

TEST(DeepLink, WhichArgumentListsCarryALink) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {{"/usr/bin/orvu", "orvu://open/case/42"}, "orvu://open/case/42"},
      {{"/usr/bin/orvu", "orvu:settings"}, "orvu:settings"},
      {{"/usr/bin/orvu", "ORVU://Open"}, "orvu://Open"},  // schemes are case-insensitive
      {{"/usr/bin/orvu"}, std::nullopt},
      {{"/usr/bin/orvu", "orvu://a", "orvu://b"}, std::nullopt},  // exactly one argument
      {{"/usr/bin/orvu", "--flag", "orvu://a"}, std::nullopt},
      {{"/usr/bin/orvu", "https://orvu.app/x"}, std::nullopt},  // another scheme
      {{"/usr/bin/orvu", "orvux://a"}, std::nullopt},
      {{"/usr/bin/orvu", "orvu"}, std::nullopt},  // not a URL
      {{"/usr/bin/orvu", "/home/me/orvu://x"}, std::nullopt},
      {{"/usr/bin/orvu", "orvu://a b"}, std::nullopt},
      {{"/usr/bin/orvu", "1orvu://a"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = deep_link_from_args(c.args, SCHEMES);
    // The message shows the first argument, or a placeholder when there is none.
    EXPECT_EQ(got, c.link) << (c.args.size() > 1 ? c.args[1] : "<no argument>");
  }
}

TEST(DeepLink, StartAndSecondLaunchesSetTheCurrentLink) {
  DeepLinkState state(SCHEMES);
  // Before start sees a link, get_current is JSON null; afterwards it is an array holding the
  // link.
  EXPECT_EQ(state.get_current(), nullptr);
  state.start({"/usr/bin/orvu", "orvu://first"});
  EXPECT_EQ(state.get_current(), nlohmann::json({"orvu://first"}));

  // Arguments without a link leave the current link alone and send nothing.
  EXPECT_FALSE(state.on_second_launch({"/usr/bin/orvu"}));
  EXPECT_FALSE(state.on_second_launch({"/usr/bin/orvu", "orvu://x", "orvu://y"}));
  EXPECT_EQ(state.current(), "orvu://first");

  // A single link argument is returned from on_second_launch and becomes the current link.
  EXPECT_EQ(state.on_second_launch({"/usr/bin/orvu", "orvu://second"}), "orvu://second");
  EXPECT_EQ(state.current(), "orvu://second");
}

TEST(DeepLink, SecondInstanceLogLine) {
  // The count is written as given, with "(s)" regardless of number.
  EXPECT_EQ(second_instance_log_text(1), "second instance: 1 argument(s)");
  EXPECT_EQ(second_instance_log_text(2), "second instance: 2 argument(s)");
}

}  // namespace
}  // namespace orvu::shell::plugins
