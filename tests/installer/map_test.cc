/*
 * Pins how a Map turns text such as "a=1,b=2" into entries and back. Set reads one CSV record,
 * splits each field at the first key/value delimiter and adds the results to what the map already
 * holds. String writes the entries in key order and quotes a field where the CSV form needs it.
 * Data gives direct access to the entries, so tests can inspect them or fill them without parsing.
 * The last test joins both directions with seeded random input.
 */
#include "installer/map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace kl::installer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(MapTest, NewMapIsEmptyWithDefaultDelimiters) {
  Map m = NewMap();
  EXPECT_THAT(m.Data(), IsEmpty());
  EXPECT_EQ(m.String(), "");
  EXPECT_EQ(Map::Type(), "mapStringString");
  ASSERT_TRUE(m.Set("a=1,b=2"));
  EXPECT_EQ(m.String(), "a=1,b=2");
}

TEST(MapTest, ValueKeepsFurtherKeyValueDelimiters) {
  Map m;
  ASSERT_TRUE(m.Set("a=1,b=x=y"));
  EXPECT_THAT(m.Data(), ElementsAre(Pair("a", "1"), Pair("b", "x=y")));
}

TEST(MapTest, EmptyKeyAndValueAreAllowed) {
  Map m;
  ASSERT_TRUE(m.Set("=,k="));
  EXPECT_THAT(m.Data(), ElementsAre(Pair("", ""), Pair("k", "")));
}

TEST(MapTest, FieldWithoutDelimiterFailsNamingTheField) {
  Map m;
  auto r = m.Set("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "error parsing \"a\"");
}

TEST(MapTest, EntriesBeforeAMalformedFieldStay) {
  Map m;
  // The trailing comma makes a second, empty field. Fields are stored one at a time, so "a" is
  // already in the map when the empty field fails: a failed Set can leave the map partly changed.
  auto r = m.Set("a=1,");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "error parsing \"\"");
  EXPECT_THAT(m.Data(), ElementsAre(Pair("a", "1")));
}

TEST(MapTest, MalformedRecordNamesWholeInputAndStoresNothing) {
  Map m;
  // The whole record is parsed before a field is stored, so a CSV error leaves the map as it was
  // and the message quotes the full input. Columns count from 1: a, =, 1, comma, b and = fill 1 to
  // 6, and the bare quote stands at 7.
  auto r = m.Set("a=1,b=\"x\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "error parsing \"a=1,b=\\\"x\\\"\": parse error on line 1, column 7: bare \" in "
            "non-quoted-field");
  EXPECT_THAT(m.Data(), IsEmpty());

  auto empty = m.Set("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "error parsing \"\": EOF");
  // Blank lines are skipped, so the reader reaches the end without a record, just as with "".
  auto blank = m.Set("\n\n");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "error parsing \"\\n\\n\": EOF");
}

TEST(MapTest, ACarriageReturnInsideTheTextIsKept) {
  Map m;
  ASSERT_TRUE(m.Set("k=v\rx,a=b\rc,\"q=ab\r\""));
  EXPECT_THAT(m.Data(), ElementsAre(Pair("a", "b\rc"), Pair("k", "v\rx"), Pair("q", "ab\r")));
  Map ending;
  ASSERT_TRUE(ending.Set("k=v\r"));
  EXPECT_THAT(ending.Data(), ElementsAre(Pair("k", "v"))) << "one \\r right before the end goes";
}

TEST(MapTest, QuotedFieldHoldsEntryDelimiter) {
  Map m;
  ASSERT_TRUE(m.Set("\"a=1,2\",b=3"));
  EXPECT_THAT(m.Data(), ElementsAre(Pair("a", "1,2"), Pair("b", "3")));
}

TEST(MapTest, OnlyTheFirstLineIsRead) {
  Map m;
  ASSERT_TRUE(m.Set("a=1\nb=2"));
  EXPECT_THAT(m.Data(), ElementsAre(Pair("a", "1")));
}

TEST(MapTest, RepeatedSetsAccumulateAndReplace) {
  Map m;
  ASSERT_TRUE(m.Set("a=1,b=2"));
  ASSERT_TRUE(m.Set("b=3,c=4"));
  EXPECT_THAT(m.Data(), ElementsAre(Pair("a", "1"), Pair("b", "3"), Pair("c", "4")));
}

TEST(MapTest, CopiesWithOtherDelimitersShareEntries) {
  Map original;
  // The copy has its own delimiters but the same entries. A Set through either one shows in both,
  // and each String uses its own delimiter.
  Map colon = original.WithKeyValueDelimiter(U':');
  ASSERT_TRUE(colon.Set("k:v"));
  EXPECT_THAT(original.Data(), ElementsAre(Pair("k", "v")));
  EXPECT_EQ(colon.String(), "k:v");
  EXPECT_EQ(original.String(), "k=v");

  Map semi = original.WithEntryDelimiter(U';');
  // With ';' between entries the comma is plain text, so "x=1,2" is one field.
  ASSERT_TRUE(semi.Set("x=1,2;y=3"));
  EXPECT_THAT(original.Data(), ElementsAre(Pair("k", "v"), Pair("x", "1,2"), Pair("y", "3")));
  EXPECT_EQ(semi.String(), "k=v;x=1,2;y=3");
}

