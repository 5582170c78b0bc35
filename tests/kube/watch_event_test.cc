#include "kube/watch_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kl::kube {
namespace {

TEST(WatchEventType, WireNamesRoundTripAndNothingElseParses) {
  const std::vector<std::pair<WatchEventType, std::string>> names = {
      {WatchEventType::kAdded, "ADDED"},     {WatchEventType::kModified, "MODIFIED"},
      {WatchEventType::kDeleted, "DELETED"}, {WatchEventType::kBookmark, "BOOKMARK"},
      {WatchEventType::kError, "ERROR"},
  };
  for (const auto& [type, name] : names) {
    EXPECT_EQ(WatchEventTypeName(type), name);
    EXPECT_EQ(ParseWatchEventType(name), type) << name;
  }
  for (const char* other : {"", "added", "Added", "ADDED ", "MODIFY", "SYNC", "ERRORS"}) {
    EXPECT_EQ(ParseWatchEventType(other), std::nullopt) << other;
  }
}

TEST(WatchEvent, ErrorEventsClassifyTheirStatus) {
  struct Case {
    nlohmann::json object;
    int code;
    bool gone;
  };
  const std::vector<Case> cases = {
      {{{"kind", "Status"}, {"code", 410}, {"reason", "Expired"}, {"message", "too old resource version"}}, 410, true},
      {{{"kind", "Status"}, {"reason", "Expired"}}, 500, true},  // the reason alone classifies
      {{{"kind", "Status"}, {"code", 500}, {"reason", "InternalError"}}, 500, false},
      {{{"kind", "Status"}, {"code", "410"}}, 500, false},         // a code that is no number reads as absent
      {{{"kind", "Status"}, {"code", 4294967706LL}}, 500, false},  // out of int range
      {nlohmann::json::array(), 500, false},
  };
  for (const auto& c : cases) {
    WatchEvent ev{WatchEventType::kError, c.object};
    ASSERT_TRUE(ev.IsError());
    Error e = ev.AsError();
    ASSERT_NE(e.Status(), nullptr) << c.object.dump();
    EXPECT_EQ(e.Status()->code, c.code) << c.object.dump();
    EXPECT_EQ(IsGone(e), c.gone) << c.object.dump();
  }
  EXPECT_FALSE((WatchEvent{WatchEventType::kAdded, {}}).IsError());
}

}  // namespace
}  // namespace kl::kube
