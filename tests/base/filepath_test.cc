/*
 * Checks that Clean and Join work on the text of a path as Go's path/filepath does.
 */
#include "base/filepath.h"

#include <gtest/gtest.h>

namespace kl::filepath {
namespace {

TEST(FilepathTest, CleanAndJoinAsGo) {
  struct CleanCase {
    std::string in, want;
  };
  // Surplus ".." survives in a relative path but vanishes at the root: "a/../.." gives ".." and
  // "/../x" gives "/x".
  const CleanCase clean[] = {{"", "."},         {".", "."},       {"/", "/"},           {"//a", "/a"},
                             {"/a/b/../c/", "/a/c"}, {"../y", "../y"}, {"/../x", "/x"}, {"a/./b//c", "a/b/c"},
                             {"a/..", "."},     {"a/../..", ".."}};
  for (const auto& c : clean) EXPECT_EQ(Clean(c.in), c.want) << c.in;

  EXPECT_EQ(Join({"/", ".config", "kessaro", "config.json"}), "/.config/kessaro/config.json");
  EXPECT_EQ(Join({"", ".config", "kessaro", "config.json"}), ".config/kessaro/config.json");
  EXPECT_EQ(Join({"/home/u/", ".config"}), "/home/u/.config");
  EXPECT_EQ(Join({"/a/../b", "c"}), "/b/c");
  EXPECT_EQ(Join({".", "c"}), "c");
  // Empty elements are skipped, and with nothing left the result is "", not the "." that Clean
  // makes of an empty path.
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a", "", "b"}), "a/b");
}

}  // namespace
}  // namespace kl::filepath
