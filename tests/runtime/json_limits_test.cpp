/*
 * Checks that parse_json_bounded accepts 256 levels of nesting, refuses more, ignores brackets
 * inside strings and returns syntax errors as text.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/json_limits.hpp"

using namespace dravik::rt;

TEST(JsonLimits, DeepNestingIsRefusedBeforeAnyValueIsBuilt) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = parse_json_bounded(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "JSON nested deeper than 256 levels");
  std::string objs;
  // Objects count as levels just as arrays do, so 300 of them pass the limit.
  for (int i = 0; i < 300; ++i) objs += "{\"a\":";
  objs += "1" + std::string(300, '}');
  EXPECT_FALSE(parse_json_bounded(objs).has_value());
}

TEST(JsonLimits, BracketsInsideStringsDoNotCount) {
  std::string text = "{\"s\":\"" + std::string(1000, '[') + "\\\"{{{\"}";
  auto r = parse_json_bounded(text);
  ASSERT_TRUE(r.has_value()) << r.error();
  // 1000 brackets, one quote and three braces make 1004. The escaped quote must not end the
  // string, or the braces after it would count as nesting.
  EXPECT_EQ((*r)["s"].get<std::string>().size(), 1004u);
}

TEST(JsonLimits, AtTheLimitParsesAndSyntaxErrorsAreReported) {
  std::string at = std::string(256, '[') + std::string(256, ']');
  EXPECT_TRUE(parse_json_bounded(at).has_value());
  EXPECT_FALSE(parse_json_bounded(std::string(257, '[') + std::string(257, ']')).has_value());
  auto bad = parse_json_bounded("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("parse error"), std::string::npos);
}
