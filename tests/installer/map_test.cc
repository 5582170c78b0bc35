#include "installer/map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  auto r = m.Set("a=1,");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "error parsing \"\"");
  EXPECT_THAT(m.Data(), ElementsAre(Pair("a", "1")));
}

TEST(MapTest, MalformedRecordNamesWholeInputAndStoresNothing) {
  Map m;
  auto r = m.Set("a=1,b=\"x\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "error parsing \"a=1,b=\\\"x\\\"\": parse error on line 1, column 7: bare \" in "
            "non-quoted-field");
  EXPECT_THAT(m.Data(), IsEmpty());

  auto empty = m.Set("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "error parsing \"\": EOF");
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
  Map colon = original.WithKeyValueDelimiter(U':');
  ASSERT_TRUE(colon.Set("k:v"));
  EXPECT_THAT(original.Data(), ElementsAre(Pair("k", "v")));
  EXPECT_EQ(colon.String(), "k:v");
  EXPECT_EQ(original.String(), "k=v");

  Map semi = original.WithEntryDelimiter(U';');
  ASSERT_TRUE(semi.Set("x=1,2;y=3"));
  EXPECT_THAT(original.Data(), ElementsAre(Pair("k", "v"), Pair("x", "1,2"), Pair("y", "3")));
  EXPECT_EQ(semi.String(), "k=v;x=1,2;y=3");
}

TEST(MapTest, StringDoesNotQuoteSoDelimitersDoNotRoundTrip) {
  Map m;
  ASSERT_TRUE(m.Set("\"a=1,2\""));
  EXPECT_EQ(m.String(), "a=1,2");
  Map again;
  auto r = again.Set(m.String());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "error parsing \"2\"");
  EXPECT_THAT(again.Data(), ElementsAre(Pair("a", "1")));
}

}  // namespace
}  // namespace kl::installer
