// The kubesim executable as scripts and people run it: started, left idle, stopped with SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/process.h"

namespace kl::kubesim {
namespace {

// A TCP connection that sends nothing, closed when it goes out of scope.
class IdleConnection {
 public:
  explicit IdleConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~IdleConnection() { ::close(fd_); }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  [[nodiscard]] bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

int PortOf(const std::string& err) {
  const std::string prefix = "kubesim: serving https://127.0.0.1:";
  auto at = err.find(prefix);
  return at == std::string::npos ? 0 : std::stoi(err.substr(at + prefix.size()));
}

// Stop must end however long the server sat idle: a reaper tick due at the moment of the stop once
// re-armed itself and kept the process alive. Idle times are spread over more than one tick, and some
// cycles hold an idle connection open.
TEST(KubesimBinaryTest, FiftyStartIdleSigtermCyclesAllExit) {
  kl::testing::TempDir dir;
  int exited = 0;
  for (int i = 0; i < 50; ++i) {
    kl::testing::BackgroundProcess sim(KUBESIM_BINARY, {"--port", "0", "--data-dir", dir.path()});
    ASSERT_TRUE(sim.WaitForErr("kubesim: serving https://127.0.0.1:", std::chrono::seconds(60)))
        << "cycle " << i << ": " << sim.Err();
    std::optional<IdleConnection> idle;
    if (i % 3 == 0) {
      idle.emplace(PortOf(sim.Err()));
      ASSERT_TRUE(idle->connected()) << "cycle " << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds((i * 37) % 250));
    sim.Signal(SIGTERM);
    int code = sim.Wait(std::chrono::seconds(20));
    EXPECT_EQ(code, 0) << "cycle " << i << " (-1: still running 20 s after SIGTERM): " << sim.Err();
    if (code == 0) ++exited;
  }
  EXPECT_EQ(exited, 50);
}

}  // namespace
}  // namespace kl::kubesim
