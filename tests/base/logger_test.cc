/*
 * Checks the log lines a Logger produces through its Sink, down to field order, quoting and
 * verbosity. Most tests collect lines in memory through Capture, with a fixed clock so that whole
 * lines can be compared. Two tests write from several threads at once, one into Capture and one
 * into a pipe put in place of standard error, and then check that each line arrived whole and
 * once. The last test covers the separate textlog format.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/textlog.h"

namespace kl::log {
namespace {

// The sink's write callback keeps a pointer to this object, so a Capture must outlive every logger
// built from it; the tests declare it first for that reason. The callback copies each line,
// because the view it receives need not last beyond the call.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<const Sink> MakeSink(int max_verbosity = 1, bool stacks = false) {
    Sink::Options o;
    o.max_verbosity = max_verbosity;
    o.stacktraces = stacks;
    o.write = [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
    o.now = [] { return std::time_t{1709622489}; };
    return std::make_shared<const Sink>(o);
  }
};

TEST(LoggerTest, FieldOrderAndNames) {
  Capture cap;
  Logger root(cap.MakeSink());
  // Names are joined with a dot, and the values bound here come out before those passed to Info.
  // The caller is cut to its last directory and file, so /src/operator/manager.cc becomes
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
  l.V(1).Info("debug line", {}, SourceLoc{"a/b.cc", 1});
  // Level 2 is above the sink's maximum of 1, so this line is dropped and only the debug one is
  // counted.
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
  // rfind with position 0 tests for a prefix. The stack trace differs from build to build, so only
  // the text up to its key is compared.
  EXPECT_EQ(line.rfind("ts=2024-03-05T07:08:09Z level=error logger=setup caller=x/y.cc:3 "
                       "msg=\"unable to start manager\" k=v error=\"ctx: boom\" stacktrace=",
                       0),
            0U);
}

TEST(LoggerTest, NoOpLoggerWritesNothingAndDoesNotCrash) {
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
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) l.Info("message with blanks", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(cap.lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : cap.lines) {
    EXPECT_EQ(line.rfind("ts=", 0), 0U);
    // The first newline must also be the last character, which rules out two lines joined in a
    // single write.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

// Standard error as a pipe, as a container's is: short lines go out without waiting for each other,
// and a line longer than PIPE_BUF (which the kernel may split) must still arrive whole among them.
TEST(LoggerTest, LinesToStandardErrorArriveWholeShortAndLong) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // Once the original write end is closed, standard error is the pipe's only writer. Restoring it
  // later is therefore what ends the reader's loop; another open write end would leave join
  // waiting forever.
  ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  ::close(fds[1]);
  std::string received;
  // The reader has to run before the writers start, since a full pipe blocks them until someone
  // drains it.
  std::thread reader([&] {
    char buf[1024];  // small reads, so that the pipe fills and long writes are taken in pieces
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
  });

  Sink::Options o;
  o.stacktraces = false;
  o.now = [] { return std::time_t{1709622489}; };
  Logger l(std::make_shared<const Sink>(o));
  constexpr int kThreads = 6, kLines = 300;
  // 500 bytes past PIPE_BUF, so the padding alone takes a line beyond the size the kernel writes
  // atomically.
  const std::string padding(PIPE_BUF + 500, 'p');
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 10 == 0) {
          l.Info("long", {{"thread", t}, {"i", i}, {"padding", padding}});
        } else {
          l.Info("short", {{"thread", t}, {"i", i}});
        }
      }
    });
  }
  // All writers must finish before standard error is restored, or late lines would miss the pipe.
  for (auto& th : threads) th.join();
  ::dup2(saved, STDERR_FILENO);  // the last writer of the pipe goes: the reader sees its end
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  // One "thread/i" entry for each line sent, 6 * 300 = 1800 in all; each line read back removes
  // its own.
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      expected.insert(std::to_string(t) + "/" + std::to_string(i));
    }
  }
  std::istringstream in(received);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    auto thread_at = line.find(" thread=");
    auto i_at = line.find(" i=");
    ASSERT_EQ(line.rfind("ts=", 0), 0U) << line.substr(0, 80);
    ASSERT_NE(thread_at, std::string::npos) << line.substr(0, 80);
    ASSERT_NE(i_at, std::string::npos) << line.substr(0, 80);
    // " thread=" is 8 characters long, so the value starts at thread_at + 8 and runs to the next
    // blank. With " thread=3 i=10" that blank is 9 past thread_at, leaving one character.
    std::string t = line.substr(thread_at + 8, line.find(' ', thread_at + 1) - thread_at - 8);
    auto i_end = line.find(' ', i_at + 1);
    // In short lines i is the last field and runs to the end; in long ones the padding follows it.
    std::string i = line.substr(i_at + 3, i_end == std::string::npos ? std::string::npos : i_end - i_at - 3);
    ASSERT_TRUE(!i.empty() && i.find_first_not_of("0123456789") == std::string::npos) << line.substr(0, 120);
    bool is_long = std::stoi(i) % 10 == 0;
    EXPECT_EQ(line.find(is_long ? " msg=long " : " msg=short "), line.find(" msg=")) << line.substr(0, 120);
    if (is_long) {
      EXPECT_EQ(line.substr(line.size() - padding.size()), padding) << line.substr(0, 120);
    }
    // erase returns 0 for an entry already removed or never sent, so a duplicate fails here, and a
    // lost line is left in the set for the final check.
    EXPECT_EQ(expected.erase(t.append("/").append(i)), 1U) << "a line twice or torn: " << line.substr(0, 120);
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_TRUE(expected.empty());
}

TEST(TextLogTest, WarningLine) {
  // The timestamp is quoted here, unlike the Logger's ts field, while the bare words in the second
  // call are not.
  EXPECT_EQ(textlog::FormatEntry("2024-05-01T10:00:00Z", "warning", "Warning: Using x. Supported version: [v1]"),
            "time=\"2024-05-01T10:00:00Z\" level=warning msg=\"Warning: Using x. Supported version: [v1]\"\n");
  EXPECT_EQ(textlog::FormatEntry("t", "warning", "bare"), "time=t level=warning msg=bare\n");
}

}  // namespace
}  // namespace kl::log
