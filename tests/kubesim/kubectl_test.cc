// The installed kubectl against kubesim: create, apply, get, patch, delete, wait and watch.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "kubesim/object_meta.h"
#include "tests/kubesim/api_client.h"

namespace kl::kubesim::testing {
namespace {

struct KubectlRun {
  // Stays -1 when the shell can't be started or is ended by a signal, which no normal exit status
  // (0 to 255) can be mistaken for.
  int exit_code = -1;
  std::string output;  // stdout and stderr
};

class KubectlTest : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, so ts_ is not used while it is null. Each
  // test gets a server of its own, and objects don't leak from one test to the next.
  void SetUp() override {
    if (std::system("command -v kubectl >/dev/null 2>&1") != 0) GTEST_SKIP() << "kubectl not installed";
    ts_ = TestServer::Start();
  }
  // The command goes through a shell, so args may hold quotes and pipes, and callers must quote
  // JSON themselves. The variables set in front apply to the first command of a pipeline, while
  // 2>&1 applies to the last. HOME and the cache point into the server's directory to keep the
  // user's own settings out. The call blocks until the command ends, which is why watches are run
  // on a thread.
  KubectlRun Kubectl(const std::string& args) {
    std::string cmd = "KUBECONFIG=" + ts_->KubeconfigPath() + " KUBECACHEDIR=" + ts_->Dir() + "/cache HOME=" +
                      ts_->Dir() + " kubectl " + args + " 2>&1";
    KubectlRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    // pclose waits for the shell and returns a wait status, not an exit code, so it has to be
    // unpacked. In a pipeline the exit code is that of the last command.
    int status = pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
  // The temporary stream is closed at the end of its statement, so the text is on disk before the
  // path is handed to kubectl. Using a name again overwrites the earlier file.
  std::string File(const std::string& name, const std::string& text) {
    std::string path = ts_->Dir() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::unique_ptr<TestServer> ts_;
};

// The Namespace comes first because kubectl sends the documents in order and the others live in
// it. The second container and the env entry are there to show what a patch leaves alone.
const char* kManifests = R"(apiVersion: v1
kind: Namespace
metadata: {name: apps}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: settings, namespace: apps, labels: {app: demo}}
data: {mode: fast}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: apps}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers:
      - {name: web, image: "web:1", env: [{name: A, value: "1"}]}
      - {name: side, image: "side:1"}
)";

TEST_F(KubectlTest, CreateGetPatchDelete) {
  auto create = Kubectl("create -f " + File("m.yaml", kManifests));
  ASSERT_EQ(create.exit_code, 0) << create.output;
  EXPECT_NE(create.output.find("deployment.apps/web created"), std::string::npos) << create.output;
  // The jsonpath output has no newline at the end, while -o name ends each line with one; the two
  // expected strings differ for that reason.
  auto get = Kubectl("get configmap settings -n apps -o jsonpath={.data.mode}");
  EXPECT_EQ(get.output, "fast");
  auto list = Kubectl("get cm -n apps -l app=demo -o name");
  EXPECT_EQ(list.output, "configmap/settings\n");
  auto merge = Kubectl(R"(patch cm settings -n apps --type=merge -p '{"data":{"mode":"slow"}}')");
  EXPECT_EQ(merge.exit_code, 0) << merge.output;
  auto json_patch = Kubectl(R"(patch cm settings -n apps --type=json -p '[{"op":"add","path":"/data/extra","value":"x"}]')");
  EXPECT_EQ(json_patch.exit_code, 0) << json_patch.output;
  // Without --type kubectl sends a strategic merge patch, which matches containers by name. Only
  // web's image is given, so its env and the container side must survive; a plain merge patch
  // would replace the whole array.
  auto strategic = Kubectl(R"(patch deploy web -n apps -p '{"spec":{"template":{"spec":{"containers":[{"name":"web","image":"web:2"}]}}}}')");
  EXPECT_EQ(strategic.exit_code, 0) << strategic.output;
  auto dep = ts_->store().Get("apps/v1", "Deployment", "apps", "web");
  ASSERT_TRUE(dep.has_value());
  const auto& containers = (*dep)["spec"]["template"]["spec"]["containers"];
  ASSERT_EQ(containers.size(), 2u) << "strategic merge keeps the other container";
  EXPECT_EQ(containers[0]["image"], "web:2");
  EXPECT_EQ(containers[0]["env"][0]["name"], "A");
  // Creation gives generation 1 and the one change to the spec makes it 2.
  EXPECT_EQ((*dep)["metadata"]["generation"], 2);
  auto cm = ts_->store().Get("v1", "ConfigMap", "apps", "settings");
  // Both patches must have landed: the merge patch turned fast into slow, and the JSON patch added
  // extra beside it.
  EXPECT_EQ((*cm)["data"], (json{{"mode", "slow"}, {"extra", "x"}}));
  auto missing = Kubectl("get secret nope -n apps");
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.output.find(R"(Error from server (NotFound): secrets "nope" not found)"), std::string::npos)
      << missing.output;
  // kubectl delete waits until the object is gone, so the store can be checked right after it
  // returns. The namespace must take its ConfigMap with it.
  auto del = Kubectl("delete namespace apps --timeout=20s");
  EXPECT_EQ(del.exit_code, 0) << del.output;
  EXPECT_FALSE(ts_->store().Get("v1", "Namespace", "", "apps").has_value());
  EXPECT_TRUE(ts_->store().List("v1", "ConfigMap", "apps").empty());
}