TEST(MapTest, StringQuotesEntriesAsGosCsvWriter) {
  struct Case {
    StringMap data;
    std::string want;
  };
  // Quoting covers the whole "key=value" field, not the value alone. A leading space, including
  // U+00A0, forces quotes while a trailing one does not; inner quotes are doubled, and bytes that
  // are not valid UTF-8 pass through unchanged.
  const Case cases[] = {
      {{{"a", "1"}, {"b", "2"}}, "a=1,b=2"},
      {{{"s3Url", "http://h/a,b"}, {"region", "x"}}, "region=x,\"s3Url=http://h/a,b\""},
      {{{"q", "say \"hi\""}}, "\"q=say \"\"hi\"\"\""},
      {{{"cr", "a\rb"}, {"nl", "a\nb"}}, "\"cr=a\rb\",\"nl=a\nb\""},
      {{{" lead", "x"}}, "\" lead=x\""},
      {{{"\xc2\xa0nbsp", "x"}}, "\"\xc2\xa0nbsp=x\""},
      {{{"trail ", "x "}}, "trail =x "},
      {{{"", ""}}, "="},
      {{{"k", "x=y"}}, "k=x=y"},
      {{{"caf\xe9", "\xff"}}, "caf\xe9=\xff"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Map m;
    m.Data() = c.data;
    EXPECT_EQ(m.String(), c.want);
  }
  Map semi = Map().WithEntryDelimiter(U';');
  semi.Data() = {{"a", "1,2"}, {"b", "3;4"}};
  EXPECT_EQ(semi.String(), "a=1,2;\"b=3;4\"");
  Map arrow = Map().WithEntryDelimiter(U'→');
  // The delimiter takes several bytes in UTF-8 and must still be found inside a value, which puts
  // that field in quotes.
  arrow.Data() = {{"a", "x→y"}, {"b", "c"}};
  EXPECT_EQ(arrow.String(), "\"a=x→y\"→b=c");
}

// What the install command writes into spec.backuplocationconfig, the operator reads back.
TEST(MapTest, AValueWithTheDelimiterRoundTrips) {
  Map flag;
  ASSERT_TRUE(flag.Set("\"s3Url=http://h/a,b\",region=x"));
  Map again;
  ASSERT_TRUE(again.Set(flag.String())) << flag.String();
  EXPECT_THAT(again.Data(), ElementsAre(Pair("region", "x"), Pair("s3Url", "http://h/a,b")));
}

// Set(String()) gives back every map Set accepts. Two bounded, seeded generators: random texts
// through Set, and random maps of the texts Set can produce (a key holds no key/value delimiter,
// and nothing holds "\r\n", which the reader always turns into "\n").
TEST(MapTest, SetReadsBackWhatStringWrites) {
  // The fixed seed and the use of % instead of a library distribution, whose results vary by
  // implementation, make a failing input repeatable.
  std::mt19937 rng(20240515);
  const std::vector<std::string> pieces = {"a", "b", "=", ",", ";", "\"", "\r", "\n", " ", "\t", "\\.", "→",
                                           "\xc2\xa0", "\xe9", "x=y", "\"\"", ""};
  auto text = [&](size_t max_pieces, bool allow_equals) {
    std::string out;
    const size_t n = rng() % (max_pieces + 1);
    for (size_t i = 0; i < n; ++i) {
      std::string p = pieces[rng() % pieces.size()];
      if (!allow_equals && p.find('=') != std::string::npos) continue;
      // Keeps the pieces from forming "\r\n", which would come back as "\n" and break the
      // comparison.
      if (p == "\n" && !out.empty() && out.back() == '\r') continue;
      if (p == "\r" && rng() % 2 == 0) continue;
      out += p;
    }
    return out;
  };
  const std::pair<char32_t, char32_t> delimiters[] = {{U',', U'='}, {U';', U'='}, {U'→', U'='}};
  int accepted = 0;
  for (const auto& [entry, key_value] : delimiters) {
    for (int i = 0; i < 1500; ++i) {
      // A random text: whatever Set accepts must come back the same.
      Map from_text = Map().WithEntryDelimiter(entry).WithKeyValueDelimiter(key_value);
      const std::string input = text(12, true);
      // An empty map is left out because it writes "", which Set refuses with EOF.
      if (from_text.Set(input) && !from_text.Data().empty()) {
        ++accepted;
        Map back = Map().WithEntryDelimiter(entry).WithKeyValueDelimiter(key_value);
        auto r = back.Set(from_text.String());
        ASSERT_TRUE(r) << ::testing::PrintToString(input) << " -> " << ::testing::PrintToString(from_text.String())
                       << ": " << r.error().Message();
        EXPECT_EQ(back.Data(), from_text.Data()) << ::testing::PrintToString(input);
      }
      // A random map.
      Map generated = Map().WithEntryDelimiter(entry).WithKeyValueDelimiter(key_value);
      const size_t entries = 1 + rng() % 4;
      // The right side of an assignment is evaluated first, so the value is drawn before the key.
      // Keys can repeat, leaving fewer entries than drawn, but at least one.
      for (size_t e = 0; e < entries; ++e) generated.Data()[text(4, false)] = text(6, true);
      Map back = Map().WithEntryDelimiter(entry).WithKeyValueDelimiter(key_value);
      auto r = back.Set(generated.String());
      ASSERT_TRUE(r) << ::testing::PrintToString(generated.String()) << ": " << r.error().Message();
      EXPECT_EQ(back.Data(), generated.Data()) << ::testing::PrintToString(generated.String());
    }
  }
  // Of 3 * 1500 = 4500 random texts, more than 400 must parse, or the first round trip would prove
  // little.
  EXPECT_GT(accepted, 400) << "the text generator must reach Set's accepted inputs";
}

}  // namespace
}  // namespace kl::installer
