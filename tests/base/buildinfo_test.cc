#include "base/buildinfo.h"

#include <gtest/gtest.h>

#include <string>

namespace kl::buildinfo {
namespace {

// The platform the build information names is the one the compiler targets, in Go's names.
TEST(BuildInfoTest, PlatformIsTheCompilersTarget) {
#if defined(__linux__)
  EXPECT_STREQ(kOS, "linux");
#elif defined(__APPLE__)
  EXPECT_STREQ(kOS, "darwin");
#endif
#if defined(__x86_64__)
  EXPECT_STREQ(kArch, "amd64");
#elif defined(__aarch64__)
  EXPECT_STREQ(kArch, "arm64");
#elif defined(__i386__)
  EXPECT_STREQ(kArch, "386");
#elif defined(__arm__)
  EXPECT_STREQ(kArch, "arm");
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  EXPECT_STREQ(kArch, "ppc64le");
#elif defined(__s390x__)
  EXPECT_STREQ(kArch, "s390x");
#elif defined(__riscv) && __riscv_xlen == 64
  EXPECT_STREQ(kArch, "riscv64");
#endif
  EXPECT_NE(std::string(kOS), "");
  EXPECT_NE(std::string(kArch), "");
}

}  // namespace
}  // namespace kl::buildinfo