TEST_F(KubectlTest, ApplyTwiceThenWaitForACondition) {
  std::string path = File("m.yaml", kManifests);
  auto first = Kubectl("apply -f " + path);
  ASSERT_EQ(first.exit_code, 0) << first.output;
  auto dep = ts_->store().Get("apps/v1", "Deployment", "apps", "web");
  ASSERT_TRUE(dep.has_value());
  // kubectl apply keeps the applied manifest in this annotation and compares the next apply with
  // it.
  EXPECT_TRUE((*dep)["metadata"]["annotations"].contains("kubectl.kubernetes.io/last-applied-configuration"));
  std::string changed = kManifests;
  // The count must equal the length of the text searched for: "mode: fast" is 10 characters, and
  // the quoted image below is 8. If the manifest no longer held the text, find would return npos
  // and replace would throw.
  changed.replace(changed.find("mode: fast"), 10, "mode: safe");
  changed.replace(changed.find("\"side:1\""), 8, "\"side:2\"");
  auto second = Kubectl("apply -f " + File("m2.yaml", changed));
  ASSERT_EQ(second.exit_code, 0) << second.output;
  EXPECT_NE(second.output.find("configmap/settings configured"), std::string::npos) << second.output;
  // The Namespace is the same in both manifests, so the second apply must see nothing to change in
  // it.
  EXPECT_NE(second.output.find("namespace/apps unchanged"), std::string::npos) << second.output;
  EXPECT_EQ((*ts_->store().Get("v1", "ConfigMap", "apps", "settings"))["data"]["mode"], "safe");
  // Index 1 is the container side; its new image must arrive without changing the order of the
  // containers.
  EXPECT_EQ((*ts_->store().Get("apps/v1", "Deployment", "apps", "web"))["spec"]["template"]["spec"]["containers"][1]["image"],
            "side:2");

  // A custom resource through a CRD, applied (merge patch) and waited on.
  ASSERT_EQ(Kubectl("apply -f " + File("crd.yaml", kWidgetCrd)).exit_code, 0);
  // The widget is applied only after this wait, since its kind can be used once the CRD is
  // established.
  auto established = Kubectl("wait --for=condition=Established crd/widgets.example.com --timeout=10s");
  EXPECT_EQ(established.exit_code, 0) << established.output;
  std::string widget = "apiVersion: example.com/v1\nkind: Widget\nmetadata: {name: w1, namespace: apps}\nspec: {size: 1}\n";
  ASSERT_EQ(Kubectl("apply -f " + File("w.yaml", widget)).exit_code, 0);
  widget.replace(widget.find("size: 1"), 7, "size: 3");
  auto again = Kubectl("apply -f " + File("w2.yaml", widget));
  EXPECT_EQ(again.exit_code, 0) << again.output;
  // The second apply must update the existing widget, taking size from 1 to 3.
  EXPECT_EQ((*ts_->store().Get("example.com/v1", "Widget", "apps", "w1"))["spec"]["size"], 3);

  KubectlRun waited;
  // The thread writes to waited, so the main thread may read it only after the join.
  std::thread waiter([&] { waited = Kubectl("wait --for=condition=Ready widget/w1 -n apps --timeout=20s"); });
  // Set the condition once kubectl is watching (or has at least read the object).
  for (int i = 0; i < 400 && ts_->Count("watch", "widgets") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto w = *ts_->store().Get("example.com/v1", "Widget", "apps", "w1");
  // The extra pair of braces makes conditions an array holding one object, which is the shape that
  // kubectl wait searches for the type Ready.
  w["status"] = {{"conditions", {{{"type", "Ready"}, {"status", "True"}}}}};
  ASSERT_TRUE(ts_->store().UpdateStatus(w).has_value());
  waiter.join();
  EXPECT_EQ(waited.exit_code, 0) << waited.output;
  EXPECT_NE(waited.output.find("condition met"), std::string::npos) << waited.output;
}

// kubectl reads a list in chunks: every page after the first follows the previous page's token,
// and the output holds every object once.
TEST_F(KubectlTest, ChunkedGetReadsEveryPage) {
  // Two namespaces with three ConfigMaps each make six objects, enough to overflow a page of four
  // and to let a page cross from one namespace into the next.
  for (const char* ns : {"p", "q"}) {
    ASSERT_TRUE(ts_->store().Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}));
    for (const char* n : {"c1", "c2", "c3"}) {
      ASSERT_TRUE(ts_->store().Create(
          {{"apiVersion", "v1"},
           {"kind", "ConfigMap"},
           {"metadata", {{"name", n}, {"namespace", ns}, {"labels", {{"chunk", "yes"}}}}}}));
    }
  }
  // Drops what was logged before, so the lists counted below belong to this one kubectl run.
  ts_->ClearRequests();
  auto got = Kubectl(
      "get configmaps -A -l chunk=yes --chunk-size=4 "
      "-o jsonpath='{range .items[*]}{.metadata.namespace}/{.metadata.name}{\" \"}{end}'");
  ASSERT_EQ(got.exit_code, 0) << got.output;
  // The first page holds p/c1 to q/c1 and the second q/c2 and q/c3. The space at the end is there
  // because the template prints one after every item.
  EXPECT_EQ(got.output, "p/c1 p/c2 p/c3 q/c1 q/c2 q/c3 ");
  std::vector<std::string> lists;
  for (const auto& r : ts_->Requests()) {
    // Requests for discovery are logged as well or may be, so the filter keeps just the lists of
    // ConfigMaps, in the order they came.
    if (r.verb == "list" && r.resource == "configmaps") lists.push_back(r.path);
  }
  // Six objects at four a page need two requests. The first carries no token, and the second
  // carries the one it was given.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_NE(lists[0].find("limit=4"), std::string::npos) << lists[0];
  EXPECT_EQ(lists[0].find("continue="), std::string::npos) << lists[0];
  EXPECT_NE(lists[1].find("continue="), std::string::npos) << lists[1];
}

