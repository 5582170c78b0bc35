/*
 * Starts children by fork and exec and collects their output in two ways. Run reads two pipes
 * until both close or the deadline passes, then reaps the child; BackgroundProcess sends output to
 * files in a temporary directory, which can be read again from the start at any time. Both build
 * an ExecPlan before forking. An exit status can be reaped only once, so Wait keeps it in
 * exit_code_, which the other methods check before they use the pid.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace kl::testing {
namespace {

// Everything the child needs, built in the parent: between fork and exec a multi-threaded parent's
// child may only make async-signal-safe calls. Allocating there (setenv, a vector) deadlocks whenever
// another thread held the allocator's lock at the fork, and the child then hangs until its time-out.
class ExecPlan {
 public:
  ExecPlan(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options)
      : program_(program), cwd_(options.cwd.value_or("")) {
    strings_.push_back(options.argv0.value_or(program));
    for (const auto& a : args) strings_.push_back(a);
    argc_ = strings_.size();
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      // Cut at the first '=', so "A=b=c" gives the name "A".
      std::string name = entry.substr(0, entry.find('='));
      bool replaced = options.env.count(name) > 0 ||
                      std::find(options.unset_env.begin(), options.unset_env.end(), name) != options.unset_env.end();
      if (!replaced) strings_.push_back(std::move(entry));
    }
    // Added after the filter above, so a name in both env and unset_env ends up set.
    for (const auto& [k, v] : options.env) strings_.push_back(k + "=" + v);
    // Pointers are taken only after the last push_back, since growth of strings_ can move the
    // characters. With two arguments argc_ is 3: indexes 0 to 2 go to argv_, the rest to envp_.
    for (std::size_t i = 0; i < strings_.size(); ++i) (i < argc_ ? argv_ : envp_).push_back(strings_[i].data());
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
  }

  ExecPlan(const ExecPlan&) = delete;  // argv_ and envp_ point into strings_
  ExecPlan& operator=(const ExecPlan&) = delete;

  // In the forked child: standard output and error to the given descriptors, standard input from
  // /dev/null, nothing else of the parent's open (its listening sockets, other children's pipes), the
  // directory of the options, then the program. Never returns.
  [[noreturn]] void Exec(int out_fd, int err_fd, int devnull) const {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::dup2(devnull, STDIN_FILENO);
    ::close_range(3, ~0U, 0);
    // A failed chdir and a failed execve both end in 127. _exit skips the exit handlers and stdio
    // buffers inherited from the parent.
    if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) ::_exit(127);
    ::execve(program_.c_str(), argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::string program_;
  std::string cwd_;
  std::vector<std::string> strings_;  // arguments, then the environment
  std::size_t argc_ = 0;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace

ProcessResult Run(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options) {
  ExecPlan plan(program, args, options);
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these ends out of programs other threads start meanwhile; the copies dup2
  // makes in Exec lack the flag and survive.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return {};
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  // Only the parent gets past this line. It must close its own write ends, or the reads below
  // would never see end of file.
  if (pid == 0) plan.Exec(out_pipe[1], err_pipe[1], devnull);
  ::close(devnull);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  // Ends when both pipes close, not when the child exits: a grandchild that inherited one keeps
  // the loop going until the deadline.
  while (open_fds > 0) {
    // Recomputed each round, so the time-out covers the whole run. A remainder of 0.9 ms truncates
    // to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up may come without POLLIN, so any event leads to a read, which then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, and the clean-up loop skips them.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // After a time-out the code stays -1, but output read so far is kept.
  if (!killed && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const ProcessOptions& options) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kl-proc-XXXXXX").string();
  // On failure pid_ stays -1 and dir_ empty, which the destructor, Signal, Wait and Running all
  // check.
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  dir_ = tmpl;
  ExecPlan plan(program, args, options);
  int out_fd = ::open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = ::fork();
  if (pid_ == 0) plan.Exec(out_fd, err_fd, devnull);
  ::close(out_fd);
  ::close(err_fd);
  ::close(devnull);
}

BackgroundProcess::~BackgroundProcess() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

namespace {
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

std::string BackgroundProcess::Out() const { return Slurp(dir_ + "/stdout"); }
std::string BackgroundProcess::Err() const { return Slurp(dir_ + "/stderr"); }

bool BackgroundProcess::WaitForOutput(
    const std::function<bool(const std::string& out, const std::string& err)>& predicate,
    std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate(Out(), Err())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    siginfo_t info{};
    // WNOWAIT leaves the exit status for Wait to collect. While the child runs, waitid also
    // returns 0, but si_pid stays 0.
    if (pid_ <= 0 || exit_code_ ||
        (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)) {
      // Reads once more, for output written between the first check and the exit.
      return predicate(Out(), Err());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool BackgroundProcess::WaitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForOutput([&](const std::string&, const std::string& err) { return err.find(text) != std::string::npos; },
                       timeout);
}

void BackgroundProcess::Signal(int signal) const {
  if (pid_ > 0 && !exit_code_) ::kill(pid_, signal);
}

int BackgroundProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by signal is stored as -1, whereas a time-out returns -1 and stores nothing; Running
      // tells them apart.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return *exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool BackgroundProcess::Running() {
  if (pid_ <= 0) return false;
  // A zero time-out still makes one waitpid call, which reaps a finished child.
  Wait(std::chrono::milliseconds(0));
  return !exit_code_;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kl-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  // Lets name hold subdirectories, such as "a/b.yaml".
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

}  // namespace kl::testing
