/*
 * Pins the exact text a metrics registry exposes, so that a formatting change shows up as a string
 * mismatch. One test covers number and label escaping alone, the next sends samples through
 * counters, gauges and a histogram into a single Render. The last reads the running process's own
 * figures and can only check them against loose bounds.
 */
#include "runtime/metrics.h"

#include <gtest/gtest.h>

namespace kl::runtime {
namespace {

TEST(MetricsFormatTest, ValuesPrintLikeGo) {
  struct Case {
    double v;
    const char* text;
  };
  // The switch to exponent form is the edge under test: 1e20 is still written out in full while
  // 1e21 is not, and 0.0001 stays decimal while 1e-08 does not.
  for (const auto& c : std::vector<Case>{{1e-08, "1e-08"},
                                         {0.0001, "0.0001"},
                                         {0.005, "0.005"},
                                         {1, "1"},
                                         {1000, "1000"},
                                         {0.5, "0.5"},
                                         {1.25, "1.25"},
                                         {1e21, "1e+21"},
                                         {1e20, "100000000000000000000"},
                                         {0, "0"},
                                         {-2.5, "-2.5"},
                                         {std::numeric_limits<double>::infinity(), "+Inf"}}) {
    EXPECT_EQ(metrics::FormatValue(c.v), c.text) << c.v;
  }
  EXPECT_EQ(metrics::FormatValue(123456789), "123456789");
  EXPECT_EQ(metrics::EscapeLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(MetricsRegistryTest, RendersFamiliesSortedWithHistogramBuckets) {
  metrics::Registry reg;
  reg.Counters("z_total", "Last.", {"l"}).With({"x\"y"}).Inc(2);
  // Buckets are cumulative: 0.05 falls under 0.1, 0.5 only under 1, and 7 only under +Inf, giving
  // 1, 2, 3 and a sum of 7.55.
  auto& h = reg.Histograms("a_seconds", "First.", {"c"}, {0.1, 1}).With({"ctl"});
  h.Observe(0.05);
  h.Observe(0.5);
  h.Observe(7);
  reg.Gauges("m_gauge", "Middle.", {}).With({}).Set(3);
  // No With call follows, so the family has no series and must be absent from the output, HELP and
  // TYPE lines included.
  reg.Counters("empty_total", "Never used.", {"l"});
  EXPECT_EQ(reg.Render(),
            "# HELP a_seconds First.\n"
            "# TYPE a_seconds histogram\n"
            "a_seconds_bucket{c=\"ctl\",le=\"0.1\"} 1\n"
            "a_seconds_bucket{c=\"ctl\",le=\"1\"} 2\n"
            "a_seconds_bucket{c=\"ctl\",le=\"+Inf\"} 3\n"
            "a_seconds_sum{c=\"ctl\"} 7.55\n"
            "a_seconds_count{c=\"ctl\"} 3\n"
            "# HELP m_gauge Middle.\n"
            "# TYPE m_gauge gauge\n"
            "m_gauge 3\n"
            "# HELP z_total Last.\n"
            "# TYPE z_total counter\n"
            "z_total{l=\"x\\\"y\"} 2\n");
}

TEST(MetricsRegistryTest, ProcessFiguresComeFromProc) {
  auto s = metrics::ReadProcessStats();
  EXPECT_GT(s.resident_memory_bytes, 1024 * 1024);
  EXPECT_GT(s.start_time_seconds, 1.6e9);
  EXPECT_GE(s.cpu_seconds, 0);
}

}  // namespace
}  // namespace kl::runtime
