#include "runtime/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kl::runtime {

namespace {

std::atomic<int> g_signals{0};
int g_pipe[2] = {-1, -1};

extern "C" void OnSignal(int) {
  if (g_signals.fetch_add(1) >= 1) _exit(1);  // second signal: leave at once
  char c = 1;
  [[maybe_unused]] auto n = write(g_pipe[1], &c, 1);
}

}  // namespace

std::stop_token SetupSignalHandler() {
  static std::stop_source source;
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe(g_pipe) != 0) std::abort();
    fcntl(g_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(g_pipe[1], F_SETFD, FD_CLOEXEC);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // The handler only writes a byte; this thread turns it into the stop request.
    std::thread([] {
      char c = 0;
      while (read(g_pipe[0], &c, 1) < 0) {
      }
      source.request_stop();
    }).detach();
  });
  return source.get_token();
}

}  // namespace kl::runtime
