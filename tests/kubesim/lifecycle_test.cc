// Object lifecycle over raw HTTP: watch protocol, lists, finalizers, propagation, namespaces, the
// status subresource and CRD establishment.
#include <gtest/gtest.h>

#include "tests/kubesim/api_client.h"

namespace kl::kubesim::testing {
namespace {

using kl::testing::LineStream;

// Runs object lifecycles against an in-process test server over HTTP and checks both the answers
// and the events they cause. SetUp gives each test a new server seeded with the Widget CRD, and a
// client bound to it; a test that needs other options calls Start again. Writes go through api_,
// while a stream from Watch shows their effects in order. NextEvent takes one event off the
// stream, so a test must read the events in the order its writes cause them: one read too few or
// too many shifts all later checks. A Watch belongs to the server that was current when it was
// opened.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({.seed_yaml = {kWidgetCrd}}); }
  // The client goes first because it was built from the old server. The new server is started
  // before the assignment destroys the old one, so on a restart the two exist side by side for a
  // moment.
  void Start(TestServer::Options o) {
    api_.reset();
    ts_ = TestServer::Start(std::move(o));
    api_ = std::make_unique<Api>(*ts_);
  }
  // The path carries its own query string. The URL is read from the current server, so call this
  // after Start and not before it.
  std::unique_ptr<LineStream> Watch(const std::string& path) {
    return std::make_unique<LineStream>(ts_->Url() + path, api_->StreamOptions());
  }
  // Gives JSON null when no line comes. Indexing that null yields null again, so a comparison such
  // as ["type"] == "ADDED" fails as an ordinary expectation, while get<std::string>() on it
  // throws.
  static json NextEvent(LineStream& s) {
    std::string line;
    if (!s.Next(&line)) return nullptr;
    return json::parse(line);
  }
  // Declared before api_, so that on destruction the client goes before the server it was made
  // from.
  std::unique_ptr<TestServer> ts_;
  std::unique_ptr<Api> api_;
};

// Tests append "/name" or a query to this. It is wrapped in std::string first, since two C strings
// cannot be joined with +.
const char* kCms = "/api/v1/namespaces/default/configmaps";

TEST_F(LifecycleTest, WatchDeliversInitialStateThenChanges) {
  ASSERT_EQ(api_->Post(kCms, ConfigMap("a")).status, 201);
  // Without a resourceVersion the watch begins with what already exists, so "a" arrives as ADDED
  // although it was created before the stream opened.
  auto w = Watch(std::string(kCms) + "?watch=true");
  auto added = NextEvent(*w);
  EXPECT_EQ(added["type"], "ADDED");
  EXPECT_EQ(added["object"]["metadata"]["name"], "a");
  EXPECT_EQ(added["object"]["kind"], "ConfigMap");
  ASSERT_EQ(api_->Patch(std::string(kCms) + "/a", {{"data", {{"k", "v2"}}}}).status, 200);
  auto modified = NextEvent(*w);
  EXPECT_EQ(modified["type"], "MODIFIED");
  EXPECT_EQ(modified["object"]["data"]["k"], "v2");
  auto rv_before_delete = modified["object"]["metadata"]["resourceVersion"].get<std::string>();
  ASSERT_EQ(api_->Delete(std::string(kCms) + "/a").status, 200);
  auto deleted = NextEvent(*w);
  EXPECT_EQ(deleted["type"], "DELETED");
  EXPECT_EQ(deleted["object"]["data"]["k"], "v2") << "DELETED carries the last state";
  // The deletion takes a revision of its own, later than that of the last change. The strings are
  // compared as numbers because as text "100" sorts before "99".
  EXPECT_GT(std::stoll(deleted["object"]["metadata"]["resourceVersion"].get<std::string>()), std::stoll(rv_before_delete));
  // A no-op write emits nothing and keeps the resourceVersion.
  auto b = api_->Post(kCms, ConfigMap("b"));
  // Takes b's creation off the stream, so that the silence check at the end does not trip over it.
  EXPECT_EQ(NextEvent(*w)["type"], "ADDED");
  // Sends back exactly what the create returned, so there is nothing to change.
  auto again = api_->Put(std::string(kCms) + "/b", b.object);
  EXPECT_EQ(again.object["metadata"]["resourceVersion"], b.object["metadata"]["resourceVersion"]);
  std::string line;
  // Silence can only be shown by waiting: a line within 300 ms fails the test and is printed.
  EXPECT_FALSE(w->Next(&line, std::chrono::milliseconds(300))) << line;
}

TEST_F(LifecycleTest, WatchFromResourceVersionSelectorsAndTimeout) {
  auto a = api_->Post(kCms, ConfigMap("a", "default", {{"app", "x"}}));
  // The revision of a's creation. A watch from here replays what came later: b's creation and the
  // two label patches.
  std::string rv = a.object["metadata"]["resourceVersion"];
  ASSERT_EQ(api_->Post(kCms, ConfigMap("b", "default", {{"app", "y"}})).status, 201);
  ASSERT_EQ(api_->Patch(std::string(kCms) + "/b", {{"metadata", {{"labels", {{"app", "x"}}}}}}).status, 200);
  ASSERT_EQ(api_->Patch(std::string(kCms) + "/a", {{"metadata", {{"labels", {{"app", "z"}}}}}}).status, 200);
  // %3D is the escaped "=", so the selector reads app=x.
  auto w = Watch(std::string(kCms) + "?watch=1&labelSelector=app%3Dx&timeoutSeconds=1&resourceVersion=" + rv);
  // b was created with app=y, which does not match, so its creation gives no event. Its patch from
  // y to x is a change to the object but an arrival for this watcher, hence ADDED.
  auto e1 = NextEvent(*w);
  EXPECT_EQ(e1["type"], "ADDED") << "b entered the selection";
  EXPECT_EQ(e1["object"]["metadata"]["name"], "b");
  // The patch of a from x to z is the reverse case: the object still exists, yet the watcher is
  // told DELETED because it no longer matches.
  auto e2 = NextEvent(*w);
  EXPECT_EQ(e2["type"], "DELETED") << "a left the selection";
  EXPECT_EQ(e2["object"]["metadata"]["name"], "a");
  // The stream should end after one second; five leave room for a slow machine.
  EXPECT_TRUE(w->WaitEnded(std::chrono::seconds(5))) << "timeoutSeconds ends the stream";
  EXPECT_EQ(w->status(), 200);
}

TEST_F(LifecycleTest, WatchThatAskedForBookmarksGetsOneWhenItTimesOut) {
  auto a = api_->Post(kCms, ConfigMap("a"));
  std::string rv = a.object["metadata"]["resourceVersion"];
  // Starting at a's revision leaves a itself out, so b is the first event.
  auto w = Watch(std::string(kCms) + "?watch=1&allowWatchBookmarks=true&timeoutSeconds=1&resourceVersion=" + rv);
  // Whether this create lands before or after the server takes up the watch does not matter: b's
  // revision is later than rv either way.
  auto b = api_->Post(kCms, ConfigMap("b"));
  auto added = NextEvent(*w);
  EXPECT_EQ(added["type"], "ADDED");
  // This read waits for the one-second time-out, as the bookmark is sent when the watch closes.
  auto bookmark = NextEvent(*w);
  EXPECT_EQ(bookmark["type"], "BOOKMARK");
  EXPECT_EQ(bookmark["object"]["kind"], "ConfigMap");
  EXPECT_EQ(bookmark["object"]["apiVersion"], "v1");
  EXPECT_EQ(bookmark["object"]["metadata"]["resourceVersion"], b.object["metadata"]["resourceVersion"])
      << "a bookmark names the last revision delivered";
  EXPECT_TRUE(w->WaitEnded(std::chrono::seconds(5)));
  // Without the parameter no bookmark is sent.
  auto plain = Watch(std::string(kCms) + "?watch=1&timeoutSeconds=1&resourceVersion=" +
                     b.object["metadata"]["resourceVersion"].get<std::string>());
  std::string line;
  // The wait of 1500 ms outlasts the one-second time-out, so a closing bookmark would be seen. The
  // watch starts at b's revision, so no object event is due either.
  EXPECT_FALSE(plain->Next(&line, std::chrono::milliseconds(1500))) << line;
}

TEST_F(LifecycleTest, CompactedResourceVersionGivesExpiredErrorEvent) {
  auto a = api_->Post(kCms, ConfigMap("a"));
  std::string rv = a.object["metadata"]["resourceVersion"];
  // Moves the store past rv, so that rv is an old revision when the history is dropped.
  ASSERT_EQ(api_->Post(kCms, ConfigMap("b")).status, 201);
  ts_->store().Compact();
  auto w = Watch(std::string(kCms) + "?watch=true&resourceVersion=" + rv);
  auto e = NextEvent(*w);
  // The expiry is reported as an event inside the stream, with the code 410 in the Status object
  // it carries.
  EXPECT_EQ(e["type"], "ERROR");
  EXPECT_EQ(e["object"]["kind"], "Status");
  EXPECT_EQ(e["object"]["code"], 410);
  EXPECT_EQ(e["object"]["reason"], "Expired");
  // rfind with position 0 that returns 0 means "starts with". The text after the bracket is left
  // open.
  EXPECT_EQ(e["object"]["message"].get<std::string>().rfind("too old resource version: " + rv + " (", 0), 0u);
  EXPECT_TRUE(w->WaitEnded(std::chrono::seconds(5)));
  // Dropping watches ends open streams.
  auto live = Watch(std::string(kCms) + "?watch=true&resourceVersion=0");
  // Reading one event proves that the watch is running. Without it DropWatches could come before
  // the server had registered the stream, which would then stay open.
  ASSERT_FALSE(NextEvent(*live).is_null());
  ts_->DropWatches();
  EXPECT_TRUE(live->WaitEnded(std::chrono::seconds(5)));
}

TEST_F(LifecycleTest, ListSelectorsAndPaging) {
  for (const char* n : {"a", "b", "c", "d", "e"}) {
    // Names below 'c' get front, so a and b are front and c, d and e are back.
    ASSERT_EQ(api_->Post(kCms, ConfigMap(n, "default", {{"tier", n[0] < 'c' ? "front" : "back"}})).status, 201);
  }
  // Keeps the order of the answer, so the comparisons below check the sorting as well as the
  // selection.
  auto names = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& i : list["items"]) out.push_back(i["metadata"]["name"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(api_->Get(std::string(kCms) + "?labelSelector=tier%3Dfront").object), (V{"a", "b"}));
  // Decoded, the selector is "tier notin (front)".
  EXPECT_EQ(names(api_->Get(std::string(kCms) + "?labelSelector=tier%20notin%20(front)").object), (V{"c", "d", "e"}));
  // "!tier" selects objects that lack the label. All five have it, so the list is empty.
  EXPECT_EQ(names(api_->Get(std::string(kCms) + "?labelSelector=!tier").object), V{});
  // %21%3D is "!=". The comma means that both conditions must hold, which leaves a, b and e.
  EXPECT_EQ(names(api_->Get(std::string(kCms) + "?fieldSelector=metadata.name%21%3Dc,metadata.name%21%3Dd").object),
            (V{"a", "b", "e"}));
  // Paging through a selection resumes after the last item returned.
  auto sel1 = api_->Get(std::string(kCms) + "?limit=1&labelSelector=tier%3Dback").object;
  EXPECT_EQ(names(sel1), (V{"c"}));
  // The selector is sent again along with the token.
  auto sel2 = api_->Get(std::string(kCms) + "?limit=1&labelSelector=tier%3Dback&continue=" +
                        sel1["metadata"]["continue"].get<std::string>()).object;
  // The limit counts matches only: a and b are passed over without using it up, and the second
  // page goes on from c to d.
  EXPECT_EQ(names(sel2), (V{"d"}));
  auto page1 = api_->Get(std::string(kCms) + "?limit=2").object;
  EXPECT_EQ(page1["kind"], "ConfigMapList");
  EXPECT_EQ(names(page1), (V{"a", "b"}));
  std::string cont = page1["metadata"]["continue"];
  auto page2 = api_->Get(std::string(kCms) + "?limit=2&continue=" + cont).object;
  EXPECT_EQ(names(page2), (V{"c", "d"}));
  auto page3 = api_->Get(std::string(kCms) + "?limit=2&continue=" + page2["metadata"]["continue"].get<std::string>()).object;
  EXPECT_EQ(names(page3), (V{"e"}));
  // Five objects in pages of two give 2, 2 and 1. A missing token is how a client knows that it
  // has reached the end.
  EXPECT_FALSE(page3["metadata"].contains("continue"));
  // deletecollection with a selector returns what it deleted.
  auto dc = api_->Delete(std::string(kCms) + "?labelSelector=tier%3Dback");
  EXPECT_EQ(names(dc.object), (V{"c", "d", "e"}));
  EXPECT_EQ(names(api_->Get(kCms).object), (V{"a", "b"}));
}

TEST_F(LifecycleTest, FinalizersHoldDeletionUntilRemoved) {
  json cm = ConfigMap("f");
  cm["metadata"]["finalizers"] = {"example.com/hold"};
  ASSERT_EQ(api_->Post(kCms, cm).status, 201);
  auto w = Watch(std::string(kCms) + "?watch=true");
  EXPECT_EQ(NextEvent(*w)["type"], "ADDED");
  // With a finalizer present, the delete only marks the object. Watchers therefore see MODIFIED,
  // and DELETED follows once the list is empty.
  auto del = api_->Delete(std::string(kCms) + "/f");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.object["kind"], "ConfigMap") << "the object comes back while finalizers remain";
  EXPECT_TRUE(del.object["metadata"].contains("deletionTimestamp"));
  EXPECT_EQ(NextEvent(*w)["type"], "MODIFIED");
  // New finalizers cannot be added now.
  auto add = api_->Patch(std::string(kCms) + "/f", {{"metadata", {{"finalizers", {"example.com/hold", "x/y"}}}}});
  // The refused patch leaves no event behind, so the next one read from the stream is the DELETED.
  EXPECT_EQ(add.status, 422) << add.body;
  // A null in the patch removes the whole list. That completes the pending deletion, with no
  // second DELETE request.
  auto release = api_->Patch(std::string(kCms) + "/f", {{"metadata", {{"finalizers", nullptr}}}});
  EXPECT_EQ(release.status, 200);
  auto gone = NextEvent(*w);
  EXPECT_EQ(gone["type"], "DELETED");
  // The event shows the object as it was before the releasing patch, so the finalizer is still
  // listed.
  EXPECT_EQ(gone["object"]["metadata"]["finalizers"], json({"example.com/hold"}));
  EXPECT_EQ(api_->Get(std::string(kCms) + "/f").status, 404);
}

