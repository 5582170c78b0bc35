/*
 * Pins down how an Error carries its message, its kind and its marks through layers of context,
 * and how a Result hands a failure to its caller. Tests start from New, FromStatus, OfKind or
 * Cancelled, put Wrap, Tagged, AsTerminal or Also on top, and then question the outermost value.
 * Wrap changes the text and keeps the class, while the other three leave the text alone. The
 * layering calls yield a new Error, so one root can serve several chains.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace kl {
namespace {

TEST(ErrorTest, WrapPrefixesContextThroughAnyDepth) {
  // Each Wrap goes in front with ": " between, so the last context added is read first: "boom",
  // then "reading config: boom", then the full text.
  Error e = Error::New("boom").Wrap("reading config").Wrap("starting");
  EXPECT_EQ(e.Message(), "starting: reading config: boom");
}

TEST(ErrorTest, ApiClassIsSeenThroughPrefixes) {
  Error e = Error::FromStatus({404, "NotFound", "secrets \"x\" not found"}).Wrap("a").Wrap("b");
  EXPECT_TRUE(IsNotFound(e));
  EXPECT_FALSE(IsAlreadyExists(e));
  EXPECT_EQ(e.Message(), "b: a: secrets \"x\" not found");
  ASSERT_NE(e.Status(), nullptr);
  EXPECT_EQ(e.Status()->code, 404);
}

TEST(ErrorTest, ClassifiesByReasonThenByCode) {
  struct Case {
    int code;
    const char* reason;
    ErrorKind want;
  };
  // A known reason settles the kind even against the code, as 500 with AlreadyExists shows, and
  // 409 needs it because two kinds share that code. An empty or unknown reason falls back to the
  // code, so 404 with SomethingNew is still not found. With neither known, as for 418, the kind is
  // unknown.
  const Case cases[] = {
      {409, "AlreadyExists", ErrorKind::kAlreadyExists},
      {409, "Conflict", ErrorKind::kConflict},
      {500, "AlreadyExists", ErrorKind::kAlreadyExists},  // the reason wins over the code
      {403, "", ErrorKind::kForbidden},
      {401, "", ErrorKind::kUnauthorized},
      {410, "Expired", ErrorKind::kGone},
      {422, "Invalid", ErrorKind::kInvalid},
      {404, "SomethingNew", ErrorKind::kNotFound},
      {418, "", ErrorKind::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Error::FromStatus({c.code, c.reason, "m"}).Kind(), c.want) << c.code << " " << c.reason;
  }
}

// A layer above base classifies its own failures with kinds it reserves; they pass through wraps
// like base's own and never collide with them.
TEST(ErrorTest, LayerKindsAreToldApartThroughWraps) {
  constexpr ErrorKind kFirst = LayerKind(0);
  constexpr ErrorKind kSecond = LayerKind(1);
  Error first = Error::OfKind(kFirst, "The expected annotation already exists, k=v");
  Error wrapped = first.Wrap("ctx").Wrap("outer");
  EXPECT_EQ(wrapped.Kind(), kFirst);
  EXPECT_NE(wrapped.Kind(), kSecond);
  // The first reserved kind must lie above kEmptyConfig, otherwise a layer's kind could have the
  // same number as one of base's.
  EXPECT_GT(static_cast<int>(kFirst), static_cast<int>(ErrorKind::kEmptyConfig));
  EXPECT_EQ(first.Message(), "The expected annotation already exists, k=v");
  EXPECT_EQ(wrapped.Message(), "outer: ctx: The expected annotation already exists, k=v");
}

// A second failure kept with Also changes nothing that is printed or classified, and stays
// reachable through later wraps.
TEST(ErrorTest, AKeptFailureChangesNeitherMessageNorKind) {
  Error primary = Error::FromStatus({404, "NotFound", "gone"});
  Error other = Error::OfKind(ErrorKind::kConfig, "no token");
  // The kept error has kind kConfig and no place in the text. The questions below must be answered
  // from the 404 alone, with the second failure found only through Others.
  Error both = primary.Also(other).Wrap("loading");
  EXPECT_EQ(both.Message(), "loading: gone");
  EXPECT_EQ(both.Kind(), ErrorKind::kNotFound);
  ASSERT_NE(both.Status(), nullptr);
  EXPECT_EQ(both.Status()->code, 404);
  auto others = both.Others();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].Message(), "no token");
  EXPECT_EQ(others[0].Kind(), ErrorKind::kConfig);
  // Also works on a new value; primary itself has gained nothing.
  EXPECT_TRUE(primary.Others().empty());
  Error third = Error::New("third");
  // The failure kept last is listed first, so code that reads Others must not expect the order of
  // the calls.
  auto all = primary.Also(other).Also(third).Others();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Message(), "third");
  EXPECT_EQ(all[1].Message(), "no token");
}

TEST(ErrorTest, TagsAndTerminalMarksKeepTheMessageAndSurviveWraps) {
  struct Case {
    const char* name;
    Error error;
    ErrorKind want_kind;
    bool want_terminal;
  };
  const Error api = Error::FromStatus({404, "NotFound", "gone"});
  // A tag only fills a gap. An API error keeps its own kind under a tag, and once kDecode has been
  // set inside, the kConfig put on further out has no effect. Being terminal is separate from the
  // kind, so the two are checked side by side.
  const Case cases[] = {
      {"a tag classifies a plain cause", Error::New("boom").Tagged(ErrorKind::kConfig).Wrap("a").Wrap("b"),
       ErrorKind::kConfig, false},
      {"the cause's own kind wins over a tag", api.Tagged(ErrorKind::kConfig).Wrap("a"), ErrorKind::kNotFound, false},
      {"the innermost tag wins", Error::New("boom").Tagged(ErrorKind::kDecode).Wrap("a").Tagged(ErrorKind::kConfig),
       ErrorKind::kDecode, false},
      {"terminal through wraps", Error::New("boom").AsTerminal().Wrap("a").Wrap("b"), ErrorKind::kUnknown, true},
      {"terminal keeps the API class", api.AsTerminal().Wrap("a"), ErrorKind::kNotFound, true},
      {"a wrap of a plain error is not terminal", Error::New("boom").Wrap("a"), ErrorKind::kUnknown, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.Kind(), c.want_kind) << c.name;
    EXPECT_EQ(c.error.IsTerminal(), c.want_terminal) << c.name;
  }
  // Marks add nothing to the text.
  EXPECT_EQ(Error::New("boom").Tagged(ErrorKind::kConfig).AsTerminal().Wrap("a").Message(), "a: boom");
  EXPECT_EQ(api.AsTerminal().Wrap("b").Status()->code, 404);
}

TEST(ErrorTest, CancellationIsRecognisedByIdentityOnly) {
  // Copies still count as the cancellation itself, but one Wrap ends that and leaves only the kind
  // to recognise it by. An error made with New from similar text never counts, so the check cannot
  // be a comparison of messages.
  const Error& bare = Error::Cancelled();
  EXPECT_TRUE(bare.IsCancellationItself());
  Error copy = bare;
  EXPECT_TRUE(copy.IsCancellationItself());
  Error wrapped = bare.Wrap("waiting");
  EXPECT_FALSE(wrapped.IsCancellationItself());
  EXPECT_EQ(wrapped.Kind(), ErrorKind::kCancelled);
  EXPECT_FALSE(Error::New("context canceled").IsCancellationItself());
}

TEST(ErrorTest, StackIsShownOnlyOnRequest) {
  Error e = Error::New("plain");
  EXPECT_EQ(e.Message(), "plain");
  EXPECT_GT(e.Verbose().size(), e.Message().size());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // stack text itself differs between builds and is not compared.
  EXPECT_EQ(e.Verbose().rfind("plain\n", 0), 0U);
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail("odd");
  return v / 2;
}

// Half(*h) reads the value, so KL_TRY has to leave the function first if h failed. Quarter(8) goes
// 8, 4, 2, while Quarter(6) gets 3 and then "odd" from the second Half.
Result<int> Quarter(int v) {
  auto h = Half(v);
  KL_TRY(h);
  return Half(*h);
}

TEST(ResultTest, TryPropagatesTheFirstError) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "odd");
}

}  // namespace
}  // namespace kl
