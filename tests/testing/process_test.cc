#include "testing/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kl::testing {
namespace {

// A descriptor the parent holds open without close-on-exec (a listening socket of an in-process
// server, say) must not reach the child: a child holding it keeps the port or a pipe alive.
TEST(ProcessTest, TheChildGetsOnlyItsStandardDescriptorsAndTheGivenEnvironment) {
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 77), 77);
  ::setenv("KL_PROCESS_TEST_DROPPED", "1", 1);
  ProcessOptions options;
  options.env = {{"KL_PROCESS_TEST_SET", "a=b"}};
  options.unset_env = {"KL_PROCESS_TEST_DROPPED"};
  auto r = kl::testing::Run("/bin/sh",
               {"-c", "ls /proc/self/fd; echo \"set=$KL_PROCESS_TEST_SET dropped=${KL_PROCESS_TEST_DROPPED-none}\"; "
                      "echo err >&2; exit 3"},
               options);
  ::close(77);
  ::close(leaked);
  ::unsetenv("KL_PROCESS_TEST_DROPPED");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.out.find("77\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("set=a=b dropped=none\n"), std::string::npos) << r.out;
}

// Many threads starting children at once, as the e2e suites do with kubectl: every child runs and
// exits; none hangs between fork and exec.
TEST(ProcessTest, ChildrenStartedFromManyThreadsAllRun) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::future<int>> done;
  for (int t = 0; t < kThreads; ++t) {
    done.push_back(std::async(std::launch::async, [] {
      int ok = 0;
      ProcessOptions options;
      options.env = {{"KL_N", "x"}};
      options.timeout = std::chrono::seconds(30);
      for (int i = 0; i < kEach; ++i) {
        std::vector<std::string> garbage(64, std::string(100, 'g'));  // keep the allocator busy meanwhile
        auto r = kl::testing::Run("/bin/echo", {"hello"}, options);
        if (r.exit_code == 0 && r.out == "hello\n") ++ok;
      }
      return ok;
    }));
  }
  for (auto& d : done) EXPECT_EQ(d.get(), kEach);
}

}  // namespace
}  // namespace kl::testing