TEST_F(LifecycleTest, ForegroundAndBackgroundPropagation) {
  auto owner = api_->Post(kCms, ConfigMap("owner"));
  std::string uid = owner.object["metadata"]["uid"];
  // Returns nothing because ASSERT_EQ needs a void function. A failure in here leaves only the
  // lambda, and the test goes on.
  auto dependent = [&](const std::string& name, bool block, bool finalizer) {
    json cm = ConfigMap(name);
    cm["metadata"]["ownerReferences"] = {{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "owner"}, {"uid", uid},
                                          {"blockOwnerDeletion", block}}};
    if (finalizer) cm["metadata"]["finalizers"] = {"example.com/hold"};
    ASSERT_EQ(api_->Post(kCms, cm).status, 201);
  };
  // The finalizer keeps this dependent alive after its deletion is asked for, and the block flag
  // makes the owner wait for it. The second dependent has neither.
  dependent("blocking", true, true);
  dependent("plain", false, false);
  auto del = api_->Delete(std::string(kCms) + "/owner", {{"propagationPolicy", "Foreground"}});
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.object["metadata"]["finalizers"], json({"foregroundDeletion"}));
  // Nothing is polled here: the dependents must be dealt with by the time the delete of the owner
  // answers.
  EXPECT_EQ(api_->Get(std::string(kCms) + "/plain").status, 404) << "dependents are deleted first";
  EXPECT_EQ(api_->Get(std::string(kCms) + "/owner").status, 200) << "a blocking dependent still exists";
  // One patch removes two objects. The dependent was already marked for deletion, so losing its
  // finalizer removes it, and with the last blocker gone the owner follows.
  ASSERT_EQ(api_->Patch(std::string(kCms) + "/blocking", {{"metadata", {{"finalizers", nullptr}}}}).status, 200);
  EXPECT_EQ(api_->Get(std::string(kCms) + "/blocking").status, 404);
  EXPECT_EQ(api_->Get(std::string(kCms) + "/owner").status, 404) << "the owner goes once blockers are gone";

  // Background (default): owner removed at once, dependents collected.
  auto owner2 = api_->Post(kCms, ConfigMap("owner2"));
  json dep = ConfigMap("dep2");
  dep["metadata"]["ownerReferences"] = {{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "owner2"},
                                         {"uid", owner2.object["metadata"]["uid"]}}};
  ASSERT_EQ(api_->Post(kCms, dep).status, 201);
  auto del2 = api_->Delete(std::string(kCms) + "/owner2");
  // The owner is gone at once, so the answer is a Status and not the object, unlike the foreground
  // delete above.
  EXPECT_EQ(del2.object["kind"], "Status");
  EXPECT_EQ(del2.object["status"], "Success");
  EXPECT_EQ(api_->Get(std::string(kCms) + "/dep2").status, 404);
}

