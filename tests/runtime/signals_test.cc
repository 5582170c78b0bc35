/*
 * Runs a real child process and sends it signals, because the behaviour under test ends the
 * process. The child's printed lines act as the synchronisation: a test reads a line before it
 * sends the next signal, then judges the exit code.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

extern char** environ;

namespace {

// A child running signal_child with its stdout on a pipe.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  explicit Child(bool slow) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string path = SIGNAL_CHILD_PATH;
    char* argv[] = {path.data(), const_cast<char*>(slow ? "--slow" : "--fast"), nullptr};
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end must go, or reading would never reach end of file after
    // the child exits.
    close(fds[1]);
    out = fdopen(fds[0], "r");
  }
  // The next line the child printed (blocks; the child ends itself within 20 s).
  std::string Line() {
    char buf[64] = {};
    if (fgets(buf, sizeof buf, out) == nullptr) return "";
    return buf;
  }
  // A child killed by a signal gives 128 plus its number, so SIGTERM would read as 143 and not
  // pass for an exit code. Clearing pid keeps the destructor from signalling a process already
  // reaped.
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out != nullptr) fclose(out);
  }
};

TEST(SignalsTest, FirstSignalStopsCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    Child c(/*slow=*/false);
    // Signalling before this line could hit the child while the default action, sudden death, is
    // still in place.
    ASSERT_EQ(c.Line(), "ready\n");
    kill(c.pid, sig);
    EXPECT_EQ(c.Line(), "stopping\n");
    EXPECT_EQ(c.Wait(), 0) << "signal " << sig;
  }
}

TEST(SignalsTest, SecondSignalExitsAtOnceWithCodeOne) {
  Child c(/*slow=*/true);
  ASSERT_EQ(c.Line(), "ready\n");
  kill(c.pid, SIGTERM);
  ASSERT_EQ(c.Line(), "stopping\n");
  auto started = std::chrono::steady_clock::now();
  kill(c.pid, SIGINT);
  // The slow child would return 4 after its sleep, so 1 can only come from the second signal.
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "did not wait for the slow stop";
}

}  // namespace
