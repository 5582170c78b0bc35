#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_parse.h"
#include "testing/json_same.h"

namespace kl {
namespace {

using nlohmann::json;

// nlohmann's own verdict on a text: the tree, or the complaint without its "[json.exception...] ".
struct Verdict {
  bool ok = false;
  json tree;
  std::string error;
};

Verdict Nlohmann(const std::string& text) {
  Verdict v;
  try {
    v.tree = json::parse(text);
    v.ok = true;
  } catch (const json::exception& e) {
    v.error = e.what();
    v.error.erase(0, v.error.find("] ") + 2);
  }
  return v;
}

std::string Show(const std::string& text) { return ::testing::PrintToString(text); }

TEST(ReadJsonTest, BuildsTheTreeNlohmannBuilds) {
  const std::string cases[] = {
      R"({"a":1,"b":-1,"c":0,"d":-0,"e":1.5,"f":1e3,"g":-2.5E-3,"h":0.1e+2})",
      // The edges of the integer kinds: past them nlohmann reads a double.
      R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,9223372036854775808])",
      R"([1e-400,123456789012345678901234567890,-0.0,5e-324])",
      R"(["plain","\" \\ \/ \b \f \n \r \t","\u0041\u00e9\u20ac\ud83d\ude00","\u0000x","a\u0022b"])",
      "[\"caf\xc3\xa9\",\"\xe2\x82\xac\",\"\xf0\x9f\x98\x80\",\"\xef\xbf\xbf\",\"\xf4\x8f\xbf\xbf\","
      "\"mixed \xc3\xa9\\n\"]",
      R"({"b":1,"a":2,"b":3,"c":{"z":[],"y":{},"x":[{},[[]]]}})",
      " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } } \n",
      "true",
      " null ",
      R"("just a string")",
      "42",
      "-7",
      "[true,false,null]",
  };
  for (const auto& text : cases) {
    json fast;
    ASSERT_EQ(ReadJson(text, 1000, fast), JsonRead::kParsed) << Show(text);
    auto want = Nlohmann(text);
    ASSERT_TRUE(want.ok) << Show(text) << ": " << want.error;
    EXPECT_TRUE(testing::SameJson(fast, want.tree)) << Show(text) << "\n" << fast.dump() << "\n" << want.tree.dump();
  }
}

TEST(ReadJsonTest, LeavesWhatItIsNotSureOfAndParseJsonStillAnswersAsNlohmann) {
  const std::string cases[] = {
      "", " ", "{", "[", R"({"a"})", "[1,]", R"({"a":1,})", "{,}", "[,1]", "01", "1.", ".5", "-", "1e", "1e+",
      "+1", "tru", "truex", "nul", "[1 2]", R"({"a" 1})", R"({1:2})", "{\"a\":1} x", "\"abc", "'a'", "NaN",
      "\"\x01\"", "\"tab\there\"", R"("\x")", R"("\u12G4")", R"("\u123")", R"("\ud800")", R"("\udc00")",
      R"("\ud800\u0041")", R"("\ud800x")",
      // Not UTF-8: overlong forms, encoded surrogates, past U+10FFFF, cut short, a lone continuation.
      "\"\xc0\x80\"", "\"\xc1\xbf\"", "\"\xe0\x80\x80\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"", "\"\xe2\x82\"", "\"\x80\"", "\"\xff\"",
      "1e400", "[-1e400]",
      // nlohmann takes a byte-order mark; the reader leaves it to nlohmann.
      "\xef\xbb\xbf{\"a\":1}",
  };
  for (const auto& text : cases) {
    json fast;
    EXPECT_EQ(ReadJson(text, 1000, fast), JsonRead::kUnsure) << Show(text);
    auto want = Nlohmann(text);
    auto got = ParseJson(text);
    ASSERT_EQ(got.has_value(), want.ok) << Show(text);
    if (want.ok) {
      EXPECT_TRUE(testing::SameJson(*got, want.tree)) << Show(text);
    } else {
      EXPECT_EQ(got.error().Message(), want.error) << Show(text);
    }
  }
}

TEST(ReadJsonTest, RefusesToOpenAContainerPastTheBound) {
  struct Case {
    std::string text;
    int max_depth;
    JsonRead want;
  };
  const Case cases[] = {
      {std::string(3, '[') + std::string(3, ']'), 3, JsonRead::kParsed},
      {std::string(4, '[') + std::string(4, ']'), 3, JsonRead::kTooDeep},
      {R"({"a":{"b":{"c":{}}}})", 3, JsonRead::kTooDeep},
      {R"({"a":{"b":{"c":1}}})", 3, JsonRead::kParsed},
      {"[[[1,[]]]]", 3, JsonRead::kTooDeep},
      {"[]", 0, JsonRead::kTooDeep},
      {"1", 0, JsonRead::kParsed},
      // A fault before the deep container is nlohmann's to word, as it meets it first.
      {"[x" + std::string(10, '['), 3, JsonRead::kUnsure},
      // Past the bound, the rest of the text is never looked at.
      {std::string(5, '[') + "x", 3, JsonRead::kTooDeep},
  };
  for (const auto& c : cases) {
    json out;
    EXPECT_EQ(ReadJson(c.text, c.max_depth, out), c.want) << Show(c.text);
    EXPECT_EQ(ParseJson(c.text, c.max_depth).has_value(), c.want == JsonRead::kParsed) << Show(c.text);
  }
}

}  // namespace
}  // namespace kl
