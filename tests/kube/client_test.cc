/*
 * Runs the Kubernetes clients against a simulated API server and checks both what they return and
 * what reaches the server. The fixture supplies the server, a typed client, its REST client and a
 * base config. Tests that need other credentials, limits or a fake clock copy that config and
 * build a second client. Calls flow from a client through the shared REST client, whose request
 * counter shows how many requests an operation cost. The server's own log shows what was asked,
 * but it lags behind the answers, so tests wait for it before reading it.
 */
#include "kube/client.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <thread>

#include "base/buildinfo.h"
#include "kube/engine_client/factory.h"
#include "kube/go_json.h"
#include "kube/object.h"
#include "kube/object_functions.h"
#include "kube/patch.h"
#include "sim_fixture.h"

namespace kl::kube {
namespace {

using nlohmann::json;
using testing::SimTest;

// The empty group is the core API, so this kind is addressed by version alone, while widgets live
// in a named group and exercise the grouped form.
const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
const GroupVersionKind kWidget{"example.com", "v1", "Widget"};

// The simulator logs a request after answering it: wait (bounded) for the log to catch up.
template <class F>
bool WaitFor(F&& done) {
  // The steady clock is immune to changes of the system time, so the five second limit holds. The
  // condition is tested before the deadline, so one that is already true returns without sleeping.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Keeps the order in which the server listed the items, so comparing the result with a vector also
// checks the sorting.
std::vector<std::string> Names(const json& list) {
  std::vector<std::string> out;
  for (const auto& i : list["items"]) out.push_back(i["metadata"]["name"]);
  return out;
}

// Walks one object through its life. Create and Update write the server's answer back into the
// object passed in, so the checks read the fields the server filled in from that same variable.
TEST_F(SimTest, CreateGetUpdateDelete) {
  json cm = ConfigMap("ns", "a");
  ASSERT_TRUE(client_->Create(cm).has_value());
  EXPECT_FALSE(ConstObject(cm).Uid().empty());
  EXPECT_FALSE(ConstObject(cm).ResourceVersion().empty());

  // This form of Get takes the kind as an argument and returns a new object, which leaves cm
  // holding the version from creation for the comparison further down.
  auto got = client_->Get(kConfigMap, "ns", "a");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)["data"]["k"], "v");
  EXPECT_EQ((*got)["kind"], "ConfigMap");

  (*got)["data"]["k"] = "w";
  // The object still carries the resource version it was read with, so the server accepts the
  // replacement. The answer brings a new version, which must differ from the one cm got at
  // creation.
  ASSERT_TRUE(client_->Update(*got).has_value());
  EXPECT_NE(ConstObject(*got).ResourceVersion(), ConstObject(cm).ResourceVersion());

  // The second form of Get learns the kind from the object it fills, so apiVersion and kind have
  // to be set beforehand.
  json into = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}};
  ASSERT_TRUE(client_->Get("ns", "a", into).has_value());
  EXPECT_EQ(into["data"]["k"], "w");

  DeleteOptions fg;
  fg.propagation_policy = "Foreground";
  ASSERT_TRUE(client_->Delete(into, fg).has_value());
  // A successful delete answer does not prove that the object is gone, so it is read once more and
  // must now be reported as not found.
  auto gone = client_->Get(kConfigMap, "ns", "a");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotFound(gone.error()));
}

