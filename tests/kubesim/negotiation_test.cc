// Reads in the form the Accept header asks for (the object, PartialObjectMetadata or
// PartialObjectMetadataList, 406 otherwise), and lists in pages whose continue token expires with
// the history.
#include <gtest/gtest.h>

#include "tests/kubesim/api_client.h"

namespace kl::kubesim::testing {
namespace {

using kl::testing::LineStream;

// Asks for the same config maps under different Accept headers and checks which form comes back,
// from single reads, lists and watches. The fixture creates two config maps with different labels
// and an empty namespace, and the tests build on exactly that content. The table test settles
// which form is chosen or refused, and the tests after it look at what the chosen form holds. The
// paging test depends on its order of steps: take pages, write, drop the history, then use the old
// token.
const char* kCms = "/api/v1/namespaces/default/configmaps";
// For a single object. Asking for it on a list is refused with 406, as is asking for kMetaList on
// a single object.
const char* kMeta = "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1";
const char* kMetaList = "application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1";
// Compared as a whole, so the wording and the order of the media types matter.
const char* kNotOffered =
    "only the following media types are accepted: application/json, application/yaml, "
    "application/vnd.kubernetes.protobuf";

// A continue token as a query value.
std::string Escaped(const std::string& token) {
  // Only these two characters are rewritten, so "a|b/c" becomes "a%7Cb%2Fc". A token must hold no
  // other character with a meaning in a query, such as "&" or "%".
  std::string out;
  for (char c : token) {
    if (c == '|') {
      out += "%7C";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

class NegotiationTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here keeps the test body from running, so the tests can rely on the content
  // below.
  void SetUp() override {
    ts_ = TestServer::Start({.seed_yaml = {kWidgetCrd}});
    api_ = std::make_unique<Api>(*ts_);
    // The labels differ so that the selector app=x picks a and leaves out b.
    ASSERT_EQ(api_->Post(kCms, ConfigMap("a", "default", {{"app", "x"}})).status, 201);
    ASSERT_EQ(api_->Post(kCms, ConfigMap("b", "default", {{"app", "y"}})).status, 201);
    // Holds no config maps, for the check of an empty list.
    ASSERT_EQ(api_->Post("/api/v1/namespaces", {{"metadata", {{"name", "empty"}}}}).status, 201);
  }
  std::unique_ptr<LineStream> Watch(const std::string& path, const std::string& accept) {
    auto o = api_->StreamOptions();
    // Replaces the header list in this copy of the options, so the Accept line is the only header
    // it sets.
    o.headers = {"Accept: " + accept};
    return std::make_unique<LineStream>(ts_->Url() + path, o);
  }
  std::unique_ptr<TestServer> ts_;
  std::unique_ptr<Api> api_;
};

TEST_F(NegotiationTest, AcceptPicksTheFormOfGetAndList) {
  const std::string one = std::string(kCms) + "/a";
  struct Case {
    std::string path;
    std::string accept;
    long status;
    std::string kind;  // of the answer, or the 406 message
    std::string api_version;
  };
  // An empty accept stands for a plain Get. In the quality rows, application/json at 0.5 loses to
  // the metadata form, which has the default quality of 1 although it comes second. With q=0 the
  // metadata form is ruled out and plain JSON is left.
  const std::vector<Case> cases = {
      {one, "", 200, "ConfigMap", "v1"},
      {one, "*/*", 200, "ConfigMap", "v1"},
      {one, kMeta, 200, "PartialObjectMetadata", "meta.k8s.io/v1"},
      {one, "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1beta1", 200, "PartialObjectMetadata",
       "meta.k8s.io/v1beta1"},
      // The metadata client's header: protobuf first, answered in JSON here.
      {one,
       "application/vnd.kubernetes.protobuf;as=PartialObjectMetadata;g=meta.k8s.io;v=v1,"
       "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1,application/json",
       200, "PartialObjectMetadata", "meta.k8s.io/v1"},
      // kubectl get's header: a Table, for built-in kinds too.
      {one,
       "application/json;as=Table;v=v1;g=meta.k8s.io,application/json;as=Table;v=v1beta1;g=meta.k8s.io,"
       "application/json",
       200, "Table", "meta.k8s.io/v1"},
      {kCms, "application/json;as=Table;v=v1;g=meta.k8s.io", 200, "Table", "meta.k8s.io/v1"},
      // A Table clause after the plain one: the plain one wins.
      {one, "application/json,application/json;as=Table;v=v1;g=meta.k8s.io", 200, "ConfigMap", "v1"},
      {one, "application/json;as=Table;v=v1;g=example.com", 406, kNotOffered, ""},
      // Quality first, then order; q=0 refuses a clause.
      {one, std::string("application/json;q=0.5,") + kMeta, 200, "PartialObjectMetadata", "meta.k8s.io/v1"},
      {one, std::string(kMeta) + ";q=0,application/json", 200, "ConfigMap", "v1"},
      {one, "application/json;as=PartialObjectMetadata;g=example.com;v=v1", 406, kNotOffered, ""},
      {one, "text/html", 406, kNotOffered, ""},
      {one, kMetaList, 406, "you requested PartialObjectMetadataList, but the requested object is not a list (*core.ConfigMap)", ""},
      // A refused form is refused before the lookup.
      {std::string(kCms) + "/missing", "text/html", 406, kNotOffered, ""},
      {std::string(kCms) + "/missing", kMeta, 404, "configmaps \"missing\" not found", ""},
      {kCms, "", 200, "ConfigMapList", "v1"},
      {kCms, kMetaList, 200, "PartialObjectMetadataList", "meta.k8s.io/v1"},
      {kCms, kMeta, 406, "you requested PartialObjectMetadata, but the requested object is a list (*core.ConfigMapList)", ""},
      {"/apis/example.com/v1/namespaces/default/widgets", kMeta, 406,
       "you requested PartialObjectMetadata, but the requested object is a list (*unstructured.UnstructuredList)", ""},
      {"/apis/apps/v1/deployments", kMeta, 406,
       "you requested PartialObjectMetadata, but the requested object is a list (*apps.DeploymentList)", ""},
  };
  for (const auto& c : cases) {
    // Names the row in the failure output, since all rows share the same checks.
    SCOPED_TRACE(c.path + " Accept: " + c.accept);
    auto r = c.accept.empty() ? api_->Get(c.path) : api_->GetAs(c.path, c.accept);
    // Ends the whole table at the first wrong status, as the body checks below would mean nothing.
    ASSERT_EQ(r.status, c.status) << r.body;
    // Holds for errors too, and for the row whose header puts protobuf first.
    EXPECT_EQ(r.headers["content-type"], "application/json");
    if (c.status != 200) {
      EXPECT_EQ(r.object["kind"], "Status");
      // On a refusal the kind column holds the expected message, compared in full.
      EXPECT_EQ(r.object["message"], c.kind);
      if (c.status == 406) {
        EXPECT_EQ(r.object["reason"], "NotAcceptable");
      }
      continue;
    }
    EXPECT_EQ(r.object["kind"], c.kind);
    EXPECT_EQ(r.object["apiVersion"], c.api_version);
  }
}

TEST_F(NegotiationTest, PartialObjectMetadataHoldsTheWholeMetadataAndNothingElse) {
  auto full = api_->Get(std::string(kCms) + "/a").object;
  auto partial = api_->GetAs(std::string(kCms) + "/a", kMeta).object;
  // Compares the complete object, so an extra field such as data fails just as a missing one does.
  EXPECT_EQ(partial, json({{"kind", "PartialObjectMetadata"},
                           {"apiVersion", "meta.k8s.io/v1"},
                           {"metadata", full["metadata"]}}));

  auto list = api_->GetAs(std::string(kCms) + "?labelSelector=app%3Dx", kMetaList).object;
  ASSERT_EQ(list["items"].size(), 1u);
  // The item equals the single read, so items in the list carry their own kind and apiVersion.
  EXPECT_EQ(list["items"][0], partial) << "selectors apply as to whole objects";
  EXPECT_FALSE(list["metadata"]["resourceVersion"].get<std::string>().empty());

  auto none = api_->GetAs("/api/v1/namespaces/empty/configmaps", kMetaList);
  ASSERT_EQ(none.status, 200);
  // With no items the list says null, not [].
  EXPECT_TRUE(none.object["items"].is_null()) << none.body;
}

TEST_F(NegotiationTest, WatchEventsCarryPartialObjectMetadata) {
  // The two seconds must cover the first event, the patch and its event. The bookmark is then sent
  // at the end because the query asks for it.
  auto w = Watch(std::string(kCms) + "?watch=true&labelSelector=app%3Dx&allowWatchBookmarks=true&timeoutSeconds=2",
                 kMeta);
  std::string line;
  ASSERT_TRUE(w->Next(&line));
  auto added = json::parse(line);
  EXPECT_EQ(added["type"], "ADDED");
  EXPECT_EQ(added["object"]["kind"], "PartialObjectMetadata");
  EXPECT_EQ(added["object"]["metadata"]["name"], "a");
  EXPECT_FALSE(added["object"].contains("data"));
  // Changes only data, which the partial form leaves out. The event still comes, and its metadata
  // shows the new resourceVersion.
  ASSERT_EQ(api_->Patch(std::string(kCms) + "/a", {{"data", {{"k", "v2"}}}}).status, 200);
  ASSERT_TRUE(w->Next(&line));
  auto modified = json::parse(line);
  EXPECT_EQ(modified["type"], "MODIFIED");
  // The expected metadata is read after the event, which works because nothing else writes to a in
  // between.
  EXPECT_EQ(modified["object"], json({{"kind", "PartialObjectMetadata"},
                                      {"apiVersion", "meta.k8s.io/v1"},
                                      {"metadata", api_->Get(std::string(kCms) + "/a").object["metadata"]}}));
  // The time-out's closing bookmark is converted too.
  ASSERT_TRUE(w->Next(&line));
  auto bookmark = json::parse(line);
  EXPECT_EQ(bookmark["type"], "BOOKMARK");
  EXPECT_EQ(bookmark["object"]["kind"], "PartialObjectMetadata");

  // Asked as a list, each single object fails the conversion and is sent whole.
  auto whole = Watch(std::string(kCms) + "?watch=true&labelSelector=app%3Dx", kMetaList);
  ASSERT_TRUE(whole->Next(&line));
  EXPECT_EQ(json::parse(line)["object"]["kind"], "ConfigMap");

  auto refused = Watch(std::string(kCms) + "?watch=true", "text/html");
  // A form that is not offered fails the request itself: no event arrives, and the HTTP status is
  // 406.
  EXPECT_FALSE(refused->Next(&line, std::chrono::milliseconds(2000)));
  EXPECT_EQ(refused->status(), 406);
}

TEST_F(NegotiationTest, PagesShareTheFirstPageRevisionAndExpireWithTheHistory) {
  // With a and b from SetUp this makes five objects, so pages of two are a b, c d and e.
  for (const char* n : {"c", "d", "e"}) ASSERT_EQ(api_->Post(kCms, ConfigMap(n)).status, 201);
  auto first = api_->GetAs(std::string(kCms) + "?limit=2", kMetaList).object;
  ASSERT_EQ(first["items"].size(), 2u);
  std::string token = first["metadata"]["continue"];
  ASSERT_FALSE(token.empty());
  auto second = api_->GetAs(std::string(kCms) + "?limit=2&continue=" + Escaped(token), kMetaList).object;
  ASSERT_EQ(second["items"].size(), 2u);
  // The token ties later pages to the revision of the first, so that together they show one state
  // of the list.
  EXPECT_EQ(second["metadata"]["resourceVersion"], first["metadata"]["resourceVersion"]);
  EXPECT_EQ(second["items"][0]["metadata"]["name"], "c");

  // A write, then the history before it goes: the list cannot go on consistently.
  ASSERT_EQ(api_->Post(kCms, ConfigMap("f")).status, 201);
  // The write above moved the store on, so the revision that the pages belong to is now history
  // and is dropped here.
  ts_->store().Compact();
  // Taken from the page read before the write, so it still refers to the dropped revision.
  std::string next = second["metadata"]["continue"];
  auto expired = api_->Get(std::string(kCms) + "?limit=2&continue=" + Escaped(next));
  ASSERT_EQ(expired.status, 410) << expired.body;
  EXPECT_EQ(expired.object["reason"], "Expired");
  EXPECT_EQ(expired.object["message"].get<std::string>().rfind(
                "The provided continue parameter is too old to display a consistent list result.", 0),
            0u);
  // Its token goes on at the current revision.
  std::string onward = expired.object["metadata"]["continue"];
  // The new token keeps the place after d but reads the current state. That is why f, created
  // after the first page, now follows e.
  auto rest = api_->Get(std::string(kCms) + "?limit=2&continue=" + Escaped(onward));
  ASSERT_EQ(rest.status, 200) << rest.body;
  ASSERT_EQ(rest.object["items"].size(), 2u);
  EXPECT_EQ(rest.object["items"][0]["metadata"]["name"], "e");
  EXPECT_EQ(rest.object["items"][1]["metadata"]["name"], "f");
}

}  // namespace
}  // namespace kl::kubesim::testing
