#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "installer/resources.h"

namespace kl::installer {
namespace {

// The service and guest-cluster reconcilers may generate sets at the same time; both read the
// shared stored definitions, including their first decoding.
TEST(ConcurrentGenerationTest, ParallelGenerationsGiveTheSameSet) {
  KessaroOptions options = *NewInstallOptions().AsKessaroOptions();
  options.SecretData = "creds";
  options.UseNodeAgent = true;
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::vector<nlohmann::json> last(kThreads);
  std::vector<std::string> reports(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::ostringstream out;
      for (int r = 0; r < kRounds; ++r) last[static_cast<size_t>(t)] = AllResources(options, out);
      reports[static_cast<size_t>(t)] = out.str();
    });
  }
  for (auto& th : threads) th.join();
  const nlohmann::json expected = AllResources(options);
  EXPECT_EQ(expected["items"].size(), 21U);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(last[static_cast<size_t>(t)], expected) << "thread " << t;
    EXPECT_EQ(reports[static_cast<size_t>(t)], "") << "thread " << t;
  }
}

}  // namespace
}  // namespace kl::installer