TEST_F(SimTest, ListSelectorsAllNamespacesAndPaging) {
  // Three objects in two namespaces: a and c share the tier web, and b alone has the tier db and
  // the extra label. With these, each selector below has something to leave out.
  for (auto [ns, name, tier] : {std::tuple{"ns", "a", "web"}, {"ns", "b", "db"}, {"default", "c", "web"}}) {
    json cm = ConfigMap(ns, name, {{"tier", tier}});
    // The name is a plain character pointer here, so it is turned into a string to compare the
    // text and not the addresses.
    if (std::string(name) == "b") cm["metadata"]["labels"]["special"] = "yes";
    ASSERT_TRUE(client_->Create(cm).has_value());
  }
  struct Case {
    std::string ns;
    ListOptions opts;
    std::vector<std::string> want;
  };
  ListOptions web;
  web.label_selector = "tier=web";
  ListOptions has;
  has.label_selector = "special";
  ListOptions not_has;
  // A comma joins requirements that must both hold. In namespace ns, a passes because it lacks the
  // label special and has tier web, while b fails on the first part although its tier is listed.
  not_has.label_selector = "!special,tier in (web,db)";
  ListOptions field;
  field.field_selector = "metadata.name=b";
  // An empty namespace asks for all of them. For tier=web that gives c before a, because the
  // namespace default sorts ahead of ns.
  const Case cases[] = {
      {"", web, {"c", "a"}},  // all namespaces, sorted by namespace then name
      {"ns", web, {"a"}},    {"", has, {"b"}}, {"ns", not_has, {"a"}}, {"ns", field, {"b"}},
  };
  for (const auto& c : cases) {
    auto list = client_->List(kConfigMap, c.ns, c.opts);
    ASSERT_TRUE(list.has_value()) << list.error().Message();
    EXPECT_EQ(Names(*list), c.want) << c.opts.label_selector << c.opts.field_selector;
    // Items must carry their own kind, since calls such as Update take just the object and have to
    // learn the kind from it.
    for (const auto& item : (*list)["items"]) EXPECT_EQ(item["kind"], "ConfigMap");
  }

  // All three objects have a tier label, so a limit of 2 splits them into pages of 2 and 1. The
  // second request repeats the selector and adds the token from the first.
  ListOptions page;
  page.limit = 2;
  page.label_selector = "tier";
  auto first = client_->List(kConfigMap, "", page);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ((*first)["items"].size(), 2u);
  // A missing field gives an empty string here instead of an exception, and the next assertion
  // then reports that the server offered no further page.
  page.continue_token = (*first)["metadata"].value("continue", "");
  ASSERT_FALSE(page.continue_token.empty());
  auto second = client_->List(kConfigMap, "", page);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["items"].size(), 1u);

  // Metadata only: the server is asked for the conversion and answers it.
  ListOptions meta;
  meta.metadata_only = true;
  // Empties the log so that the wait below is not satisfied by the many requests already recorded
  // in this test.
  srv_->ClearRequests();
  auto partial = client_->List(kConfigMap, "ns", meta);
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ((*partial)["kind"], "PartialObjectMetadataList");
  // Without this check an empty list would skip the loop and let the item checks pass without
  // testing anything.
  ASSERT_FALSE((*partial)["items"].empty());
  for (const auto& item : (*partial)["items"]) {
    EXPECT_EQ(item["kind"], "PartialObjectMetadata");
    EXPECT_FALSE(item.contains("data"));
    EXPECT_TRUE(item["metadata"].contains("name"));
  }
  ASSERT_TRUE(WaitFor([&] { return !srv_->Requests().empty(); }));
  EXPECT_EQ(srv_->Requests().back().accept, kAcceptPartialObjectMetadataList);

  // The set is left open, so the selector cannot be parsed. The caller must see a bad request and
  // not a list that silently ignores the selector.
  ListOptions bad;
  bad.label_selector = "a in (";
  auto refused = client_->List(kConfigMap, "ns", bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Kind(), ErrorKind::kBadRequest);
}