TEST_F(KubectlTest, GetWatchSeesNewObjects) {
  KubectlRun watched;
  // The request timeout is what ends the watch; without it kubectl would run on and the join would
  // not return. The exit code is not checked, as the run ends by being cut off.
  std::thread watcher([&] { watched = Kubectl("get configmaps -n default -w -o name --request-timeout=4s"); });
  // Creating the object before the watch is open could put it in the first list, and the test
  // would then prove nothing about watching. The wait lasts at most 400 x 50 ms = 20 s.
  for (int i = 0; i < 400 && ts_->Count("watch", "configmaps") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(ts_->Count("watch", "configmaps"), 0) << "kubectl never opened the watch";
  ASSERT_TRUE(ts_->store().Create(ConfigMap("seen")).has_value());
  watcher.join();
  EXPECT_NE(watched.output.find("configmap/seen"), std::string::npos) << watched.output;
}

// The columns are chosen for their edge cases: a list value, a boolean from status, a column with
// a priority, and an index into a list. They are printed in the order given here, after NAME.
const char* kGadgetCrd = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: gadgets.example.com}
spec:
  group: example.com
  scope: Namespaced
  names: {plural: gadgets, singular: gadget, kind: Gadget}
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
    subresources: {status: {}}
    additionalPrinterColumns:
    - {name: Size, type: integer, jsonPath: .spec.size}
    - {name: Mode, type: string, jsonPath: .spec.mode}
    - {name: Ready, type: boolean, jsonPath: .status.ready}
    - {name: Tags, type: string, jsonPath: .spec.tags}
    - {name: Note, type: string, jsonPath: .spec.note, priority: 1}
    - {name: First, type: string, jsonPath: '.spec.tags[1]'}
)";

// g1 fills every column taken from spec, while g2 has just a size and so leaves the others empty.
const char* kGadgets = R"(apiVersion: example.com/v1
kind: Gadget
metadata: {name: g1, namespace: default}
spec: {size: 3, mode: fast, tags: [a, b], note: hello}
---
apiVersion: example.com/v1
kind: Gadget
metadata: {name: g2, namespace: default}
spec: {size: 12}
)";

// The words of each line of kubectl's table output.
std::vector<std::vector<std::string>> Words(const std::string& text) {
  // A blank line becomes an empty entry, so indexes still match the lines of the output. An empty
  // cell leaves no word behind: a row with only a name and a size comes out as two words, and
  // later words move up.
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    lines.emplace_back();
    for (std::string w; words >> w;) lines.back().push_back(w);
  }
  return lines;
}

