/*
 * Checks how recorded events end up as Event objects in FakeApi. A recorder hands each event to
 * the broadcaster's queue, and a writer behind it creates an Event or patches the count of an
 * earlier one. Tests therefore call Flush before they look at the stored objects or the recorded
 * calls. A fake clock supplies the timestamps and decides whether a repeat falls inside the
 * window.
 */
#include "runtime/event_recorder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "fake_api.h"

namespace kl::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeApi;

const Json kService = {{"apiVersion", "operator.example.io/v1alpha1"},
                       {"kind", "KessaroService"},
                       {"metadata", {{"namespace", "svc-ns"}, {"name", "default"}, {"uid", "u-1"}, {"resourceVersion", "7"}}}};

class EventRecorderTest : public ::testing::Test {
 protected:
  // Host and clock are set here whatever the caller passes, so the expected source and timestamps
  // are the same in each test.
  std::unique_ptr<EventBroadcaster> Make(EventBroadcasterOptions o = {}) {
    o.host = "node-1";
    o.clock = clock_;
    return std::make_unique<EventBroadcaster>(api_, std::move(o));
  }
  // Ordered by namespace and name, not by time of writing. Names have a generated part, so tests
  // with several events pick them by content.
  std::vector<Json> Events() {
    std::vector<Json> out;
    for (auto& [k, v] : api_->Objects("Event")) out.push_back(v);
    return out;
  }
  std::shared_ptr<FakeApi> api_ = std::make_shared<FakeApi>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(EventRecorderTest, WritesACoreEventAboutTheObject) {
  auto b = Make();
  auto rec = b->NewRecorder("kessaroservice-controller");
  rec.Eventf(kService, kEventTypeNormal, "Installed", "installed %s %d", "kessaro", 2);
  ASSERT_TRUE(b->Flush(seconds(5)));
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  const Json& e = events[0];
  // The hexadecimal suffix lets several Events about one object coexist in its namespace.
  EXPECT_TRUE(std::regex_match(e["metadata"]["name"].get<std::string>(), std::regex(R"(default\.[0-9a-f]+)")))
      << e.dump();
  EXPECT_EQ(e["metadata"]["namespace"], "svc-ns");
  EXPECT_EQ(e["involvedObject"], Json({{"kind", "KessaroService"},
                                       {"apiVersion", "operator.example.io/v1alpha1"},
                                       {"name", "default"},
                                       {"namespace", "svc-ns"},
                                       {"uid", "u-1"},
                                       {"resourceVersion", "7"}}));
  EXPECT_EQ(e["reason"], "Installed");
  EXPECT_EQ(e["message"], "installed kessaro 2");
  EXPECT_EQ(e["type"], "Normal");
  EXPECT_EQ(e["source"], Json({{"component", "kessaroservice-controller"}, {"host", "node-1"}}));
  EXPECT_EQ(e["count"], 1);
  // A first occurrence has equal timestamps, both at the fake clock's starting time.
  EXPECT_EQ(e["firstTimestamp"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(e["lastTimestamp"], "2026-01-01T00:00:00Z");
}

TEST_F(EventRecorderTest, RepeatsAreCountedOnTheSameEvent) {
  auto b = Make();
  auto rec = b->NewRecorder("c");
  rec.Event(kService, kEventTypeWarning, "Failed", "no storage");
  // Flushing before the clock moves makes sure that this occurrence is written with the time at
  // which it was recorded.
  ASSERT_TRUE(b->Flush(seconds(5)));
  clock_->Advance(seconds(30));
  Json newer = kService;
  newer["metadata"]["resourceVersion"] = "8";  // the object moved on; the event is the same
  rec.Event(newer, kEventTypeWarning, "Failed", "no storage");
  ASSERT_TRUE(b->Flush(seconds(5)));
  clock_->Advance(seconds(30));
  rec.Event(kService, kEventTypeWarning, "Failed", "no storage");
  rec.Event(kService, kEventTypeWarning, "Failed", "another message");
  ASSERT_TRUE(b->Flush(seconds(5)));

  auto events = Events();
  ASSERT_EQ(events.size(), 2u) << "a different message is a different event";
  auto patches = api_->CallsOf("patch", "Event");
  // Three equal events make one create and two patches; the other message makes a second create
  // and no patch.
  ASSERT_EQ(patches.size(), 2u);
  // The patch carries the new total, not an increment, and the time after two steps of 30 s. It
  // leaves out firstTimestamp, so the merge keeps the stored one.
  EXPECT_EQ(patches[1].body, Json({{"count", 3}, {"lastTimestamp", "2026-01-01T00:01:00Z"}, {"message", "no storage"}}));
  const Json* counted = nullptr;
  for (const auto& e : events) {
    if (e["message"] == "no storage") counted = &e;
  }
  ASSERT_NE(counted, nullptr);
  EXPECT_EQ((*counted)["count"], 3);
  EXPECT_EQ((*counted)["firstTimestamp"], "2026-01-01T00:00:00Z");
  EXPECT_EQ((*counted)["lastTimestamp"], "2026-01-01T00:01:00Z");
}

TEST_F(EventRecorderTest, ARepeatAfterTheWindowOrADeletedEventStartsAgain) {
  EventBroadcasterOptions o;
  o.repeat_window = seconds(60);
  auto b = Make(o);
  auto rec = b->NewRecorder("c");
  rec.Event(kService, kEventTypeNormal, "Synced", "ok");
  ASSERT_TRUE(b->Flush(seconds(5)));
  // One second past the 60 s window, so the repeat is created as a new Event instead of being
  // counted.
  clock_->Advance(seconds(61));
  rec.Event(kService, kEventTypeNormal, "Synced", "ok");
  ASSERT_TRUE(b->Flush(seconds(5)));
  EXPECT_EQ(api_->CallsOf("create", "Event").size(), 2u);
  EXPECT_TRUE(api_->CallsOf("patch", "Event").empty());

  // The Event vanished (expired by the server): the PATCH gets 404 and the event is created again.
  for (auto& [k, v] : api_->Objects("Event")) api_->Delete({"", "v1", "Event"}, NamespaceOf(v), NameOf(v));
  // Still inside the window, so the writer first tries to patch the Event it remembers.
  clock_->Advance(seconds(1));
  rec.Event(kService, kEventTypeNormal, "Synced", "ok");
  ASSERT_TRUE(b->Flush(seconds(5)));
  // FakeApi records a call before it looks for the object, so the patch that got 404 is counted
  // here.
  EXPECT_EQ(api_->CallsOf("patch", "Event").size(), 1u);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["count"], 1);
}

TEST_F(EventRecorderTest, NeverBlocksAndDropsOnOverflowOrBadType) {
  EventBroadcasterOptions o;
  o.queue_size = 3;
  // Measured on the fake clock, which this test never advances, so the writer stays in its wait.
  o.retry_interval = seconds(3600);
  // The writer's first Create fails with a transport error, so it waits to retry while the queue fills.
  api_->FailNext("create", Error::New("connection refused"));
  auto b = Make(o);
  auto rec = b->NewRecorder("c");
  rec.Event(kService, "Info", "Odd", "dropped: not Normal or Warning");
  for (int i = 0; i < 50; ++i) rec.Event(kService, kEventTypeNormal, "R", "m" + std::to_string(i));
  // Of 50 valid events the writer can hold one and the queue three, which leaves at least 46
  // dropped. The bound holds whether or not the event with the bad type is counted as well.
  EXPECT_GE(b->dropped(), 46u);
  b->Shutdown();  // does not wait for the queue
  for (const auto& e : Events()) EXPECT_NE(e["type"], "Info");
}

TEST_F(EventRecorderTest, ApiRefusalsAreNotRetried) {
  auto b = Make();
  // An error with a status is an answer from the server, unlike the transport error in the
  // overflow test, so the writer gives the event up.
  api_->FailNext("create", Error::FromStatus({403, "Forbidden", "events is forbidden"}));
  auto rec = b->NewRecorder("c");
  rec.Event(kService, kEventTypeNormal, "R", "m");
  ASSERT_TRUE(b->Flush(seconds(5)));
  EXPECT_EQ(api_->CallsOf("create", "Event").size(), 1u);
  // Flush succeeded although nothing was stored: a refused event counts as dealt with.
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace kl::runtime
