// Runs a program as a child process and captures what it wrote: the way end-to-end tests drive the
// real kessaro-lumora binary and kubectl.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kl::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or the time-out
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the current environment
  std::vector<std::string> unset_env;
  std::optional<std::string> cwd;
  std::optional<std::string> argv0;  // name the program is started under
  std::chrono::seconds timeout{60};
};

ProcessResult Run(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options = {});

// A program left running in the background (an operator process under test), its standard output and
// error going to files that tests read while it runs. Killed (SIGKILL) when the object goes.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const ProcessOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  [[nodiscard]] int pid() const { return pid_; }
  // What the process has written so far.
  [[nodiscard]] std::string Out() const;
  [[nodiscard]] std::string Err() const;
  // Waits until `predicate` holds for Out() + Err() (true) or the time-out passed or the process
  // ended (false).
  bool WaitForOutput(const std::function<bool(const std::string& out, const std::string& err)>& predicate,
                     std::chrono::milliseconds timeout) const;
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout) const;
  void Signal(int signal) const;
  // Waits for the exit; the exit code, or -1 when killed by a signal or still running at the time-out.
  int Wait(std::chrono::milliseconds timeout);
  [[nodiscard]] bool Running();

 private:
  int pid_ = -1;
  std::string dir_;
  std::optional<int> exit_code_;
};

// A fresh temporary directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  // Writes a file below the directory and returns its full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace kl::testing