TEST_F(KubectlTest, GetPrintsTheColumnsACrdDeclares) {
  ASSERT_EQ(Kubectl("apply -f " + File("g.yaml", kGadgetCrd)).exit_code, 0);
  ASSERT_EQ(Kubectl("wait --for=condition=Established crd/gadgets.example.com --timeout=10s").exit_code, 0);
  auto created = Kubectl("apply -f " + File("gs.yaml", kGadgets));
  ASSERT_EQ(created.exit_code, 0) << created.output;
  // The CRD declares a status subresource, so the status is written through UpdateStatus and not
  // as part of the manifest.
  auto g1 = *ts_->store().Get("example.com/v1", "Gadget", "default", "g1");
  g1["status"] = {{"ready", true}};
  ASSERT_TRUE(ts_->store().UpdateStatus(g1).has_value());

  using Lines = std::vector<std::vector<std::string>>;
  // Cells the objects lack stay empty; a list value is shown as JSON; priority columns only with -o wide.
  auto get = Kubectl("get gadgets");
  // FIRST shows b although tags is [a, b], because its path asks for index 1. The g2 row shrinks
  // to two words as its other cells are empty.
  EXPECT_EQ(Words(get.output), (Lines{{"NAME", "SIZE", "MODE", "READY", "TAGS", "FIRST"},
                                     {"g1", "3", "fast", "true", R"(["a","b"])", "b"},
                                     {"g2", "12"}}))
      << get.output;
  // NOTE appears between TAGS and FIRST, where the CRD declares it, and is not added at the end.
  auto wide = Kubectl("get gadgets -o wide");
  EXPECT_EQ(Words(wide.output), (Lines{{"NAME", "SIZE", "MODE", "READY", "TAGS", "NOTE", "FIRST"},
                                      {"g1", "3", "fast", "true", R"(["a","b"])", "hello", "b"},
                                      {"g2", "12"}}))
      << wide.output;
  // A get by name must use the same columns as a list, with the header left out on request.
  auto one = Kubectl("get gadget g2 --no-headers");
  EXPECT_EQ(Words(one.output), (Lines{{"g2", "12"}})) << one.output;
  // With -A kubectl puts the namespace in front of the name, so the first word of the first row is
  // the namespace.
  auto all = Kubectl("get gadgets -A --no-headers");
  EXPECT_EQ(Words(all.output).at(0).at(0), "default") << all.output;

  // A CRD that declares no columns gets the server's Age column.
  ASSERT_EQ(Kubectl("apply -f " + File("w.yaml", kWidgetCrd)).exit_code, 0);
  ASSERT_EQ(Kubectl("wait --for=condition=Established crd/widgets.example.com --timeout=10s").exit_code, 0);
  // The widget is created in the store directly, with neither spec nor status, since only its name
  // and age are looked at.
  ASSERT_TRUE(ts_->store().Create({{"apiVersion", "example.com/v1"}, {"kind", "Widget"},
                                   {"metadata", {{"name", "w1"}, {"namespace", "default"}}}}).has_value());
  auto widgets = Words(Kubectl("get widgets").output);
  ASSERT_EQ(widgets.size(), 2U);
  EXPECT_EQ(widgets[0], (std::vector<std::string>{"NAME", "AGE"}));
  ASSERT_EQ(widgets[1].size(), 2U);
  EXPECT_EQ(widgets[1][0], "w1");
  // The object is moments old, so its age is printed as something like "0s"; the number itself
  // depends on timing and is not compared.
  EXPECT_EQ(widgets[1][1].back(), 's') << "an age in seconds";

  // A watch prints changed objects as rows of the same table.
  KubectlRun watched;
  std::thread watcher([&] { watched = Kubectl("get gadgets -w --request-timeout=4s"); });
  // The change must come after the watch is open, or the first listing would already show the new
  // mode.
  for (int i = 0; i < 400 && ts_->Count("watch", "gadgets") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(ts_->Count("watch", "gadgets"), 0) << "kubectl never opened the watch";
  auto g2 = *ts_->store().Get("example.com/v1", "Gadget", "default", "g2");
  // Only the mode changes, which fills a cell that was empty in the first listing and so makes the
  // new row easy to tell from the old one.
  g2["spec"]["mode"] = "slow";
  ASSERT_TRUE(ts_->store().Update(g2).has_value());
  watcher.join();
  auto lines = Words(watched.output);
  // One header, the rows of g1 and g2 from the first listing, and the row for the change make at
  // least four lines.
  ASSERT_GE(lines.size(), 4U) << watched.output;
  EXPECT_EQ(lines[0].at(0), "NAME");
  // The header is not printed again, and the changed row comes last. It has three words because
  // READY, TAGS and FIRST are still empty for g2.
  EXPECT_EQ(lines.back(), (std::vector<std::string>{"g2", "12", "slow"})) << watched.output;
}

// Built-in kinds print the columns a real server gives them; the Age cell is a duration.
TEST_F(KubectlTest, GetPrintsTheUsualColumnsOfBuiltInKinds) {
  // The ConfigMap has two entries in data and one in binaryData, so a DATA cell of 3 shows that
  // both are counted. The Deployment has two containers so that the wide output has to join names
  // and images.
  const char* objects = R"(apiVersion: v1
kind: Namespace
metadata: {name: shop}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: prices, namespace: shop}
data: {a: "1", b: "2"}
binaryData: {c: AAE=}
---
apiVersion: v1
kind: Secret
metadata: {name: keys, namespace: shop}
type: Opaque
data: {k: dg==}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: shop}
spec:
  replicas: 3
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec: {containers: [{name: nginx, image: "nginx:1"}, {name: sidecar, image: "proxy:2"}]}
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: robot, namespace: shop}
secrets: [{name: robot-token}]
)";
  auto applied = Kubectl("apply -f " + File("b.yaml", objects));
  ASSERT_EQ(applied.exit_code, 0) << applied.output;
  auto web = *ts_->store().Get("apps/v1", "Deployment", "shop", "web");
  // Ready, updated and available get different numbers (2, 3 and 1), so a column that reads the
  // wrong field is noticed.
  web["status"] = {{"readyReplicas", 2}, {"updatedReplicas", 3}, {"availableReplicas", 1}};
  ASSERT_TRUE(ts_->store().UpdateStatus(web).has_value());

  using Lines = std::vector<std::vector<std::string>>;
  // The last word of each row is its age, checked apart.
  auto without_age = [](Lines lines) {
    for (auto& l : lines) {
      if (l.empty()) continue;
      if (l.back() == "AGE" || (l.back().size() > 1 && l.back().back() == 's')) l.pop_back();
    }
    return lines;
  };
  // The wanted lines leave out the age, to match what without_age returns.
  struct Case {
    const char* args;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"get namespace shop", {{"NAME", "STATUS"}, {"shop", "Active"}}},
      {"get configmaps prices -n shop", {{"NAME", "DATA"}, {"prices", "3"}}},
      {"get secret keys -n shop", {{"NAME", "TYPE", "DATA"}, {"keys", "Opaque", "1"}}},
      {"get deployments -n shop", {{"NAME", "READY", "UP-TO-DATE", "AVAILABLE"}, {"web", "2/3", "3", "1"}}},
      {"get serviceaccount robot -n shop", {{"NAME", "SECRETS"}, {"robot", "1"}}},
  };
  for (const auto& c : cases) {
    auto got = Kubectl(c.args);
    ASSERT_EQ(got.exit_code, 0) << c.args << "\n" << got.output;
    auto words = Words(got.output);
    // Stops before words[0] is read if kubectl printed nothing.
    ASSERT_EQ(words.size(), c.want.size()) << c.args << "\n" << got.output;
    // without_age would quietly accept a table with no age at all, so the header is checked here
    // first.
    EXPECT_EQ(words[0].back(), "AGE") << c.args;
    EXPECT_EQ(without_age(words), c.want) << c.args << "\n" << got.output;
  }
  // In the wide table the age stands in the middle, so without_age can't be used and the cells are
  // checked by position.
  auto wide = Words(Kubectl("get deployment web -n shop -o wide").output);
  ASSERT_EQ(wide.size(), 2U);
  EXPECT_EQ(wide[0], (std::vector<std::string>{"NAME", "READY", "UP-TO-DATE", "AVAILABLE", "AGE", "CONTAINERS",
                                               "IMAGES", "SELECTOR"}));
  ASSERT_EQ(wide[1].size(), 8U);
  // Skips NAME, READY, UP-TO-DATE, AVAILABLE and AGE. The size check above keeps begin() + 5
  // within the row.
  EXPECT_EQ(std::vector<std::string>(wide[1].begin() + 5, wide[1].end()),
            (std::vector<std::string>{"nginx,sidecar", "nginx:1,proxy:2", "app=web"}));
}

