// Outside JSON is refused past a fixed nesting depth before anything walks it.
#include <gtest/gtest.h>

#include <string>

#include "common/json_limits.hpp"

namespace dravik::rt {
namespace {

std::string nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(AdaptersJsonLimits, DepthIsCheckedBeforeParsing) {
  EXPECT_TRUE(parse_json_bounded(nested(kJsonMaxDepth)).has_value());
  auto deep = parse_json_bounded(nested(kJsonMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().too_deep());
  EXPECT_EQ(deep.error().display(), "JSON 嵌套超过 256 层");

  // 100,000 levels: a clear error, no stack overflow (also when unbalanced or mixed).
  for (const std::string& text : {nested(100000), std::string(100000, '['), "{\"a\":" + std::string(100000, '{'),
                                  R"({"type":"result","x":)" + nested(100000) + "}"}) {
    auto r = parse_json_bounded(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().too_deep());
  }
}

TEST(AdaptersJsonLimits, BracketsInsideStringsDoNotCount) {
  const std::string s = R"({"text":")" + std::string(1000, '[') + R"(\"]{"})";
  auto r = parse_json_bounded(s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["text"].get<std::string>().size(), 1003u);
  EXPECT_EQ(parse_json_bounded(nested(3, '{', '}'), 2).error().display(), "JSON 嵌套超过 2 层");
}

TEST(AdaptersJsonLimits, SyntaxErrorsAreReported) {
  for (const char* text : {"", "{", "nope", "[1,]", "{\"a\":1} x"}) {
    auto r = parse_json_bounded(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_FALSE(r.error().too_deep());
    EXPECT_TRUE(r.error().display().starts_with("JSON 解析失败: ")) << r.error().display();
  }
  EXPECT_EQ(parse_json_bounded(" {\"a\":[1,2]} \n").value()["a"][1], 2);
}

}  // namespace
}  // namespace dravik::rt