TEST_F(LifecycleTest, NamespaceTerminationRemovesContentThenTheNamespace) {
  ASSERT_EQ(api_->Post("/api/v1/namespaces", {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "t"}}}}).status, 201);
  // The create sent neither labels nor a status; both are filled in by the server.
  auto ns = api_->Get("/api/v1/namespaces/t").object;
  EXPECT_EQ(ns["status"]["phase"], "Active");
  EXPECT_EQ(ns["metadata"]["labels"]["kubernetes.io/metadata.name"], "t");
  json held = ConfigMap("held", "t");
  // Keeps one object in the namespace, so that the Terminating state lasts long enough to be
  // checked.
  held["metadata"]["finalizers"] = {"example.com/hold"};
  ASSERT_EQ(api_->Post("/api/v1/namespaces/t/configmaps", held).status, 201);
  ASSERT_EQ(api_->Post("/api/v1/namespaces/t/configmaps", ConfigMap("free", "t")).status, 201);
  auto del = api_->Delete("/api/v1/namespaces/t");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.object["status"]["phase"], "Terminating");
  EXPECT_EQ(api_->Get("/api/v1/namespaces/t/configmaps/free").status, 404);
  auto refused = api_->Post("/api/v1/namespaces/t/configmaps", ConfigMap("new", "t"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.object["message"],
            R"(configmaps "new" is forbidden: unable to create new content in namespace t because it is being terminated)");
  // While the held object remains, a second delete is a conflict and does not restart the
  // termination.
  EXPECT_EQ(api_->Delete("/api/v1/namespaces/t").status, 409);
  // The namespace delete had already marked this object, so dropping the finalizer removes it. It
  // was the last content, so the namespace goes with it.
  ASSERT_EQ(api_->Patch("/api/v1/namespaces/t/configmaps/held", {{"metadata", {{"finalizers", nullptr}}}}).status, 200);
  EXPECT_EQ(api_->Get("/api/v1/namespaces/t").status, 404);
}

