#include "kube/watch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "sim_fixture.h"

namespace kl::kube {
namespace {

using nlohmann::json;
using testing::SimTest;

TEST_F(SimTest, WatchDeliversChangesInOrder) {
  auto cms = ConfigMaps("ns");
  auto list = cms.List();
  ASSERT_TRUE(list.has_value());
  WatchOptions wo;
  wo.resource_version = (*list)["metadata"]["resourceVersion"];
  wo.allow_watch_bookmarks = true;
  auto w = cms.Watch(wo);
  ASSERT_TRUE(w.has_value()) << w.error().Message();

  json cm = ConfigMap("ns", "w");
  auto created = cms.Create(cm);
  ASSERT_TRUE(created.has_value());
  (*created)["data"]["k"] = "2";
  ASSERT_TRUE(cms.Update(*created).has_value());
  ASSERT_TRUE(cms.Delete("w").has_value());

  std::vector<WatchEventType> types;
  auto run = (*w)->Run([&](WatchEvent& ev) {
    if (ev.type == WatchEventType::kBookmark) return true;
    types.push_back(ev.type);
    EXPECT_EQ(ev.object["metadata"]["name"], "w");
    return types.size() < 3;
  });
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(types,
            (std::vector<WatchEventType>{WatchEventType::kAdded, WatchEventType::kModified, WatchEventType::kDeleted}));
}

TEST_F(SimTest, MetadataOnlyWatchAndSelectors) {
  auto cms = ConfigMaps("ns");
  WatchOptions wo;
  wo.label_selector = "app=x";
  wo.metadata_only = true;
  auto w = cms.Watch(wo);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(cms.Create(ConfigMap("ns", "skip", {{"app", "y"}})).has_value());
  ASSERT_TRUE(cms.Create(ConfigMap("ns", "take", {{"app", "x"}})).has_value());
  auto ev = (*w)->Next();
  ASSERT_TRUE(ev.has_value() && ev->has_value());
  EXPECT_EQ((*ev)->type, WatchEventType::kAdded);
  EXPECT_EQ((*ev)->object["metadata"]["name"], "take");
  EXPECT_EQ((*ev)->object["kind"], "PartialObjectMetadata");
  EXPECT_FALSE((*ev)->object.contains("data"));
  bool asked = false;
  for (const auto& r : srv_->Requests()) asked |= r.verb == "watch" && r.accept == kAcceptPartialObjectMetadata;
  EXPECT_TRUE(asked);
}

TEST_F(SimTest, WatchTimeoutEndsCleanly) {
  WatchOptions wo;
  wo.timeout_seconds = 1;
  wo.resource_version = std::to_string(srv_->store().CurrentRevision());
  auto w = ConfigMaps("ns").Watch(wo);
  ASSERT_TRUE(w.has_value());
  auto ev = (*w)->Next();
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_FALSE(ev->has_value());
}

TEST_F(SimTest, TooOldResourceVersionArrivesAsGoneError) {
  auto cms = ConfigMaps("ns");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cms.Create(ConfigMap("ns", "o" + std::to_string(i))).has_value());
  srv_->store().Compact();
  WatchOptions wo;
  wo.resource_version = "1";
  auto w = cms.Watch(wo);
  if (!w) {
    EXPECT_TRUE(IsGone(w.error())) << w.error().Message();
    return;
  }
  auto ev = (*w)->Next();
  ASSERT_TRUE(ev.has_value() && ev->has_value());
  ASSERT_TRUE((*ev)->IsError());
  EXPECT_TRUE(IsGone((*ev)->AsError().Wrap("watching configmaps")));
}

TEST_F(SimTest, StopFromAnotherThreadUnblocksNext) {
  WatchOptions wo;
  wo.resource_version = std::to_string(srv_->store().CurrentRevision());
  auto w = ConfigMaps("ns").Watch(wo);
  ASSERT_TRUE(w.has_value());
  Watcher* watcher = w->get();
  std::atomic<bool> reading{false};
  std::thread stopper([&] {
    while (!reading.load()) std::this_thread::yield();
    watcher->Stop();
  });
  reading.store(true);
  auto ev = watcher->Next();  // nothing happens on the server: only Stop() can end this
  stopper.join();
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_FALSE(ev->has_value());
}

// A server that starts a chunked watch response, sends one event and drops the connection.
TEST(Watch, BrokenStreamIsReportedAsInterrupted) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread server([listener] {
    int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    char buf[4096];
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string event = R"({"type":"ADDED","object":{"kind":"ConfigMap","metadata":{"name":"x"}}})"
                        "\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", event.size());
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      std::string(size) + "\r\n" + event + "\r\n";
    (void)!write(conn, out.data(), out.size());
    close(conn);  // no terminating chunk
  });
  RestConfig cfg;
  cfg.host = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto rest = RestClient::New(cfg);
  ASSERT_TRUE(rest.has_value());
  auto w = ResourceClient(*rest, {"", "v1", "configmaps"}, "ns").Watch();
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  auto first = (*w)->Next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->object["metadata"]["name"], "x");
  auto broken = (*w)->Next();
  server.join();
  close(listener);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message().rfind("watch: stream interrupted: ", 0), 0u) << broken.error().Message();
}

// The lines of a stream, given in advance.
class LinesStream final : public ResponseStream {
 public:
  explicit LinesStream(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  Result<std::optional<std::string>> NextLine() override {
    if (next_ == lines_.size()) return std::optional<std::string>{};
    return std::optional<std::string>(lines_[next_++]);
  }
  void Stop() override {}
  [[nodiscard]] bool Stopped() const override { return false; }

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

// Each line follows an ADDED event; the stream must stop at it with a decode error, or deliver it.
TEST(Watch, DecodesTheFiveTypesAndRejectsAnyOther) {
  struct Case {
    std::string line;
    std::optional<WatchEventType> want;  // nullopt: a decode error
  };
  const std::vector<Case> cases = {
      {R"({"type":"MODIFIED","object":{"metadata":{"name":"m"}}})", WatchEventType::kModified},
      {R"({"type":"DELETED","object":{"metadata":{"name":"m"}}})", WatchEventType::kDeleted},
      {R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"9"}}})", WatchEventType::kBookmark},
      {R"({"type":"ERROR","object":{"kind":"Status","code":410,"reason":"Expired"}})", WatchEventType::kError},
      {R"({"type":"added","object":{}})", std::nullopt},
      {R"({"type":"SYNC","object":{}})", std::nullopt},
      {R"({"type":"","object":{}})", std::nullopt},
      {R"({"type":7,"object":{}})", std::nullopt},
      {R"({"object":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    Watcher w(std::make_unique<LinesStream>(
                  std::vector<std::string>{R"({"type":"ADDED","object":{"metadata":{"name":"a"}}})", c.line}),
              false);
    auto first = w.Next();
    ASSERT_TRUE(first.has_value() && first->has_value()) << c.line;
    EXPECT_EQ((*first)->type, WatchEventType::kAdded);
    EXPECT_EQ((*first)->object["metadata"]["name"], "a");
    auto second = w.Next();
    if (!c.want) {
      ASSERT_FALSE(second.has_value()) << c.line;
      EXPECT_TRUE(IsKind(second.error(), ErrorKind::kDecode)) << second.error().Message();
      EXPECT_EQ(second.error().Message(), "watch: unable to decode an event from the watch stream");
      continue;
    }
    ASSERT_TRUE(second.has_value() && second->has_value()) << c.line;
    EXPECT_EQ((*second)->type, *c.want) << c.line;
  }
}

}  // namespace
}  // namespace kl::kube