TEST_F(SimTest, PatchesAndDeleteCollection) {
  json cm = ConfigMap("ns", "p", {{"app", "x"}});
  ASSERT_TRUE(client_->Create(cm).has_value());
  // In a merge patch null removes a key and other values are set. The data {"k":"v"} therefore
  // becomes {"n":"1"}, and the patched object is written back into cm.
  ASSERT_TRUE(client_->Patch(cm, PatchType::kMerge, R"({"data":{"k":null,"n":"1"}})").has_value());
  EXPECT_EQ(cm["data"], json({{"n", "1"}}));
  ASSERT_TRUE(client_->Patch(cm, PatchType::kJson, R"([{"op":"add","path":"/data/m","value":"2"}])").has_value());
  EXPECT_EQ(cm["data"]["m"], "2");
  // A JSON patch test operation compares before anything is applied. The stored value is "2", so
  // asking for "3" fails the whole patch, which is reported as invalid.
  auto failed = client_->Patch(cm, PatchType::kJson, R"([{"op":"test","path":"/data/m","value":"3"}])");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(IsInvalid(failed.error()));

  // This object has a different app label and serves as the control: it must still be there after
  // the collection delete that selects app=x.
  json other = ConfigMap("ns", "q", {{"app", "y"}});
  ASSERT_TRUE(client_->Create(other).has_value());
  ListOptions sel;
  sel.label_selector = "app=x";
  DeleteOptions opts;
  opts.propagation_policy = "Background";
  ASSERT_TRUE(client_->DeleteAllOf(kConfigMap, "ns", opts, sel).has_value());
  EXPECT_EQ(Names(*client_->List(kConfigMap, "ns")), std::vector<std::string>{"q"});
}

TEST_F(SimTest, StatusSubresourceAndDynamicClient) {
  // The dynamic client is built on the fixture's REST client and addresses objects by the plural
  // resource name from the URL, where the typed client uses the kind.
  DynamicClient dyn(rest_);
  auto widgets = dyn.Resource({"example.com", "v1", "widgets"}).Namespace("ns");
  json w = {{"apiVersion", "example.com/v1"},
            {"kind", "Widget"},
            {"metadata", {{"name", "w1"}}},
            {"spec", {{"size", 1}}},
            {"status", {{"ready", false}}}};
  // The widget has no namespace in its metadata. It comes from the Namespace call on the resource
  // handle, which puts it into the request path.
  auto created = widgets.Create(w);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_FALSE(created->contains("status"));  // create drops status on a kind with the subresource
  (*created)["status"] = {{"ready", true}};
  (*created)["spec"]["size"] = 5;  // ignored by a status write
  // Sends the object returned by the create, with both parts changed. The checks show the split:
  // ready becomes true, while size stays at 1 although 5 was sent.
  auto updated = widgets.UpdateStatus(*created);
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_EQ((*updated)["status"]["ready"], true);
  EXPECT_EQ((*updated)["spec"]["size"], 1);

  // Here the target is given by name and the result is returned, unlike the typed client's Patch,
  // which takes the object and updates it in place.
  auto patched = widgets.Patch("w1", PatchType::kMerge, R"({"spec":{"size":2}})");
  ASSERT_TRUE(patched.has_value());
  EXPECT_EQ((*patched)["spec"]["size"], 2);
  EXPECT_EQ(Names(*widgets.List()), std::vector<std::string>{"w1"});
  // Without a Namespace call the same resource is listed across all namespaces, and the widget in
  // ns must turn up there too.
  EXPECT_EQ(Names(*dyn.Resource({"example.com", "v1", "widgets"}).List()), std::vector<std::string>{"w1"});
  ASSERT_TRUE(widgets.Delete("w1").has_value());
  EXPECT_TRUE(IsNotFound(widgets.Get("w1").error()));

  auto nodes = dyn.Resource({"", "v1", "namespaces"}).Get("ns");  // cluster-scoped: no namespace in the path
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ((*nodes)["metadata"]["name"], "ns");
}

