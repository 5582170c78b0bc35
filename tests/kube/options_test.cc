// What the options of API calls become on the wire: query parameters, and a DeleteOptions body only
// when something is set. A dropped parameter reaches a real server as a list of everything.
#include "kube/options.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kl::kube {
namespace {

// Each comparison is against the complete set of parameters, so a stray one fails just as a
// missing one does.
TEST(OptionsQueryTest, EachOptionBecomesItsParameterAndDefaultsAddNone) {
  EXPECT_TRUE(ToQuery(ListOptions{}).empty());
  EXPECT_TRUE(ToQuery(WriteOptions{}).empty());
  // watch=true is present even with default options, because in the Kubernetes API it is what
  // turns a list request into a watch.
  EXPECT_EQ(ToQuery(WatchOptions{}), (QueryParams{{"watch", "true"}}));

  // The selector comes out with its comma, spaces and parentheses untouched, so ToQuery does no
  // percent-encoding. Numbers become decimal text: limit 500 gives "500".
  ListOptions list;
  list.label_selector = "app=web,tier in (a,b)";
  list.field_selector = "metadata.name=x";
  list.resource_version = "42";
  list.resource_version_match = "NotOlderThan";
  list.limit = 500;
  list.continue_token = "tok";
  list.metadata_only = true;  // an Accept header, never a parameter
  EXPECT_EQ(ToQuery(list), (QueryParams{{"labelSelector", "app=web,tier in (a,b)"},
                                        {"fieldSelector", "metadata.name=x"},
                                        {"resourceVersion", "42"},
                                        {"resourceVersionMatch", "NotOlderThan"},
                                        {"limit", "500"},
                                        {"continue", "tok"}}));

  WatchOptions watch;
  watch.label_selector = "a=b";
  watch.resource_version = "7";
  watch.timeout_seconds = 300;
  watch.allow_watch_bookmarks = true;
  EXPECT_EQ(ToQuery(watch), (QueryParams{{"allowWatchBookmarks", "true"},
                                         {"labelSelector", "a=b"},
                                         {"resourceVersion", "7"},
                                         {"timeoutSeconds", "300"},
                                         {"watch", "true"}}));

  WriteOptions write;
  // The flag becomes the word "All", the value the Kubernetes API accepts for dryRun, and not
  // "true".
  write.dry_run = true;
  write.field_manager = "kessaro-lumora";
  EXPECT_EQ(ToQuery(write), (QueryParams{{"dryRun", "All"}, {"fieldManager", "kessaro-lumora"}}));
}

TEST(OptionsQueryTest, DeleteOptionsBecomeABodyOnlyWhenSet) {
  struct Case {
    DeleteOptions options;
    std::string want;  // JSON, or "" for no body
  };
  // In a body dryRun is an array, unlike the plain string in a query, and the uid and resource
  // version are nested together under preconditions.
  DeleteOptions all;
  all.propagation_policy = "Foreground";
  all.grace_period_seconds = 0;
  all.precondition_uid = "u-1";
  all.precondition_resource_version = "9";
  all.dry_run = true;
  DeleteOptions zero_grace;
  zero_grace.grace_period_seconds = 0;  // set to zero is not unset: delete now
  const std::vector<Case> cases{
      {DeleteOptions{}, ""},
      {zero_grace, R"({"gracePeriodSeconds":0})"},
      {all, R"({"dryRun":["All"],"gracePeriodSeconds":0,"preconditions":{"resourceVersion":"9","uid":"u-1"},)"
            R"("propagationPolicy":"Foreground"})"},
  };
  for (const auto& c : cases) {
    std::string body = DeleteBody(c.options);
    // The no-body case is compared as text, since nlohmann::json::parse throws on empty input.
    if (c.want.empty()) {
      EXPECT_EQ(body, "");
    } else {
      // Parsing both sides keeps key order and spacing out of the comparison. The raw body is
      // printed on a mismatch.
      EXPECT_EQ(nlohmann::json::parse(body), nlohmann::json::parse(c.want)) << body;
    }
  }
}

TEST(OptionsQueryTest, PatchTypesNameTheirContentTypes) {
  // EXPECT_STREQ compares the characters. EXPECT_EQ on two C strings would compare their
  // addresses.
  EXPECT_STREQ(ContentType(PatchType::kMerge), "application/merge-patch+json");
  EXPECT_STREQ(ContentType(PatchType::kJson), "application/json-patch+json");
  EXPECT_STREQ(ContentType(PatchType::kStrategicMerge), "application/strategic-merge-patch+json");
}

}  // namespace
}  // namespace kl::kube
