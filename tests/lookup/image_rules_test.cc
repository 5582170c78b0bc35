/*
 * Runs tables of strings through the functions that split an image reference, settle the image and
 * version options, hold a version against a minimum, and compare plugin lists. No cluster is
 * involved: a call returns a value or an error whose text is checked. Warnings travel separately
 * through the process-wide log writer, so tests that count them install a capture before the call
 * and drop it afterwards. In the tables an empty want_error means that the call has to succeed.
 */
#include "lookup/image_rules.h"

#include <gtest/gtest.h>

#include "base/textlog.h"

namespace kl::lookup {
namespace {

// Collects log lines for as long as it is in scope. The writer is global and holds a pointer to
// this object, so do not copy or move it, and do not let two overlap: the first to go would remove
// the other's writer.
class WarningCapture {
 public:
  WarningCapture() {
    // The view is copied into a string, because the line has to outlive the call.
    textlog::SetWriterForTest([this](std::string_view l) { lines.emplace_back(l); });
  }
  // Removes the writer before lines is destroyed, so later logging cannot reach a dead object.
  ~WarningCapture() { textlog::SetWriterForTest(nullptr); }
  std::vector<std::string> lines;
};

TEST(ImageComponentsTest, SplitsRepositoryContainerAndVersion) {
  struct Case {
    std::string image;
    ImageComponents want;
  };
  // The repository ends at the last slash, and the version starts at the first colon after it. So
  // the colon in "registry:5000/kessaro" belongs to the repository, and "a/b/c:1:2" gives
  // container c with version 1:2. A missing part has no key at all, while a trailing colon gives
  // an empty Version. A digest gets no special treatment: @sha256 stays with the container.
  const Case cases[] = {
      {"", {}},
      {"kessaro", {{"Container", "kessaro"}}},
      {"repo/kessaro:v1", {{"Repository", "repo"}, {"Container", "kessaro"}, {"Version", "v1"}}},
      {"registry:5000/kessaro", {{"Repository", "registry:5000"}, {"Container", "kessaro"}}},
      {"a/b/c:1:2", {{"Repository", "a/b"}, {"Container", "c"}, {"Version", "1:2"}}},
      {"repo/kessaro@sha256:abc", {{"Repository", "repo"}, {"Container", "kessaro@sha256"}, {"Version", "abc"}}},
      {"repo/kessaro:", {{"Repository", "repo"}, {"Container", "kessaro"}, {"Version", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(getComponentsFromImage(c.image), c.want) << c.image;
}

TEST(ImageComponentsTest, LaterImageOfAContainerWins) {
  // The map is keyed by container without its repository, so s/a:2 replaces the 1 from r/a:1. An
  // image without a version maps to an empty string.
  auto v = getVersionsFromImages({"r/a:1", "r/b", "s/a:2"});
  EXPECT_EQ(v, (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}}));
}

TEST(CheckImageAndVersionTest, Table) {
  struct Case {
    std::string image, version;
    std::string want_image, want_version, want_error;
    int want_warnings;
  };
  // The one version accepted without a warning, and the default when neither option names one.
  const std::string q = "v1.15.2_zentavo.1";
  // A version in the image and one in the option may both be given only if they are equal. Any
  // accepted version other than q costs one warning, and so does falling back to q. Leading space
  // is trimmed, and the container must be exactly kessaro, so kessaro-server is refused.
  const Case cases[] = {
      {"repo/kessaro:" + q, "", "repo/kessaro:" + q, q, "", 0},
      {"repo/kessaro", "", "repo/kessaro:" + q, q, "", 1},
      {"repo/kessaro", "v1.16.0", "repo/kessaro:v1.16.0", "v1.16.0", "", 1},
      {" repo/kessaro", "v1.16.0", "repo/kessaro:v1.16.0", "v1.16.0", "", 1},
      {"repo/kessaro:v1.15.0", "v1.16.0", "", "", "Cannot use both --image and --version with conflicting versions", 0},
      {"repo/kessaro:v1.15.0", "v1.15.0", "repo/kessaro:v1.15.0", "v1.15.0", "", 1},
      {"repo/kessaro:", "", "", "", "Unexpected input in the --image option: invalid format", 0},
      {"", "", "", "", "One of --image or --version is required", 0},
      {"", "v1", "", "", "Unexpected input in the --image option: image with container, kessaro, is required", 0},
      {"repo/kessaro-server:v1", "", "", "",
       "Unexpected input in the --image option: image with container, kessaro, is required", 0},
      {"registry:5000/kessaro", q, "registry:5000/kessaro:" + q, q, "", 0},
  };
  for (const auto& c : cases) {
    // A new capture for each row starts the count at zero.
    WarningCapture warnings;
    auto r = CheckImageAndVersion(c.image, c.version);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.image << ": " << r.error().Message();
      EXPECT_EQ(r->image, c.want_image);
      EXPECT_EQ(r->version, c.want_version);
    } else {
      ASSERT_FALSE(r.has_value()) << c.image;
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
    // Checked for failing rows as well: a refused input must not have warned first.
    EXPECT_EQ(static_cast<int>(warnings.lines.size()), c.want_warnings) << c.image << " " << c.version;
  }
}

TEST(CheckImageAndVersionTest, WarningTexts) {
  {
    // Each capture has its own block, so the first writer is gone before the second is installed.
    WarningCapture w;
    ASSERT_TRUE(CheckImageAndVersion("repo/kessaro", "").has_value());
    ASSERT_EQ(w.lines.size(), 1U);
    // The text names the plain v1.15.2, although the version actually filled in is
    // v1.15.2_zentavo.1.
    EXPECT_NE(w.lines[0].find("level=warning msg=\"No version specified in image or with version flag, defaulting "
                              "to qualified version v1.15.2\""),
              std::string::npos)
        << w.lines[0];
  }
  {
    WarningCapture w;
    ASSERT_TRUE(CheckImageAndVersion("repo/kessaro", "v1.16.0").has_value());
    ASSERT_EQ(w.lines.size(), 1U);
    EXPECT_NE(w.lines[0].find("msg=\"Warning: Using unqualified kessaro version: v1.16.0. Supported version: "
                              "[v1.15.2_zentavo.1]\""),
              std::string::npos)
        << w.lines[0];
  }
}

TEST(MinimumVersionTest, Table) {
  struct Case {
    std::string actual, minimum;
    bool debug;
    std::string want_error;
  };
  // Segments compare as numbers, so 1.10.0 is above 1.9.0, and missing ones count as zero, so v1.2
  // equals 1.2.0. Build metadata after "+" is ignored. A pre-release ranks below its release, with
  // or without the dash. An underscore is malformed, which makes the default image version
  // unreadable here. With debug set nothing is checked, so even "garbage" passes.
  const Case cases[] = {
      {"v1.2", "1.2.0", false, ""},
      {"1.1.0", "1.1.0", false, ""},
      {"1.1.1", "1.1.0", false, ""},
      {"1.10.0", "1.9.0", false, ""},
      {"1.1.0+build5", "1.1.0", false, ""},
      {"1.1.0-rc1", "1.1.0", false, "Actual version, 1.1.0-rc1, is older than the required minimum version: 1.1.0"},
      {"1.1.0rc1", "1.1.0", false, "Actual version, 1.1.0rc1, is older than the required minimum version: 1.1.0"},
      {"1.0.9", "1.1.0", false, "Actual version, 1.0.9, is older than the required minimum version: 1.1.0"},
      {"1.1.0.1", "1.1.0", false, ""},
      {"v1.15.2_zentavo.1", "1.1.0", false, "Malformed version: v1.15.2_zentavo.1"},
      {"", "1.1.0", false, "Malformed version: "},
      {"latest", "1.1.0", false, "Malformed version: latest"},
      {"0.1.0", "1.1.0", true, ""},
      {"garbage", "1.1.0", true, ""},
  };
  for (const auto& c : cases) {
    auto r = IsMinimumVersionSatisfied(c.actual, c.minimum, c.debug);
    if (c.want_error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r.has_value()) << c.actual << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.actual;
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
  }
}

// Tags of about 40 KB (20,000 segments or identifiers) are read in one pass: they compare or come
// out malformed, and the messages carry the tag unchanged.
TEST(MinimumVersionTest, LongTagsAreReadWithoutRecursion) {
  std::string zeros;
  for (int i = 0; i < 20000; ++i) zeros += ".0";
  std::string identifiers;
  for (int i = 0; i < 20000; ++i) identifiers += ".a";
  struct Case {
    std::string actual, minimum;
    std::string want_error;
  };
  // Trailing zeros add nothing: 1.1 followed by 20,000 zeros equals 1.1.0, while 1 followed by
  // them is still older because its second segment is 0. The malformed rows have their fault at
  // the very end, so the whole tag has to be read before it is refused. In the last row the
  // minimum is the malformed one, and the message names it.
  const Case cases[] = {
      {"2" + zeros, "1.1.0", ""},
      {"1.1" + zeros, "1.1.0", ""},
      {"1" + zeros, "1.1.0", "Actual version, 1" + zeros + ", is older than the required minimum version: 1.1.0"},
      {"1.1.0-rc" + identifiers, "1.1.0",
       "Actual version, 1.1.0-rc" + identifiers + ", is older than the required minimum version: 1.1.0"},
      {"1.2.0+b" + identifiers, "1.1.0", ""},
      {"1.1.0-rc" + identifiers, "1.1.0-rc", ""},
      {"1" + zeros + "_x", "1.1.0", "Malformed version: 1" + zeros + "_x"},
      {"1" + zeros + ".", "1.1.0", "Malformed version: 1" + zeros + "."},
      {"1.1.0-rc" + identifiers + "..", "1.1.0", "Malformed version: 1.1.0-rc" + identifiers + ".."},
      {"1.1.0", "1" + zeros + "+", "Malformed version: 1" + zeros + "+"},
  };
  for (const auto& c : cases) {
    auto r = IsMinimumVersionSatisfied(c.actual, c.minimum, false);
    if (c.want_error.empty()) {
      // Shortened so that a failure does not print a 40 KB tag.
      EXPECT_TRUE(r.has_value()) << c.actual.substr(0, 20) << ": " << r.error().Message().substr(0, 80);
    } else {
      ASSERT_FALSE(r.has_value()) << c.actual.substr(0, 20);
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
  }
}

// Grammar corners: which pre-release forms the version reader accepts and how they order.
TEST(MinimumVersionTest, PreReleaseForms) {
  struct Case {
    std::string actual, minimum;
    std::string want_error;  // "<" for older, "M" for malformed actual, "" for passing
  };
  // A "v" prefix is accepted once and in lower case only, and needs digits after it. The last row
  // is the largest unsigned 64-bit value, and the row before it is one more.
  const Case cases[] = {
      {"1.1.0-1", "1.1.0", "<"},         // "-" and a numeric identifier
      {"1.1.0-1a.b", "1.1.0-1a", ""},    // a longer identifier list is higher
      {"1.1.0-alpha", "1.1.0-1", ""},    // alphanumeric above numeric
      {"1.1.0~x", "1.1.0", "<"},         // an identifier may start with "~" without a "-"
      {"1.1.0--x", "1.1.0-x", "<"},      // one leading "-" is dropped: "-x" < "x"
      {"1.1.0-", "1.1.0", "<"},          // a lone "-" is an identifier
      {"1.1.0-.a", "1.1.0", "<"},
      {"1.1.0-+b", "1.1.0", "<"},
      {"1.1.0-a..b", "1.1.0", "M"},
      {"1.1.0.x", "1.1.0", "M"},
      {"1.1.0+", "1.1.0", "M"},
      {"1.1.0+a+b", "1.1.0", "M"},
      {"v", "1.1.0", "M"},
      {"V1.1.0", "1.1.0", "M"},
      {"vv1.1.0", "1.1.0", "M"},
      {"18446744073709551616.0", "1.1.0", "M"},  // a segment beyond 64 bits
      {"18446744073709551615.0", "1.1.0", ""},
  };
  for (const auto& c : cases) {
    auto r = IsMinimumVersionSatisfied(c.actual, c.minimum, false);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.actual << ": " << r.error().Message();
    } else if (c.want_error == "<") {
      ASSERT_FALSE(r.has_value()) << c.actual;
      // Only the start is compared, because the minimum differs between rows.
      EXPECT_EQ(r.error().Message().rfind("Actual version, " + c.actual + ", is older", 0), 0U) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.actual;
      EXPECT_EQ(r.error().Message(), "Malformed version: " + c.actual);
    }
  }
}

TEST(ComparePluginsTest, MultisetEquality) {
  EXPECT_TRUE(ComparePlugins({"a", "b", "a"}, {"a", "a", "b"}));
  // The same distinct names but different lengths: comparing as sets would wrongly call these
  // equal.
  EXPECT_FALSE(ComparePlugins({"a", "b"}, {"a", "b", "b"}));
  // Equal length and equal distinct names, but b appears twice on one side and once on the other,
  // so the counts have to match as well.
  EXPECT_FALSE(ComparePlugins({"a", "b", "b"}, {"a", "a", "b"}));
  EXPECT_TRUE(ComparePlugins({}, {}));
  // Starts out of order on purpose: sorting the argument in place would leave {"a", "b"} here.
  std::vector<std::string> x{"b", "a"};
  ComparePlugins(x, {"a", "b"});
  EXPECT_EQ(x, (std::vector<std::string>{"b", "a"}));  // arguments are not reordered
}

}  // namespace
}  // namespace kl::lookup
