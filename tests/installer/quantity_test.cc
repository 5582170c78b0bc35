/*
 * Checks how Quantity reads Kubernetes-style amounts and writes them back, so that its text agrees
 * with what a Go client produces. Two parameterized suites run tables of inputs through Parse: one
 * compares String() with the expected text, the other compares the error message of rejected
 * input. The remaining tests check that Cmp looks at the amount alone, while Identical and
 * source() also depend on how it was written.
 */
#include "installer/quantity.h"

#include <gtest/gtest.h>

namespace kl::installer {
namespace {

constexpr const char* kFormatWrong =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
constexpr const char* kSuffix = "unable to parse quantity's suffix";
constexpr const char* kNumeric = "unable to parse numeric part of quantity";

struct TextCase {
  std::string input;
  std::string text;  // what a Go client writes
};

class QuantityTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(QuantityTextTest, WritesTheGoClientText) {
  auto q = Quantity::Parse(GetParam().input);
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  EXPECT_EQ(q->String(), GetParam().text);
}

// Many rows move to a larger or finer unit: 1.5Gi becomes 1536Mi, while 1.1Gi is 1181116006.4 and
// is written in thousandths. Others, such as 01 and 1.001, come back as typed. Amounts finer than
// a nano round up, so .000000000001Ki, which is 1.024n, gives 2n. Binary amounts past the signed
// 64-bit range stop at its maximum, as 9Ei shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuantityTextTest,
    ::testing::Values(TextCase{"0", "0"}, TextCase{"1000m", "1"}, TextCase{"0.5", "500m"}, TextCase{"5000m", "5"},
                      TextCase{"1.5", "1500m"}, TextCase{"1.08", "1080m"}, TextCase{"100m", "100m"},
                      TextCase{"1000", "1k"}, TextCase{"1000000", "1M"}, TextCase{"1500", "1500"},
                      TextCase{"2048", "2048"}, TextCase{"1e3", "1e3"}, TextCase{"1E3", "1E3"},
                      TextCase{"1E-3", "1E-3"}, TextCase{"1.5e3", "1500"}, TextCase{"1024Mi", "1Gi"},
                      TextCase{"307200Ki", "300Mi"}, TextCase{"1025024Mi", "1001Gi"}, TextCase{"1.5Gi", "1536Mi"},
                      TextCase{"0.5Gi", "512Mi"}, TextCase{"0.5Ki", "512"}, TextCase{"1.1Gi", "1181116006400m"},
                      TextCase{".001Ki", "1024m"}, TextCase{".000001Ki", "1024u"}, TextCase{".000000001Ki", "1024n"},
                      TextCase{".000000000001Ki", "2n"}, TextCase{"9Ei", "9223372036854775807"},
                      TextCase{"9223372036854775807Ki", "9223372036854775807"}, TextCase{"0.1m", "100u"},
                      TextCase{"-100m", "-100m"}, TextCase{"-1.5Gi", "-1536Mi"}, TextCase{"1.001", "1.001"},
                      TextCase{"1.000", "1"}, TextCase{"+1", "+1"}, TextCase{"01", "01"}, TextCase{"1.500", "1.500"},
                      TextCase{"3.001n", "4n"}, TextCase{"0.9n", "1n"}, TextCase{"0.0000000001", "1n"},
                      TextCase{"0.00000012345", "124n"}, TextCase{"1.1E-9", "2e-9"}, TextCase{"128Mi", "128Mi"},
                      TextCase{"512Mi", "512Mi"}, TextCase{"500m", "500m"}, TextCase{"0m", "0"}, TextCase{"00", "0"},
                      TextCase{"0Mi", "0"}, TextCase{"-0", "0"}, TextCase{"-", "0"}, TextCase{".", "0"},
                      TextCase{"Ki", "0"}, TextCase{"m", "0"}, TextCase{"1.G", "1.G"}, TextCase{"7Ei", "7Ei"},
                      TextCase{"99999999999999999999", "99999999999999999999"}, TextCase{"1000E", "1e21"}));

struct ErrorCase {
  std::string input;
  std::string error;
};

class QuantityErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(QuantityErrorTest, RejectsWithTheApiMessage) {
  auto q = Quantity::Parse(GetParam().input);
  ASSERT_FALSE(q.has_value()) << q->String();
  EXPECT_EQ(q.error().Message(), GetParam().error);
}

// The table separates three failures. 1KB does not fit the pattern and gets the format error. 1i
// fits it but has an unknown unit and gets the suffix error. e-10 has a valid exponent but no
// digits before it and gets the numeric error, although a bare Ki is accepted as 0 in the suite
// above.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuantityErrorTest,
    ::testing::Values(ErrorCase{"", kFormatWrong}, ErrorCase{"aoeu", kFormatWrong}, ErrorCase{" 1", kFormatWrong},
                      ErrorCase{"1 ", kFormatWrong}, ErrorCase{"1.1.M", kFormatWrong},
                      ErrorCase{"1+1.0M", kFormatWrong}, ErrorCase{"0.1am", kFormatWrong},
                      ErrorCase{"1KB", kFormatWrong}, ErrorCase{"1Gb", kFormatWrong}, ErrorCase{"1gi", kFormatWrong},
                      ErrorCase{"0x10", kFormatWrong}, ErrorCase{"1i", kSuffix}, ErrorCase{".5i", kSuffix},
                      ErrorCase{"-3.01i", kSuffix}, ErrorCase{"0.1mi", kSuffix}, ErrorCase{"-3.01e-", kSuffix},
                      ErrorCase{"1K", kSuffix}, ErrorCase{"1kk", kSuffix}, ErrorCase{"1e", kSuffix},
                      ErrorCase{"1m1", kSuffix}, ErrorCase{"e-10", kNumeric}, ErrorCase{"-.e-10", kNumeric}));

