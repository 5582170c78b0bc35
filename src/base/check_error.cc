/*
 * Ends the process with exit code 1 on an error, flushing standard output first so that earlier
 * output precedes the message when both streams share a destination.
 */
#include "base/check_error.h"

#include <cstdio>
#include <cstdlib>

namespace kl {

void CheckError(const Error& error) {
  if (!error.IsCancellationItself()) {
    std::string line = "An error occurred: " + error.Message() + "\n";
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(1);
}

void CheckError(const Result<>& result) {
  if (result) return;
  CheckError(result.error());
}

}  // namespace kl