// Produces one real failure of each class and checks that callers can still tell them apart after
// adding context. Both the kind and the exact text are compared, since programs branch on the
// first and people read the second.
TEST_F(SimTest, ErrorClassesSurviveWrapping) {
  json cm = ConfigMap("ns", "e");
  ASSERT_TRUE(client_->Create(cm).has_value());
  // Copied after the create and before the update, so it keeps the first resource version. That
  // old version is what causes the conflict later, not the changed data.
  json stale = cm;
  cm["data"]["k"] = "changed";
  ASSERT_TRUE(client_->Update(cm).has_value());

  // The server returns the bearer token for the new user, and the rule then refuses that user one
  // verb on one resource in one namespace.
  std::string bob = srv_->AddUser("bob");
  srv_->Deny({"bob", "get", "", "secrets", "ns"});
  // Both configs are copies, so the changed tokens do not affect the fixture's own client.
  RestConfig as_bob = config_;
  as_bob.bearer_token = bob;
  RestConfig nobody = config_;
  nobody.bearer_token = "not-a-token";
  Client bob_client(*RestClient::New(as_bob), std::make_shared<Scheme>(client_->scheme()));
  Client anon(*RestClient::New(nobody), std::make_shared<Scheme>(client_->scheme()));

  json dup = ConfigMap("ns", "e");
  json missing_ns = ConfigMap("nowhere", "x");
  stale["data"]["k"] = "stale";
  struct Case {
    const char* name;
    Result<void> result;
    ErrorKind kind;
    std::string message;
  };
  // The requests run while this table is being built, from top to bottom, so the objects they use
  // must be ready before it. Mapping to an empty function drops the returned object and keeps the
  // error, which lets reads and writes share one result type.
  const Case cases[] = {
      {"not found", client_->Get(kConfigMap, "ns", "nope").map([](json) {}), ErrorKind::kNotFound,
       "configmaps \"nope\" not found"},
      {"already exists", client_->Create(dup), ErrorKind::kAlreadyExists, "configmaps \"e\" already exists"},
      {"conflict", client_->Update(stale), ErrorKind::kConflict,
       "Operation cannot be fulfilled on configmaps \"e\": the object has been modified; please apply your changes "
       "to the latest version and try again"},
      {"missing namespace", client_->Create(missing_ns), ErrorKind::kNotFound, "namespaces \"nowhere\" not found"},
      {"forbidden", bob_client.Get({"", "v1", "Secret"}, "ns", "s").map([](json) {}), ErrorKind::kForbidden,
       "secrets \"s\" is forbidden: User \"bob\" cannot get resource \"secrets\" in API group \"\" in the namespace "
       "\"ns\""},
      {"unauthorized", anon.Get(kConfigMap, "ns", "e").map([](json) {}), ErrorKind::kUnauthorized, "Unauthorized"},
      {"unknown kind", client_->Get({"x.io", "v1", "Thing"}, "ns", "t").map([](json) {}), ErrorKind::kUnknown,
       "no matches for kind \"Thing\" in version \"x.io/v1\""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    // Each Wrap puts its text in front, so the last one added comes first: "reconciling: reading:
    // configmaps "nope" not found". The kind must pass through both layers unchanged.
    Error wrapped = c.result.error().Wrap("reading").Wrap("reconciling");
    EXPECT_EQ(wrapped.Kind(), c.kind) << c.name;
    EXPECT_EQ(c.result.error().Message(), c.message) << c.name;
    EXPECT_EQ(wrapped.Message(), "reconciling: reading: " + c.message) << c.name;
  }
}

// An update replaces the whole object, so a field that the client dropped while reading would be
// erased on the server. This test guards against that loss.
TEST_F(SimTest, UnknownFieldsSurviveAnUpdate) {
  json deploy = json::parse(R"({
    "apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"d","namespace":"ns","annotations":{"keep":"me"}},
    "spec":{"replicas":1,"selector":{"matchLabels":{"app":"d"}},"futureKnob":{"level":7,"modes":["a","b"]},
      "template":{"metadata":{"labels":{"app":"d"}},
        "spec":{"containers":[{"name":"c","image":"i","unmodelledSetting":true}]}}}})");
  // The object goes straight into the server's store and is later read from there. The client is
  // thus not used to check itself, and a field it hid on reading could not go unnoticed.
  ASSERT_TRUE(srv_->store().Create(deploy).has_value());

  json d = {{"apiVersion", "apps/v1"}, {"kind", "Deployment"}};
  ASSERT_TRUE(client_->Get("ns", "d", d).has_value());
  Object(d).SetLabel("touched", "yes");
  d["spec"]["replicas"] = 3;
  ASSERT_TRUE(client_->Update(d).has_value());

  auto stored = srv_->store().Get("apps/v1", "Deployment", "ns", "d");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["spec"]["futureKnob"], json::parse(R"({"level":7,"modes":["a","b"]})"));
  // The second unusual field sits inside an array element, which shows that nested list items are
  // preserved as well as top-level fields of the spec.
  EXPECT_EQ((*stored)["spec"]["template"]["spec"]["containers"][0]["unmodelledSetting"], true);
  EXPECT_EQ((*stored)["metadata"]["annotations"]["keep"], "me");
  EXPECT_EQ((*stored)["metadata"]["labels"]["touched"], "yes");
  EXPECT_EQ((*stored)["spec"]["replicas"], 3);
}

