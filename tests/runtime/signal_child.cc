// Child process for the signal tests: sets up the stop signal, reports "ready" on stdout, waits for
// the stop, reports "stopping", then either exits 0 or (with "--slow") keeps "stopping" for up to ten
// seconds so a second signal can end it.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/signals.h"

int main(int argc, char** argv) {
  bool slow = argc > 1 && std::strcmp(argv[1], "--slow") == 0;
  auto stop = kl::runtime::SetupSignalHandler();
  std::printf("ready\n");
  std::fflush(stdout);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(m);
  if (!cv.wait_for(l, stop, std::chrono::seconds(20), [] { return false; }) && !stop.stop_requested()) return 3;
  std::printf("stopping\n");
  std::fflush(stdout);
  if (slow) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 4;
  }
  return 0;
}
