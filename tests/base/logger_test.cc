/*
 * Checks the exact text of log lines and which calls produce one. A Logger built on a Capture
 * passes each finished line to the sink's write callback, which stores it for the test to compare.
 * The clock is fixed, so whole lines can be matched. Names, values and verbosity are set on
 * derived loggers that write to the same sink.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/textlog.h"

namespace kl::log {
namespace {

// Collects lines in memory. The sink's callback holds a pointer to this object, so a Capture has
// to outlive every logger that still writes through it.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<const Sink> MakeSink(int max_verbosity = 1, bool stacks = false) {
    Sink::Options o;
    o.max_verbosity = max_verbosity;
    o.stacktraces = stacks;
    o.write = [this](std::string_view l) {
      // Writers may be on several threads, and a vector does not allow concurrent growth. The view
      // is copied into an owned string, so the stored line does not depend on the caller's buffer.
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
    // This second is 2024-03-05T07:08:09Z, the time in the expected lines.
    o.now = [] { return std::time_t{1709622489}; };
    return std::make_shared<const Sink>(o);
  }
};

TEST(LoggerTest, FieldOrderAndNames) {
  Capture cap;
  Logger root(cap.MakeSink());
  // Names are joined with a dot, and values bound here come before those given in the call. The
  // caller keeps only the last directory and the file, so /src/operator/manager.cc becomes
  // operator/manager.cc.
  Logger l = root.WithName("controllers").WithName("KessaroService").WithValues({{"kessaroservice", "ns/default"}});
  l.Info("starting manager", {{"count", 2}}, SourceLoc{"/src/operator/manager.cc", 42});
  ASSERT_EQ(cap.lines.size(), 1U);
  EXPECT_EQ(cap.lines[0],
            "ts=2024-03-05T07:08:09Z level=info logger=controllers.KessaroService caller=operator/manager.cc:42 "
            "msg=\"starting manager\" kessaroservice=ns/default count=2\n");
}

TEST(LoggerTest, QuotesOnlyWhenNeeded) {
  struct Case {
    Value v;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"x\"", "\"say \\\"x\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"back\\slash", "back\\\\slash"},
      {std::string("bad\xff"), "\"bad\\ufffd\""},
      {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},  // runes past ASCII as they are
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\x01"), "\"nul\\u0001\""},
      {std::string("del\x7f"), "\"del\x7f\""},                  // quoted, not escaped
      {std::string("sub\xef\xbf\xbd"), "\"sub\xef\xbf\xbd\""},  // a valid U+FFFD is kept
      {true, "true"},
      {-5, "-5"},
      {Seconds{1.5}, "1.5"},
      {std::vector<std::string>{"a", "b"}, "[a,b]"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeValue(c.v), c.want) << c.want;
}

TEST(LoggerTest, VerbosityLevels) {
  Capture cap;
  Logger l(cap.MakeSink(/*max_verbosity=*/1));
  // With a limit of 1 this line passes and is labelled debug; the one at level 2 is dropped.
  l.V(1).Info("debug line", {}, SourceLoc{"a/b.cc", 1});
  l.V(2).Info("trace line", {}, SourceLoc{"a/b.cc", 2});
  ASSERT_EQ(cap.lines.size(), 1U);
  EXPECT_NE(cap.lines[0].find("level=debug"), std::string::npos);
  EXPECT_NE(cap.lines[0].find("msg=\"debug line\""), std::string::npos);
}

TEST(LoggerTest, ErrorCarriesErrorAndStacktraceLast) {
  Capture cap;
  Logger l(cap.MakeSink(1, /*stacks=*/true));
  l.WithName("setup").Error(kl::Error::New("boom").Wrap("ctx"), "unable to start manager", {{"k", "v"}},
                            SourceLoc{"x/y.cc", 3});
  ASSERT_EQ(cap.lines.size(), 1U);
  const std::string& line = cap.lines[0];
  // Only the start of the line is compared, because the stack after "stacktrace=" varies. The
  // error and the stack come after the caller's own fields.
  EXPECT_EQ(line.rfind("ts=2024-03-05T07:08:09Z level=error logger=setup caller=x/y.cc:3 "
                       "msg=\"unable to start manager\" k=v error=\"ctx: boom\" stacktrace=",
                       0),
            0U);
}

TEST(LoggerTest, NoOpLoggerWritesNothingAndDoesNotCrash) {
  // A default-built logger has been given no sink, and both kinds of call must cope with that.
  Logger l;
  l.Info("x");
  l.Error(kl::Error::New("e"), "y");
  EXPECT_FALSE(l.Enabled());
}

TEST(LoggerTest, ConcurrentLinesNeverInterleave) {
  Capture cap;
  Logger l(cap.MakeSink());
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is taken by value because the loop changes it; the logger is shared by
    // reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) l.Info("message with blanks", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  // After the joins the lines can be read without the lock. 4 threads times 200 calls must give
  // 800 lines.
  ASSERT_EQ(cap.lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : cap.lines) {
    EXPECT_EQ(line.rfind("ts=", 0), 0U);
    // The first newline is also the last character, so two lines run together would fail.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

TEST(TextLogTest, WarningLine) {
  EXPECT_EQ(textlog::FormatEntry("2024-05-01T10:00:00Z", "warning", "Warning: Using x. Supported version: [v1]"),
            "time=\"2024-05-01T10:00:00Z\" level=warning msg=\"Warning: Using x. Supported version: [v1]\"\n");
  // With no character that calls for quotes, both time and message stay bare, unlike the entry
  // before.
  EXPECT_EQ(textlog::FormatEntry("t", "warning", "bare"), "time=t level=warning msg=bare\n");
}

}  // namespace
}  // namespace kl::log