// The ServiceAccount starts without any role; the ConfigMap gives it something to be refused, then
// to read, and at last to delete.
const char* kRobot = R"(apiVersion: v1
kind: Namespace
metadata: {name: team}
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: robot, namespace: team}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: settings, namespace: team}
data: {mode: fast}
)";

// What kubectl prints last (its output ends with a newline).
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // Only the end is cut, so spaces inside a message remain and still count in a comparison. An
  // empty string comes back empty.
  return s;
}

TEST_F(KubectlTest, ServiceAccountTokenIsRefusedUntilARoleIsBound) {
  ASSERT_EQ(Kubectl("apply -f " + File("robot.yaml", kRobot)).exit_code, 0);
  auto token = Kubectl("create token robot -n team --duration=20m");
  ASSERT_EQ(token.exit_code, 0) << token.output;
  // The newline after the token must go, or the shell would end the command there. The space added
  // at the end lets a subcommand be joined on directly.
  std::string as_robot = "--token=" + Trimmed(token.output) + " ";

  auto who = Kubectl(as_robot + "auth whoami");
  EXPECT_EQ(who.exit_code, 0) << who.output;
  EXPECT_NE(who.output.find("system:serviceaccount:team:robot"), std::string::npos) << who.output;
  // Besides its user name a ServiceAccount has three groups: all accounts, the accounts of its
  // namespace, and all authenticated users.
  EXPECT_NE(who.output.find("[system:serviceaccounts system:serviceaccounts:team system:authenticated]"),
            std::string::npos)
      << who.output;

  // The token was accepted by whoami just above, so this refusal is about missing rights and not
  // about who is asking.
  auto refused = Kubectl(as_robot + "get configmaps -n team");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(Trimmed(refused.output),
            R"(Error from server (Forbidden): configmaps is forbidden: User "system:serviceaccount:team:robot" cannot list resource "configmaps" in API group "" in the namespace "team")");
  // auth can-i reports a "no" both in words and by exit code 1, so a failing exit code is the
  // expected result here.
  auto no = Kubectl(as_robot + "auth can-i list configmaps -n team");
  EXPECT_EQ(no.exit_code, 1);
  EXPECT_EQ(Trimmed(no.output), "no");

  // Bound through an aggregated ClusterRole: the rules arrive once the aggregation controller runs.
  ASSERT_EQ(Kubectl("apply -f " + File("agg.yaml", R"(apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: robot-reader}
aggregationRule:
  clusterRoleSelectors: [{matchLabels: {example.com/robot: "true"}}]
rules: []
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: configmap-reading, labels: {example.com/robot: "true"}}
rules: [{apiGroups: [""], resources: [configmaps], verbs: [get, list, watch]}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: robot-reader}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: robot-reader}
subjects: [{kind: ServiceAccount, name: robot, namespace: team}]
)")).exit_code,
            0);
  // robot-reader is applied with empty rules and gets them from configmap-reading, whose label it
  // selects. That happens after apply has returned, so the request is tried up to 50 times with
  // 100 ms between tries.
  KubectlRun allowed;
  for (int i = 0; i < 50; ++i) {
    allowed = Kubectl(as_robot + "get configmaps -n team -o name");
    if (allowed.exit_code == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(allowed.exit_code, 0) << allowed.output;
  EXPECT_EQ(allowed.output, "configmap/settings\n");
  EXPECT_EQ(Trimmed(Kubectl(as_robot + "auth can-i list configmaps -n team").output), "yes");
  // The aggregated rule lists get, list and watch, so reading is allowed and deleting is still
  // refused.
  EXPECT_EQ(Trimmed(Kubectl(as_robot + "auth can-i delete configmaps -n team").output), "no");

  // Bound directly: a ClusterRole in a RoleBinding is valid in that namespace only.
  ASSERT_EQ(Kubectl("apply -f " + File("direct.yaml", R"(apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: robot-edit, namespace: team}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: edit}
subjects: [{kind: ServiceAccount, name: robot, namespace: team}]
)")).exit_code,
            0);
  // The built-in role edit includes deleting ConfigMaps, but it is bound by a RoleBinding in team.
  // The same question for default must therefore still give no.
  EXPECT_EQ(Trimmed(Kubectl(as_robot + "auth can-i delete configmaps -n team").output), "yes");
  EXPECT_EQ(Trimmed(Kubectl(as_robot + "auth can-i delete configmaps -n default").output), "no");
  // An actual delete checks that the server acts on what can-i answered. With --wait=false kubectl
  // returns without waiting for the object to disappear.
  auto deleted = Kubectl(as_robot + "delete configmap settings -n team --wait=false");
  EXPECT_EQ(deleted.exit_code, 0) << deleted.output;
  auto list = Kubectl(as_robot + "auth can-i --list -n team");
  EXPECT_NE(list.output.find("configmaps"), std::string::npos) << list.output;
}

TEST_F(KubectlTest, ImpersonationForAnAllowedUser) {
  // Two separate rights are set up: helper may impersonate the one user named alice, and alice may
  // view. helper gets no rights to read anything itself, so whatever it can read comes from alice.
  ASSERT_EQ(Kubectl("apply -f " + File("imp.yaml", R"(apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: impersonate-alice}
rules: [{apiGroups: [""], resources: [users], verbs: [impersonate], resourceNames: [alice]}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: helper}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: impersonate-alice}
subjects: [{kind: User, name: helper}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: alice-view}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: view}
subjects: [{kind: User, name: alice}]
)")).exit_code,
            0);
  // The --kubeconfig flag takes precedence over the KUBECONFIG variable that Kubectl sets, so
  // these commands run as helper and not as the default user.
  std::string helper = "--kubeconfig=" + ts_->KubeconfigFor(ts_->AddUser("helper"), "helper.kubeconfig") + " ";
  // The same question without and with --as: the answer changes from no to yes purely through
  // impersonation.
  EXPECT_EQ(Trimmed(Kubectl(helper + "auth can-i list configmaps").output), "no");
  EXPECT_EQ(Trimmed(Kubectl(helper + "auth can-i list configmaps --as alice").output), "yes");
  auto as_alice = Kubectl(helper + "get configmaps -n default --as alice");
  EXPECT_EQ(as_alice.exit_code, 0) << as_alice.output;
  auto as_alice_write = Kubectl(helper + "delete configmap x -n default --as alice");
  // The message names alice, which shows that the right to delete was judged for the impersonated
  // user. The ConfigMap x was not created here, yet the answer is a refusal and not NotFound.
  EXPECT_NE(as_alice_write.output.find(R"(User "alice" cannot delete resource "configmaps")"), std::string::npos)
      << as_alice_write.output;
  auto as_bob = Kubectl(helper + "get configmaps --as bob");
  EXPECT_EQ(as_bob.exit_code, 1);
  // bob is not in resourceNames, so the impersonation itself is refused. This time the message
  // names helper, as the request never gets to act as bob.
  EXPECT_EQ(Trimmed(as_bob.output),
            R"(Error from server (Forbidden): users "bob" is forbidden: User "helper" cannot impersonate resource "users" in API group "" at the cluster scope)");
  auto admin_as = Kubectl("auth whoami --as carol --as-group team");
  EXPECT_NE(admin_as.output.find("carol"), std::string::npos) << admin_as.output;
  // The groups are those asked for plus system:authenticated; the caller's own groups are not
  // carried over.
  EXPECT_NE(admin_as.output.find("[team system:authenticated]"), std::string::npos) << admin_as.output;
}

// The object as read back without what differs between two creations of the same object in two
// namespaces (or under two names): identity, versions, times, field managers.
json Comparable(json o) {
  // Refers into the copy passed in, so the caller's object stays whole. Erasing a key that is
  // absent does nothing, which lets one list serve both namespaced and cluster-scoped kinds.
  auto& md = o["metadata"];
  for (const char* k : {"name", "namespace", "uid", "resourceVersion", "creationTimestamp", "managedFields"}) md.erase(k);
  if (md.contains("labels")) {
    // A Namespace carries its own name in this label, so npb and njs would differ by it. If it was
    // the only label, the empty map goes too, so that no labels and empty labels compare equal.
    md["labels"].erase("kubernetes.io/metadata.name");
    if (md["labels"].empty()) md.erase("labels");
  }
  return o;
}

// kubectl's generators send built-in kinds as protobuf. Each object is created twice: by the generator
// (protobuf) and from the generator's own JSON rendering (--dry-run=client -o json, sent as JSON); both
// must read back the same, and hold what was asked for.
TEST_F(KubectlTest, GeneratorsSendProtobufThatReadsBackLikeTheirJson) {
  // The length is given because the zero byte would otherwise end the string. The literal is split
  // after \xfe because the b that follows is a hex digit and would be read as part of the escape.
  // The bytes are not valid UTF-8, so they can't travel as plain text.
  const std::string blob("a\0\xff\xfe" "b\n", 6);
  const std::string file = File("blob.bin", blob);
  // Builds a pipeline in which the first kubectl only prints the object and the second sends it.
  // The variables that Kubectl sets reach just the first command, so they are repeated for the
  // second, whose exit code is also the one returned.
  auto via_json = [&](std::string args) {
    auto dashes = args.find(" -- ");
    // The flags must go before " -- ", since what follows it is the container's command: in
    // "--port=8080 -- sleep 5" they are inserted after 8080.
    args.insert(dashes == std::string::npos ? args.size() : dashes, " --dry-run=client -o json");
    return Kubectl(args + " | KUBECONFIG=" + ts_->KubeconfigPath() + " KUBECACHEDIR=" +
                   ts_->Dir() + "/cache HOME=" + ts_->Dir() + " kubectl create -f -");
  };
  struct Generator {
    // The plural name as it appears in the request log, used to pick out the create request; it is
    // also the first half of the key in created.
    std::string resource;
    bool namespaced;
    std::string args;  // "{}" stands for the namespace (or the name suffix of cluster-scoped objects)
  };
  // Each entry puts some type of value through both encodings, such as binary data, numbers, a
  // percentage, a port given by number or by name, and lists of rules and subjects.
  const std::vector<Generator> generators = {
      {"namespaces", false, "create namespace n{}"},
      {"configmaps", true, "create configmap c --from-literal=a=1 --from-literal=b=two --from-file=blob=" + file},
      {"secrets", true, "create secret generic s --from-literal=a=1 --from-file=value=" + file},
      {"secrets", true, "create secret docker-registry reg --docker-server=r.example --docker-username=u --docker-password=p"},
      {"serviceaccounts", true, "create serviceaccount sa"},
      {"deployments", true, "create deployment d --image=web:1 --replicas=2 --port=8080 -- sleep 5"},
      {"services", true, "create service clusterip svc --tcp=80:8080 --tcp=443:web"},
      {"poddisruptionbudgets", true, "create poddisruptionbudget pdb --selector=app=d --min-available=50%"},
      {"roles", true, "create role r --verb=get,list --resource=configmaps --resource-name=c"},
      {"rolebindings", true, "create rolebinding rb --role=r --user=alice --group=team"},
      {"clusterroles", false, "create clusterrole cr{} --verb=get --non-resource-url=/healthz/*"},
      {"clusterrolebindings", false, "create clusterrolebinding crb{} --clusterrole=view --serviceaccount=pb:sa"},
  };
  for (const char* ns : {"pb", "js"}) {
    ASSERT_TRUE(ts_->store().Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}));
  }
  std::map<std::string, json> created;  // by resource/name, from the protobuf side
  for (const auto& g : generators) {
    // Fills in the namespace and, for namespaced kinds, adds -n before any " -- ". For pb, "create
    // namespace n{}" becomes "create namespace npb", and the deployment ends in "--port=8080 -n pb
    // -- sleep 5".
    auto args = [&](const std::string& ns) {
      std::string a = g.args;
      auto at = a.find("{}");
      if (at != std::string::npos) a.replace(at, 2, ns);
      std::string flag = g.namespaced ? " -n " + ns : "";
      auto dashes = a.find(" -- ");
      return dashes == std::string::npos ? a + flag : a.substr(0, dashes) + flag + a.substr(dashes);
    };
    // Clears the log so that the requests read below come from this generator alone, not from the
    // JSON run of the one before.
    ts_->ClearRequests();
    auto pb = Kubectl(args("pb"));
    ASSERT_EQ(pb.exit_code, 0) << g.args << ": " << pb.output;
    int creates = 0;
    for (const auto& r : ts_->Requests()) {
      // Other requests that kubectl makes on the way are passed over; only creates of the kind in
      // question have to be protobuf.
      if (r.verb != "create" || r.resource != g.resource) continue;
      ++creates;
      EXPECT_EQ(r.content_type, "application/vnd.kubernetes.protobuf") << g.args;
      EXPECT_EQ(r.code, 201) << g.args;
    }
    // If no create had matched, the checks inside the loop would not have run at all and would
    // seem to pass.
    EXPECT_EQ(creates, 1) << g.args;
    auto js = via_json(args("js"));
    ASSERT_EQ(js.exit_code, 0) << g.args << ": " << js.output;
    // The output reads like "configmap/c created", and the part before the space can be given
    // straight back to kubectl get.
    std::string kind_name = pb.output.substr(0, pb.output.find(' '));  // e.g. configmap/c
    std::string js_name = kind_name;
    // Cluster-scoped names end in the suffix put in for "{}", so replacing the last two characters
    // turns crpb into crjs. Namespaced objects have the same name on both sides.
    if (!g.namespaced) js_name.replace(js_name.size() - 2, 2, "js");
    auto pb_get = Kubectl("get " + kind_name + (g.namespaced ? " -n pb" : "") + " -o json");
    auto js_get = Kubectl("get " + js_name + (g.namespaced ? " -n js" : "") + " -o json");
    ASSERT_EQ(pb_get.exit_code, 0) << pb_get.output;
    ASSERT_EQ(js_get.exit_code, 0) << js_get.output;
    json from_pb = json::parse(pb_get.output);
    // Equality here shows only that the two encodings agree; that the values are also right is
    // checked after the loop.
    EXPECT_EQ(Comparable(from_pb), Comparable(json::parse(js_get.output))) << g.args;
    // The key uses the name as created, so cluster-scoped objects are found under names like
    // clusterroles/crpb. The lookups below use at(), which throws if an entry is absent.
    created[g.resource + "/" + from_pb["metadata"].value("name", "")] = from_pb;
  }

  // What was asked for arrived: literal, binary and file data, numbers, commands, ports, subjects.
  const auto& cm = created.at("configmaps/c");
  EXPECT_EQ(cm["data"], (json{{"a", "1"}, {"b", "two"}}));
  // kubectl puts file content that is not UTF-8 into binaryData and leaves the literals in data. A
  // failed decode gives "?", which can't equal the expected bytes.
  EXPECT_EQ(Base64Decode(cm["binaryData"].value("blob", "")).value_or("?"), blob);
  const auto& secret = created.at("secrets/s");
  EXPECT_EQ(Base64Decode(secret["data"].value("a", "")).value_or("?"), "1");
  // A Secret has no separate field for binary data: text and bytes alike are base64 in data.
  EXPECT_EQ(Base64Decode(secret["data"].value("value", "")).value_or("?"), blob);
  EXPECT_EQ(secret.value("type", ""), "Opaque");
  EXPECT_EQ(created.at("secrets/reg").value("type", ""), "kubernetes.io/dockerconfigjson");
  const auto& dep = created.at("deployments/d");
  EXPECT_EQ(dep["spec"]["replicas"], 2);
  // The generator derives the label app from the Deployment's name, here d, and the selector has
  // to match it.
  EXPECT_EQ(dep["spec"]["selector"], (json{{"matchLabels", {{"app", "d"}}}}));
  // The words after " -- " become the command as separate strings. The whole array is compared, so
  // an extra field from decoding, such as an empty one, would fail the test.
  EXPECT_EQ(dep["spec"]["template"]["spec"]["containers"],
            (json::parse(R"([{"name":"web","image":"web:1","command":["sleep","5"],
                             "ports":[{"containerPort":8080}],"resources":{}}])")));
  // A target port may be a number or a name: 8080 has to come back as a number and web as a
  // string. The port names are made from the two halves of --tcp.
  EXPECT_EQ(created.at("services/svc")["spec"]["ports"],
            (json::parse(R"([{"name":"80-8080","port":80,"protocol":"TCP","targetPort":8080},
                             {"name":"443-web","port":443,"protocol":"TCP","targetPort":"web"}])")));
  // minAvailable may also be a number or a string, and the percentage must stay a string.
  EXPECT_EQ(created.at("poddisruptionbudgets/pdb")["spec"]["minAvailable"], "50%");
  EXPECT_EQ(created.at("roles/r")["rules"],
            (json::parse(R"([{"verbs":["get","list"],"apiGroups":[""],"resources":["configmaps"],"resourceNames":["c"]}])")));
  // Users and groups carry the RBAC API group, while the ServiceAccount subject below has a
  // namespace in its place.
  EXPECT_EQ(created.at("rolebindings/rb")["subjects"],
            (json::parse(R"([{"kind":"User","apiGroup":"rbac.authorization.k8s.io","name":"alice"},
                             {"kind":"Group","apiGroup":"rbac.authorization.k8s.io","name":"team"}])")));
  // "pb:sa" is split into namespace and name. It is fixed in the generator's arguments, so the
  // JSON side names pb as well and the two objects still compare equal.
  EXPECT_EQ(created.at("clusterrolebindings/crbpb")["subjects"],
            (json::parse(R"([{"kind":"ServiceAccount","name":"sa","namespace":"pb"}])")));
  EXPECT_EQ(created.at("clusterroles/crpb")["rules"],
            (json::parse(R"([{"verbs":["get"],"nonResourceURLs":["/healthz/*"]}])")));
}

// `kubectl scale` patches the Deployment's scale subresource; with a precondition it reads the Scale
// and replaces it, so a stale count is refused.
TEST_F(KubectlTest, ScaleADeploymentThroughItsScaleSubresource) {
  ASSERT_EQ(Kubectl("create deployment web --image=web:1").exit_code, 0);
  auto scaled = Kubectl("scale deploy/web --replicas=3");
  EXPECT_EQ(scaled.exit_code, 0) << scaled.output;
  EXPECT_EQ(Trimmed(scaled.output), "deployment.apps/web scaled");
  auto dep = *ts_->store().Get("apps/v1", "Deployment", "default", "web");
  EXPECT_EQ(dep["spec"]["replicas"], 3);
  // The Deployment was created with generation 1, and a change made through the subresource counts
  // as a change of its spec.
  EXPECT_EQ(dep["metadata"]["generation"], 2);
  EXPECT_EQ(dep["spec"]["template"]["spec"]["containers"][0]["image"], "web:1") << "only the count changes";
  // The count is 3 at this point, so the precondition holds and the Deployment goes down to 1.
  // That makes the same precondition stale in the next command.
  auto checked = Kubectl("scale deploy/web --current-replicas=3 --replicas=1");
  EXPECT_EQ(checked.exit_code, 0) << checked.output;
  auto stale = Kubectl("scale deploy/web --current-replicas=3 --replicas=2");
  EXPECT_NE(stale.exit_code, 0);
  EXPECT_NE(stale.output.find("Expected replicas to be 3, was 1"), std::string::npos) << stale.output;

  Api api(*ts_);
  // Reads the Scale directly to check its shape: spec has just the count, the selector is a string
  // and not a map, and the resourceVersion is the Deployment's own, so that a write can be checked
  // for conflicts.
  auto scale = api.Get("/apis/apps/v1/namespaces/default/deployments/web/scale").object;
  EXPECT_EQ(scale["kind"], "Scale");
  EXPECT_EQ(scale["apiVersion"], "autoscaling/v1");
  EXPECT_EQ(scale["spec"], (json{{"replicas", 1}}));
  EXPECT_EQ(scale["status"]["selector"], "app=web");
  EXPECT_EQ(scale["metadata"]["resourceVersion"], (*ts_->store().Get("apps/v1", "Deployment", "default", "web"))["metadata"]["resourceVersion"]);
  json put = scale;
  // The rest of the object is as just read, so the negative count is the one reason for the
  // refusal.
  put["spec"]["replicas"] = -1;
  auto negative = api.Put("/apis/apps/v1/namespaces/default/deployments/web/scale", put);
  EXPECT_EQ(negative.status, 422) << negative.body;
  EXPECT_EQ(negative.object.value("message", ""),
            R"(Scale.autoscaling "web" is invalid: spec.replicas: Invalid value: -1: must be greater than or equal to 0)");
  // The count is valid again, which leaves the old resourceVersion as the cause of the 409.
  put["spec"]["replicas"] = 4;
  put["metadata"]["resourceVersion"] = "1";
  EXPECT_EQ(api.Put("/apis/apps/v1/namespaces/default/deployments/web/scale", put).status, 409);
  // A ConfigMap has no scale subresource, so the path itself is unknown, whether or not x exists.
  EXPECT_EQ(api.Get("/apis/apps/v1/namespaces/default/configmaps/x/scale").status, 404);
}

TEST_F(KubectlTest, InvalidObjectsAreRefusedAsByARealServer) {
  // The client dry run prints the object without asking the server about the name, so the capital
  // letters get as far as the second kubectl and are refused there. That command needs its own
  // KUBECONFIG, as Kubectl sets it for the first one.
  auto bad = Kubectl("create configmap Bad-Name --from-literal=a=1 --dry-run=client -o json | "
                     "KUBECONFIG=" + ts_->KubeconfigPath() + " kubectl create -f -");
  EXPECT_NE(bad.output.find(R"(The ConfigMap "Bad-Name" is invalid: metadata.name: Invalid value: "Bad-Name": a lowercase RFC 1123 subdomain)"),
            std::string::npos)
      << bad.output;
  ASSERT_EQ(Kubectl("apply -f " + File("w.yaml", kWidgetCrd)).exit_code, 0);
  // A ConfigMap has no spec. The create has to fail and name the field, not drop it silently and
  // report success.
  auto unknown = Kubectl("create -f " + File("u.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: u}\nspec: {}\n"));
  EXPECT_NE(unknown.exit_code, 0);
  EXPECT_NE(unknown.output.find(R"(strict decoding error: unknown field "spec")"), std::string::npos) << unknown.output;
}

}  // namespace
}  // namespace kl::kubesim::testing
