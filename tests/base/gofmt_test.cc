/*
 * Holds the text helpers to the exact strings Go prints for the same values. Quote and Duration
 * run through tables of input and wanted text, and a mismatch prints the row it belongs to. List
 * and Rfc3339 are checked by direct calls, and AppendRfc3339 by several stamps added to one
 * growing buffer.
 */
#include "base/gofmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kl::gofmt {
namespace {

TEST(QuoteTest, MatchesStrconvQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The literal with \xff is split before "def" because a hex escape swallows every hex digit
  // after it. The NUL row passes a length of 1, as a plain C string would end there.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"\\", R"("\\")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {std::string("abc\xff" "def"), R"("abc\xffdef")"},
      {"\xE2\x98\xBA", "\"\xE2\x98\xBA\""},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"!\xC2\xA0!\xE2\x80\x80!\xE3\x80\x80!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(DurationTest, MatchesGoDurationString) {
  constexpr std::int64_t us = 1000, ms = 1000 * us, s = 1000 * ms, m = 60 * s, h = 60 * m;
  struct Case {
    std::int64_t d;
    std::string want;
  };
  // Values count nanoseconds, so 8 * m + 1 is 480000000001. The last row's magnitude is one above
  // the largest int64, so plain negation would overflow.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1100, "1.1\xC2\xB5s"},
      {us, "1\xC2\xB5s"},
      {500 * ms, "500ms"},
      {2200 * us, "2.2ms"},
      {1234567, "1.234567ms"},
      {1500 * ms, "1.5s"},
      {61 * s, "1m1s"},
      {4 * m + 30 * s, "4m30s"},
      {4 * m + 5 * s + 1 * ms, "4m5.001s"},
      {8 * m + 1, "8m0.000000001s"},
      {h, "1h0m0s"},
      {90 * m, "1h30m0s"},
      {25 * h, "25h0m0s"},
      {-1500 * ms, "-1.5s"},
      {-h, "-1h0m0s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration(c.d), c.want) << c.d;
}

TEST(ListTest, FormatsLikePercentV) {
  EXPECT_EQ(List({}), "[]");
  EXPECT_EQ(List({"v1.15.2_zentavo.1"}), "[v1.15.2_zentavo.1]");
  EXPECT_EQ(List({"a b", "c"}), "[a b c]");
}

TEST(Rfc3339Test, WholeSecondsInUtc) { EXPECT_EQ(Rfc3339(1709622489), "2024-03-05T07:08:09Z"); }

// The text of the last second is kept: a second asked for again, another after it, and an earlier one
// each read as their own.
TEST(Rfc3339Test, AppendsEachSecondAsItsOwnWhateverCameBefore) {
  std::string out = "ts=";
  // Repeat, step forward, jump back to the epoch, return: text kept for the wrong second would
  // show up here.
  for (std::time_t t : {1709622489, 1709622489, 1709622490, 0, 1709622489}) {
    AppendRfc3339(out, t);
    out += ' ';
  }
  EXPECT_EQ(out,
            "ts=2024-03-05T07:08:09Z 2024-03-05T07:08:09Z 2024-03-05T07:08:10Z 1970-01-01T00:00:00Z "
            "2024-03-05T07:08:09Z ");
}

}  // namespace
}  // namespace kl::gofmt