TEST_F(SimTest, CreateOrUpdateOutcomes) {
  json cm = ConfigMap("ns", "cu");
  int calls = 0;
  // Builds a mutate function for a given value. The value is captured by copy because the returned
  // function outlives the parameter, and the counter by reference so that all of them add to the
  // same total.
  auto set = [&](const std::string& v) {
    return [&calls, v](json& o) -> Result<void> {
      ++calls;
      o["data"] = {{"k", v}};
      return {};
    };
  };
  EXPECT_EQ(*CreateOrUpdate(*client_, cm, set("1")), OperationResult::kCreated);
  auto sent = rest_->requests_sent();
  // The function sets the data that the server already holds, so the object equals what was read
  // and the write is skipped.
  EXPECT_EQ(*CreateOrUpdate(*client_, cm, set("1")), OperationResult::kUnchanged);
  EXPECT_EQ(rest_->requests_sent() - sent, 1u);  // the read only
  sent = rest_->requests_sent();
  EXPECT_EQ(*CreateOrUpdate(*client_, cm, set("2")), OperationResult::kUpdated);
  EXPECT_EQ(rest_->requests_sent() - sent, 2u);  // read and replace
  EXPECT_EQ(cm["data"]["k"], "2");
  // Three calls so far and three runs of the function: it runs once per call, on the create path
  // and on the unchanged path too.
  EXPECT_EQ(calls, 3);
  EXPECT_STREQ(ToString(OperationResult::kUnchanged), "unchanged");

  // Changing the name would direct the write at a different object from the one that was read, so
  // this is refused with an error.
  auto rename = CreateOrUpdate(*client_, cm, [](json& o) -> Result<void> {
    o["metadata"]["name"] = "other";
    return {};
  });
  ASSERT_FALSE(rename.has_value());
  EXPECT_EQ(rename.error().Message(), "MutateFn cannot mutate object name and/or object namespace");
  // An error from the mutate function reaches the caller with its text unchanged.
  auto failing = CreateOrUpdate(*client_, cm, [](json&) -> Result<void> { return Fail("boom"); });
  EXPECT_EQ(failing.error().Message(), "boom");

  json w = {{"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", "w"}, {"namespace", "ns"}}}};
  auto both = [](json& o) -> Result<void> {
    o["spec"] = {{"size", 3}};
    o["status"] = {{"ready", true}};
    return {};
  };
  EXPECT_EQ(*CreateOrPatch(*client_, w, both), OperationResult::kCreated);
  EXPECT_FALSE(w.contains("status"));  // create does not write status
  sent = rest_->requests_sent();
  // The first call stored the spec but not the status. Now the spec already matches with size 3,
  // so there is no spec patch to send and a single patch carries the status.
  EXPECT_EQ(*CreateOrPatch(*client_, w, both), OperationResult::kUpdated);
  EXPECT_EQ(rest_->requests_sent() - sent, 2u);  // read, then one patch: only the status changed
  // The request counter is kept by the client, but the subresource is known from the server's log,
  // so that entry has to arrive before the loop looks for it.
  ASSERT_TRUE(WaitFor([&] { return srv_->Count("patch", "widgets") == 1; }));
  for (const auto& r : srv_->Requests()) {
    if (r.verb == "patch") {
      EXPECT_EQ(r.subresource, "status");
    }
  }
  EXPECT_EQ(w["status"]["ready"], true);
  // Spec and status both match the stored object by now, so the same function leads to no write.
  EXPECT_EQ(*CreateOrPatch(*client_, w, both), OperationResult::kUnchanged);
}