TEST_F(LifecycleTest, StatusSubresourceSplitsWritesAndGeneration) {
  const std::string base = "/apis/example.com/v1/namespaces/default/widgets";
  auto w = api_->Post(base, {{"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", "w"}}},
                             {"spec", {{"size", 1}}}, {"status", {{"ready", true}}}});
  ASSERT_EQ(w.status, 201);
  EXPECT_FALSE(w.object.contains("status")) << "create drops status";
  EXPECT_EQ(w.object["metadata"]["generation"], 1);
  // Sends both halves through /status. Only ready is taken: size stays 1, not 9, and the
  // generation does not move.
  auto st = api_->Patch(base + "/w/status", {{"status", {{"ready", true}}}, {"spec", {{"size", 9}}}});
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.object["status"]["ready"], true);
  EXPECT_EQ(st.object["spec"]["size"], 1) << "status writes ignore the rest";
  EXPECT_EQ(st.object["metadata"]["generation"], 1);
  // The mirror case on the main path: size goes from 1 to 2 and raises the generation to 2, while
  // ready=false is dropped.
  auto main = api_->Patch(base + "/w", {{"spec", {{"size", 2}}}, {"status", {{"ready", false}}}});
  EXPECT_EQ(main.object["status"]["ready"], true) << "main writes ignore status";
  EXPECT_EQ(main.object["metadata"]["generation"], 2);
  auto labels = api_->Patch(base + "/w", {{"metadata", {{"labels", {{"a", "b"}}}}}});
  EXPECT_EQ(labels.object["metadata"]["generation"], 2) << "metadata changes keep the generation";
  // Kinds without the subresource answer 404 on /status.
  EXPECT_EQ(api_->Get(std::string(kCms) + "/x/status").status, 404);
}

