/*
 * Checks how version texts are ordered and how one is split into numbers and a tag. Each table row
 * is compared in both directions, so the order must also be antisymmetric.
 */
#include <gtest/gtest.h>

#include "packs/runtime_version.hpp"

using dravik::packs::compare_versions;

TEST(RuntimeVersion, OrderTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // sign of a <=> b
  };
  // A part that does not parse counts as 0, so "54+build" ties with the 0 of "2.0.0"; a leading
  // plus does parse, so "+2" equals 2.
  const Case cases[] = {
      {"v2.0.54", "2.0.54", 0},
      {"2.0.54", "2.0.54.0", 0},
      {"V2.0.54", "1.0", -1},  // "V2" is no number
      {"2.0.54-beta", "2.0.54", -1},
      {"2.0.54-beta.2", "2.0.54-beta.11", -1},
      {"2.0.54-1", "2.0.54-alpha", -1},
      {"2.0.54-rc", "2.0.54-rc.1", -1},
      {"2.0.54+build", "2.0.0", 0},
      {"2.0.53", "2.0.54", -1},
      {"2.1", "2.0.99", 1},
      {"1.+2", "1.2", 0},
      {"18446744073709551616.1", "0.1", 0},  // overflow counts as 0
      {"18446744073709551615", "18446744073709551614", 1},
      {"2.0.54-", "2.0.54", -1},
      {"2.0.54-", "2.0.54-a", -1},
      {"2.0.54-a.b", "2.0.54-a", 1},
      {"2.0.54-B", "2.0.54-a", -1},  // bytes
      {"", "0", 0},
      {"2.0.54-x.-1", "2.0.54-x.1", 1},  // "-1" is not numeric
      {"2.0.54-x-y", "2.0.54-x-y", 0},
  };
  for (const auto& c : cases) {
    auto r = compare_versions(c.a, c.b);
    int got = r < 0 ? -1 : r > 0 ? 1 : 0;
    EXPECT_EQ(got, c.want) << c.a << " vs " << c.b;
    auto back = compare_versions(c.b, c.a);
    EXPECT_EQ(back < 0 ? -1 : back > 0 ? 1 : 0, -c.want) << c.b << " vs " << c.a;
  }
  // The lower-case v is dropped, the numbers end at the first '-', and the tag keeps its dots.
  auto p = dravik::packs::parse_version("v1.2-rc.1");
  EXPECT_EQ(p.parts, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(p.tag, "rc.1");
  EXPECT_FALSE(dravik::packs::parse_version("1.2").tag.has_value());
}