TEST_F(SimTest, FinalizerRemovalByMergePatchFromSavedCopy) {
  json w = {{"apiVersion", "example.com/v1"},
            {"kind", "Widget"},
            {"metadata", {{"name", "f"}, {"namespace", "ns"}, {"finalizers", {"example.com/cleanup"}}}}};
  ASSERT_TRUE(client_->Create(w).has_value());
  // While a finalizer is present, a delete marks the object with a deletion time and keeps it. The
  // read that follows fetches that mark into w.
  ASSERT_TRUE(client_->Delete(w).has_value());
  ASSERT_TRUE(client_->Get("ns", "f", w).has_value());
  EXPECT_TRUE(ConstObject(w).DeletionTimestamp().has_value());

  // The copy is the base that the patch is computed against, so it has to be taken before the
  // finalizer is removed. Taken later, the two would be equal and the removal would not be sent.
  json saved = w;
  EXPECT_TRUE(RemoveFinalizer(w, "example.com/cleanup"));
  // The second call returns false because nothing is left to remove, which lets callers skip a
  // needless write.
  EXPECT_FALSE(RemoveFinalizer(w, "example.com/cleanup"));
  auto sent = rest_->requests_sent();
  auto patched = PatchFrom(*client_, w, saved);
  ASSERT_TRUE(patched.has_value()) << patched.error().Message();
  EXPECT_EQ(rest_->requests_sent() - sent, 1u);
  ASSERT_TRUE(WaitFor([&] { return srv_->Count("patch", "widgets") == 1; }));
  // Removing the last finalizer from an object already marked for deletion lets the server finish
  // the delete, so the read finds nothing.
  EXPECT_TRUE(IsNotFound(client_->Get(kWidget, "ns", "f").error()));
}

TEST_F(SimTest, RateLimitTakesOneTokenPerRequest) {
  // Sleeping moves this clock forward at once, so the test does not really wait and the total time
  // slept can be compared exactly.
  auto clock = std::make_shared<FakeClock>(/*sleep_advances=*/true);
  RestConfig cfg = config_;
  cfg.rate_limiter = std::make_shared<RateLimiter>(20, 50, clock);
  Client limited(*RestClient::New(cfg), std::make_shared<Scheme>(client_->scheme()));
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(limited.List(kConfigMap, "ns").has_value());
  // 50 from the burst, then ten at 20 per second.
  EXPECT_EQ(clock->Slept(), std::chrono::milliseconds(500));
  EXPECT_EQ(limited.rest()->requests_sent(), 60u);

  // A config with nothing but a URL gets the library defaults of 5 requests per second and a burst
  // of 10. The fixture's client uses 20 and 50 instead.
  auto defaults = RestClient::New(RestConfig{srv_->Url()});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ((*defaults)->rate_limiter()->qps(), 5);
  EXPECT_EQ((*defaults)->rate_limiter()->burst(), 10);
  EXPECT_EQ(rest_->rate_limiter()->qps(), 20);
  EXPECT_EQ(rest_->rate_limiter()->burst(), 50);
}