TEST_F(LifecycleTest, CrdServesItsKindOnlyOnceEstablished) {
  // Replaces the seeded server with one that has no CRD yet. With the negative delay the CRD is
  // stored but its kind stays unserved, so the 404 checks do not race a timer.
  Start({.crd_establish_delay = std::chrono::milliseconds(-1)});
  // Uses Call because the body is YAML and needs its own content type.
  auto crd = api_->Call("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", kWidgetCrd, "application/yaml");
  ASSERT_EQ(crd.status, 201) << crd.body;
  EXPECT_EQ(api_->Get("/apis/example.com/v1/namespaces/default/widgets").status, 404);
  EXPECT_EQ(api_->Get("/apis/example.com/v1").status, 404);

  Start({.crd_establish_delay = std::chrono::milliseconds(200)});
  // Opened before the CRD is created, so that creation and establishment are seen as two separate
  // events.
  auto w = Watch("/apis/apiextensions.k8s.io/v1/customresourcedefinitions?watch=true");
  crd = api_->Call("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", kWidgetCrd, "application/yaml");
  ASSERT_EQ(crd.status, 201);
  EXPECT_EQ(NextEvent(*w)["type"], "ADDED");
  auto established = NextEvent(*w);
  ASSERT_EQ(established["type"], "MODIFIED");
  // Keyed by type, so the order of the conditions does not matter. A missing one reads as an empty
  // string and fails the comparison.
  std::map<std::string, std::string> conditions;
  for (const auto& c : established["object"]["status"]["conditions"]) conditions[c["type"]] = c["status"];
  EXPECT_EQ(conditions["NamesAccepted"], "True");
  EXPECT_EQ(conditions["Established"], "True");
  EXPECT_EQ(established["object"]["status"]["acceptedNames"]["kind"], "Widget");
  // The MODIFIED event is the signal to go on: once a watcher has seen Established, the kind must
  // be served without further waiting.
  EXPECT_EQ(api_->Get("/apis/example.com/v1/namespaces/default/widgets").status, 200);
  auto discovery = api_->Get("/apis/example.com/v1").object;
  EXPECT_EQ(discovery["resources"][0]["name"], "widgets");
  EXPECT_EQ(discovery["resources"][1]["name"], "widgets/status");
  EXPECT_EQ(api_->Get("/apis/example.com/v1/widgets").status, 200) << "all-namespace list";
  EXPECT_EQ(api_->Get("/apis/example.com/v1/widgets/x").status, 404) << "wrong scope in the URL";
}

}  // namespace
}  // namespace kl::kubesim::testing