TEST(QuantityTest, ComparesByValueOnly) {
  // Both results are dereferenced without a check, so the arguments must be texts that parse.
  auto cmp = [](const char* a, const char* b) { return Quantity::Parse(a)->Cmp(*Quantity::Parse(b)); };
  EXPECT_EQ(cmp("100m", "50m"), 1);
  EXPECT_EQ(cmp("50m", "100m"), -1);
  EXPECT_EQ(cmp("10000T", "100Gi"), 1);
  EXPECT_EQ(cmp("1Gi", "1024Mi"), 0);
  EXPECT_EQ(cmp("0.1", "100m"), 0);
  // 1G is 1000000000 and 1Gi is 1073741824, so the decimal unit is the smaller one.
  EXPECT_EQ(cmp("1G", "1Gi"), -1);
  EXPECT_EQ(cmp("-1", "0"), -1);
  EXPECT_EQ(cmp("-2", "-1"), -1);
  EXPECT_EQ(cmp("0m", "0"), 0);
  EXPECT_EQ(cmp("1e3", "1k"), 0);
}

TEST(QuantityTest, OnlyTheTextZeroIsIdenticalToZero) {
  const Quantity zero = *Quantity::Parse("0");
  EXPECT_TRUE(Quantity::Parse("0")->Identical(zero));
  for (const char* other : {"00", "0m", "0Mi", "-0", "+0", "0.0"}) {
    auto q = Quantity::Parse(other);
    ASSERT_TRUE(q.has_value()) << other;
    EXPECT_TRUE(q->IsZero()) << other;
    // Each text is worth zero, yet none may pass as the plain 0, so IsZero cannot stand in for
    // Identical.
    EXPECT_FALSE(q->Identical(zero)) << other;
  }
}

TEST(QuantityTest, KeepsFormatAndSource) {
  auto q = Quantity::Parse("1024Mi");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->format(), Quantity::Format::kBinarySI);
  EXPECT_EQ(q->source(), "1024Mi");
  EXPECT_EQ(Quantity::Parse("0.5Ki")->format(), Quantity::Format::kBinarySI);
  EXPECT_EQ(Quantity::Parse(".5Gi")->format(), Quantity::Format::kBinarySI);
  // 0.5Ki is the whole number 512 and stays binary, but this is 0.001024, so the format falls back
  // to decimal.
  EXPECT_EQ(Quantity::Parse(".000001Ki")->format(), Quantity::Format::kDecimalSI);
  EXPECT_EQ(Quantity::Parse("1e3")->format(), Quantity::Format::kDecimalExponent);
}

}  // namespace
}  // namespace kl::installer