TEST_F(SimTest, RetriesAnswersCarryingRetryAfter) {
  json cm = ConfigMap("ns", "r");
  ASSERT_TRUE(client_->Create(cm).has_value());
  // An injected fault answers one matching request and is then used up: the retry below succeeds,
  // and the rule has to be injected again for each later step.
  kubesim::FaultRule fault;
  fault.verb = "get";
  fault.resource = "configmaps";
  fault.status = 429;
  srv_->InjectFault(fault);
  // The wait the answer asks for is taken on the client's clock.
  auto clock = std::make_shared<FakeClock>(/*sleep_advances=*/true);
  RestConfig cfg = config_;
  cfg.clock = clock;
  Client timed(*RestClient::New(cfg), std::make_shared<Scheme>(client_->scheme()));
  ASSERT_TRUE(timed.Get(kConfigMap, "ns", "r").has_value());
  // One request received the 429 answer and the second got the object. The caller sees just the
  // success.
  EXPECT_EQ(timed.rest()->requests_sent(), 2u);
  EXPECT_EQ(clock->Slept(), std::chrono::seconds(1));

  srv_->InjectFault(fault);
  auto sent = rest_->requests_sent();
  ASSERT_TRUE(client_->Get(kConfigMap, "ns", "r").has_value());
  EXPECT_EQ(rest_->requests_sent() - sent, 2u);

  // The rule matches the same requests as before and differs in its status alone, so the different
  // outcome comes from the answer and not from the request.
  fault.status = 500;  // no Retry-After: returned at once
  srv_->InjectFault(fault);
  auto failed = client_->Get(kConfigMap, "ns", "r");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Kind(), ErrorKind::kInternalError);
}

TEST_F(SimTest, EngineFactoryClientsReachTheServer) {
  auto f = engine::NewFactory("kessaro", engine::KessaroConfig());
  CLI::App app;
  f->BindFlags(app);
  // The string must stay alive until parsing is done, because the argument array points into its
  // buffer.
  std::string flag = "--kubeconfig=" + srv_->KubeconfigPath();
  const char* argv[] = {"prog", flag.c_str()};
  app.parse(2, argv);

  // Clients are requested after parsing, since the factory builds its config from the flag values
  // at the time of the call.
  auto dyn = f->DynamicClient();
  ASSERT_TRUE(dyn.has_value()) << dyn.error().Message();
  auto ns = dyn->Resource({"", "v1", "namespaces"}).Get("ns");
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  EXPECT_EQ((*dyn).rest()->config().user_agent,
            std::string("kessaro/ (") + buildinfo::kOS + "/" + buildinfo::kArch + ") -");
  EXPECT_EQ((*dyn).rest()->rate_limiter()->qps(), 5);  // library defaults when QPS/burst are 0

  // The new limits apply to clients made from here on. The one obtained above was built with the
  // defaults.
  f->SetClientQPS(20);
  f->SetClientBurst(50);
  auto kube = f->KubeClient();
  ASSERT_TRUE(kube.has_value());
  EXPECT_EQ(kube->rest()->rate_limiter()->burst(), 50);
  // Namespaces are cluster-scoped, so the namespace argument stays empty and the object's own name
  // comes last.
  EXPECT_TRUE(kube->Get({"", "v1", "Namespace"}, "", "ns").has_value());
  auto crds = f->KubebuilderClient();
  ASSERT_TRUE(crds.has_value());
  EXPECT_TRUE(crds->Get({"apiextensions.k8s.io", "v1", "CustomResourceDefinition"}, "", "widgets.example.com"));

  auto disco = f->DiscoveryClient();
  ASSERT_TRUE(disco.has_value());
  auto version = disco->ServerVersion();
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  // The server reports its version numbers as JSON strings, so the comparison is with text and not
  // with the number 1.
  EXPECT_EQ((*version)["major"], "1");
  auto core = disco->ServerResourcesForGroupVersion("v1");
  ASSERT_TRUE(core.has_value());
  EXPECT_EQ((*core)["groupVersion"], "v1");
}

}  // namespace
}  // namespace kl::kube
