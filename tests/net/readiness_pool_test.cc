// The pool's promises, on socket pairs: one thread at a time serves an item, readiness that comes
// while it is served is never lost, and an item that has gone is never handed out again, even as its
// slot serves the next one.
#include "net/readiness_pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace kl::net {
namespace {

using namespace std::chrono_literals;

struct Item {
  int fd = -1;
  std::atomic<bool> busy{false};
  std::atomic<std::size_t> bytes{0};  // read so far
  // Set by the writer before it closes its end: the end of the stream tells the reader so through
  // the kernel, this tells ThreadSanitizer.
  std::atomic<bool> written{false};
  std::size_t* total = nullptr;
};

// Both ways of handing out work: a poller that wakes another to poll before it serves, and one that
// serves quick items itself.
class ReadinessPoolTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Handoff, ReadinessPoolTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Quick" : "MayBlock"; });

TEST_P(ReadinessPoolTest, OneThreadAtATimeAndNoReadinessLostAcrossGenerations) {
  std::atomic<int> overlaps{0};
  std::atomic<int> gone{0};
  std::atomic<int> calls{0};
  ReadinessPool pool(
      [&](void* p) {
        auto* item = static_cast<Item*>(p);
        int call = ++calls;
        if (item->busy.exchange(true)) ++overlaps;
        char buf[64];
        for (;;) {
          ssize_t n = ::recv(item->fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) {
            item->bytes += static_cast<std::size_t>(n);  // the writer sends the next byte now
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Now and then go on working after the last read, as a server answering a request does:
            // the next byte arrives meanwhile, and its readiness must bring this item back.
            if (call % 3 == 0) std::this_thread::sleep_for(100us);
            item->busy = false;
            return ReadinessPool::After::kWait;
          }
          // The writer has finished: the item goes, and with it the memory a stale hand-out would touch.
          while (!item->written.load(std::memory_order_acquire)) std::this_thread::yield();
          *item->total = item->bytes;
          ::close(item->fd);
          delete item;
          ++gone;
          return ReadinessPool::After::kGone;
        }
      },
      8, GetParam());
  ASSERT_TRUE(pool.Start());

  constexpr int kItems = 12;
  constexpr int kWrites = 300;
  for (int round = 0; round < 3; ++round) {  // later rounds reuse the slots of the earlier ones
    std::vector<int> writers(kItems);
    std::vector<Item*> items(kItems);
    std::vector<std::size_t> totals(kItems, 0);
    for (int i = 0; i < kItems; ++i) {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      auto* item = new Item;
      item->fd = fds[0];
      item->total = &totals[i];
      items[i] = item;
      writers[i] = fds[1];
      ASSERT_TRUE(pool.Add(fds[0], item));
    }
    // Each writer sends a byte to each of its items and waits until all have read it: a readiness
    // that is lost leaves a byte unread, and its writer waiting.
    std::atomic<bool> stalled{false};
    std::vector<std::thread> threads;
    threads.reserve(3);
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t w = 1; w <= kWrites && !stalled; ++w) {
          for (int i = t; i < kItems; i += 3) {
            char byte = 'x';
            EXPECT_EQ(::send(writers[i], &byte, 1, MSG_NOSIGNAL), 1);
          }
          for (int i = t; i < kItems; i += 3) {
            auto deadline = std::chrono::steady_clock::now() + 5s;
            while (items[i]->bytes < w && !(stalled = std::chrono::steady_clock::now() > deadline)) {
              std::this_thread::yield();
            }
          }
        }
        for (int i = t; i < kItems; i += 3) {
          items[i]->written.store(true, std::memory_order_release);
          ::close(writers[i]);
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_FALSE(stalled) << "a byte was never read: its readiness was lost";
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         gone < (round + 1) * kItems && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(gone, (round + 1) * kItems) << "readiness was lost: an item never saw its writer finish";
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(totals[i], static_cast<std::size_t>(kWrites)) << "item " << i;
  }
  pool.Stop();
  EXPECT_EQ(overlaps, 0) << "two threads served one item at once";
  EXPECT_GT(calls, 3 * kItems);
}

// Serves two socket pairs: the first blocks once readable (until let go, or 10 s), then the second
// gets a byte. Whether the second was served while the first still blocked, within 2 s. `check`: the
// owner calls Check every 20 ms meanwhile, as the HTTP server's monitor does while connections are
// open; `announce`: the blocking item calls BeforeWaiting first, as the API client does.
bool ServedWhileOneBlocks(bool quick, bool check, bool announce) {
  int slow[2];
  int fast[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, slow) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, fast) != 0) {
    ADD_FAILURE() << "socketpair";
    return false;
  }
  std::atomic<bool> slow_started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> fast_served{false};
  ReadinessPool pool(
      [&](void* p) {
        char buf[8];
        if (p == &slow) {
          while (::recv(slow[0], buf, sizeof buf, MSG_DONTWAIT) > 0) {
          }
          if (announce) ReadinessPool::BeforeWaiting();
          slow_started = true;
          for (auto until = std::chrono::steady_clock::now() + 10s;
               !release && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(1ms);
          }
        } else {
          while (::recv(fast[0], buf, sizeof buf, MSG_DONTWAIT) > 0) {
          }
          fast_served = true;
        }
        return ReadinessPool::After::kWait;
      },
      8, quick);
  EXPECT_TRUE(pool.Start());
  EXPECT_TRUE(pool.Add(slow[0], &slow));
  EXPECT_TRUE(pool.Add(fast[0], &fast));
  // The pool's threads are all waiting by now, one of them in epoll.
  std::this_thread::sleep_for(50ms);
  char byte = 'x';
  EXPECT_EQ(::send(slow[1], &byte, 1, MSG_NOSIGNAL), 1);
  for (auto until = std::chrono::steady_clock::now() + 5s; !slow_started && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(slow_started);
  EXPECT_EQ(::send(fast[1], &byte, 1, MSG_NOSIGNAL), 1);
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!fast_served && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    if (check) pool.Check(true);
  }
  bool served = fast_served && !release;
  release = true;
  pool.Stop();
  for (int fd : {slow[0], slow[1], fast[0], fast[1]}) ::close(fd);
  return served;
}

// An item whose serving blocks must not hold up the others: with items that may block, another thread
// polls while it is served, unasked; with quick ones, the owner's next Check hands the polling over.
TEST_P(ReadinessPoolTest, AnItemThatBlocksDoesNotHoldUpTheOthers) {
  bool quick = GetParam();
  EXPECT_TRUE(ServedWhileOneBlocks(quick, /*check=*/quick, /*announce=*/false))
      << "the other item waited behind the one that blocks";
}

// A quick item that says it is about to wait hands the polling over at once, with no check to do it.
TEST(ReadinessPoolQuickTest, AnItemThatSaysItWillWaitDoesNotHoldUpTheOthers) {
  EXPECT_TRUE(ServedWhileOneBlocks(/*quick=*/true, /*check=*/false, /*announce=*/true))
      << "the other item waited behind the one that said it would wait";
}

}  // namespace
}  // namespace kl::net
