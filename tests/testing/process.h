// Runs a program as a child process and captures what it wrote: the way end-to-end tests drive the
// real kessaro-lumora binary and kubectl.
#pragma once

#include <chrono>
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
