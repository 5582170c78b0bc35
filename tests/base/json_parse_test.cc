/*
 * Checks that ParseJson returns a tree for good text and an error with a telling message for bad
 * text, and that its nesting bound holds for objects and arrays together.
 */
#include "base/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace kl {
namespace {

// The brackets balance, so depth is the only thing that can be refused: depth 2 gives [[]].
std::string Nested(int depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

// {"a":{"a":...{}...}}, left unterminated: the bound must be hit before the end is seen.
std::string DeepObject(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  return s;
}

TEST(ParseJsonTest, ParsesOrdinaryDocuments) {
  auto j = ParseJson(R"({"kind":"Pod","metadata":{"name":"a","labels":{"x":"y"}},"items":[1,2.5,null]})");
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  EXPECT_EQ((*j)["metadata"]["labels"]["x"], "y");
  EXPECT_EQ((*j)["items"][1], 2.5);
}

TEST(ParseJsonTest, RefusesBadInputWithoutThrowing) {
  struct Case {
    std::string text;
    std::string want;  // part of the message
  };
  // The two deep texts are far past the default bound of 1000, so unbounded recursion would risk
  // the stack.
  const Case cases[] = {
      {"", "unexpected end of input"},
      {"{\"a\" 1}", "syntax error"},
      {"[1e99999]", "number overflow"},
      {"{\"a\":1} x", "syntax error"},
      {Nested(100000, '[', ']'), "nested deeper than 1000 levels"},
      {DeepObject(50000), "nested deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    auto j = ParseJson(c.text);
    // Only the first 40 characters are shown, since one case is 200000 long.
    ASSERT_FALSE(j.has_value()) << c.text.substr(0, 40);
    EXPECT_NE(j.error().Message().find(c.want), std::string::npos) << j.error().Message();
  }
}

TEST(ParseJsonTest, DepthBoundIsInclusiveOfTheLimit) {
  EXPECT_TRUE(ParseJson(Nested(5, '[', ']'), 5).has_value());
  EXPECT_FALSE(ParseJson(Nested(6, '[', ']'), 5).has_value());
  // Objects and arrays count alike.
  EXPECT_FALSE(ParseJson(R"({"a":{"b":{"c":[[[]]]}}})", 5).has_value());
  // Three objects and two arrays make exactly 5. The text before it has one more array, which
  // makes 6.
  EXPECT_TRUE(ParseJson(R"({"a":{"b":{"c":[[]]}}})", 5).has_value());
}

}  // namespace
}  // namespace kl
