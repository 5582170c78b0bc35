// Objects a real API server refuses, refused here with the same status and message; custom resources
// checked and pruned by their CRD's schema; hostile bodies refused without harm to later requests.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/kubesim/api_client.h"

namespace kl::kubesim::testing {
namespace {

// Each constraint here backs an expectation below: bucket is required, size has a minimum of 1,
// mode is an enum, and free keeps fields the schema does not list. The status subresource gives
// Gadget its own /status path, which the pruning test writes to.
const char* kGadgetCrd = R"(
apiVersion: apiextensions.k8s.io/v1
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
    subresources: {status: {}}
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            required: [bucket]
            properties:
              bucket: {type: string}
              enabled: {type: boolean}
              size: {type: integer, minimum: 1}
              mode: {type: string, enum: [fast, safe]}
              free: {type: object, x-kubernetes-preserve-unknown-fields: true}
          status:
            type: object
            properties:
              phase: {type: string}
)";

// Starts a new server for each test, so objects stored by one test are not seen by another and
// names can be reused between tests.
class ValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The CRD is part of the start options, so the server has it before the client sends its first
    // request.
    TestServer::Options o;
    o.seed_yaml = {kGadgetCrd};
    ts_ = TestServer::Start(o);
    api_ = std::make_unique<Api>(*ts_);
  }
  // Declared before api_ because members are destroyed in reverse order: the client goes first and
  // does not outlive the server it was built on.
  std::unique_ptr<TestServer> ts_;
  std::unique_ptr<Api> api_;
};

const std::string kCms = "/api/v1/namespaces/default/configmaps";
const std::string kGadgets = "/apis/example.com/v1/namespaces/default/gadgets";

// Builds a ConfigMap body. The extra metadata is merged at the top level only, so a key given
// there replaces the one already set, name included. Values are not checked, which lets callers
// pass labels as a list or finalizers as a string.
json Cm(const std::string& name, json metadata_extra = json::object(), json data = json{{"k", "v"}}) {
  json md = {{"name", name}};
  md.update(metadata_extra);
  return {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", md}, {"data", data}};
}

// The spec is inserted as given, so it can break the schema on purpose. The body has no namespace;
// the request path supplies it.
json Gadget(const std::string& name, json spec) {
  return {{"apiVersion", "example.com/v1"}, {"kind", "Gadget"}, {"metadata", {{"name", name}}}, {"spec", spec}};
}

// Shared text for the name rule. It is compared in full, so a change of one character in the
// server's wording fails the test.
const std::string kSubdomainMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start and "
    "end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";

// Sends one bad request per case and checks the status, reason and exact message, then that
// nothing was stored. The server is shared by all cases, so each rejected create uses a name that
// no other case stores.
TEST_F(ValidationTest, InvalidObjectsAreRefusedWithTheRealStatusAndMessage) {
  // Every character is legal in a name, so only the 253-character limit can reject it.
  const std::string long_name(300, 'a');
  // 1,126,400 bytes: above the 1,048,576-byte limit for ConfigMap and Secret data, but below the
  // 1.5 MiB object limit, so the data rule is the one that answers.
  const std::string big(1100 * 1024, 'x');
  std::string big_b64;
  big_b64.reserve(big.size() * 4 / 3 + 4);
  // Secret data must be valid base64, where each group of four characters stands for three bytes.
  // 375,466 groups make 1,501,864 characters and decode to 1,126,398 bytes: over the data limit,
  // while the encoded object stays just under 1.5 MiB (1,572,864 bytes).
  for (std::size_t i = 0; i < big.size() / 3; ++i) big_b64 += "eHh4";
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    // A body that cannot be decoded, such as labels given as a list, gets 400. A decoded object
    // that breaks a rule gets 422. Schema violations in a custom resource belong to the second
    // group, so a number in bucket is 422, while unknown or duplicate fields under Strict are 400.
    long status;
    std::string reason;
    // Compared in full, not as a substring. When an object has several errors, they are joined in
    // square brackets, as for g2 and g3.
    std::string message;
    std::string check_absent;  // path that must still be 404 afterwards
  };
  // The size cases depend on the order of the limits. The 3,276,800-byte body also breaks the
  // ConfigMap data limit, yet gets 413, so body size is judged before content. The 1,638,400-byte
  // message is in an Event because the data limits of ConfigMap and Secret do not apply there,
  // which leaves the object limit to answer. The duplicate-field body is written as raw text
  // because a json object cannot hold the key data twice. In the base64 case, byte 3 is the space
  // after "not", counting from zero.
  const std::vector<Case> cases = {
      {"upper-case name", "POST", kCms, Cm("Bad").dump(), 422, "Invalid",
       "ConfigMap \"Bad\" is invalid: metadata.name: Invalid value: \"Bad\": " + kSubdomainMsg, kCms + "/Bad"},
      {"300-character name", "POST", kCms, Cm(long_name).dump(), 422, "Invalid",
       "ConfigMap \"" + long_name + "\" is invalid: metadata.name: Invalid value: \"" + long_name +
           "\": must be no more than 253 characters",
       ""},
      {"namespace name with a dot", "POST", "/api/v1/namespaces",
       R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"a.b"}})", 422, "Invalid",
       "Namespace \"a.b\" is invalid: metadata.name: Invalid value: \"a.b\": a lowercase RFC 1123 label must consist of "
       "lower case alphanumeric characters or '-', and must start and end with an alphanumeric character (e.g. "
       "'my-name',  or '123-abc', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')",
       "/api/v1/namespaces/a.b"},
      {"label key with a space", "POST", kCms, Cm("c1", {{"labels", {{"bad key", "v"}}}}).dump(), 422, "Invalid",
       "ConfigMap \"c1\" is invalid: metadata.labels: Invalid value: \"bad key\": name part must consist of alphanumeric "
       "characters, '-', '_' or '.', and must start and end with an alphanumeric character (e.g. 'MyName',  or "
       "'my.name',  or '123-abc', regex used for validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')",
       kCms + "/c1"},
      {"label value of 64 characters", "POST", kCms, Cm("c2", {{"labels", {{"app", std::string(64, 'v')}}}}).dump(),
       422, "Invalid",
       "ConfigMap \"c2\" is invalid: metadata.labels: Invalid value: \"" + std::string(64, 'v') +
           "\": must be no more than 63 characters",
       kCms + "/c2"},
      {"labels as a list", "POST", kCms, Cm("c3", {{"labels", {"a", "b"}}}).dump(), 400, "BadRequest",
       "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: json: cannot unmarshal array into Go struct field "
       "ObjectMeta.metadata.labels of type map[string]string",
       kCms + "/c3"},
      {"annotation value a number", "POST", kCms, Cm("c4", {{"annotations", {{"a", 1}}}}).dump(), 400, "BadRequest",
       "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: json: cannot unmarshal number into Go struct field "
       "ObjectMeta.metadata.annotations of type string",
       kCms + "/c4"},
      {"finalizers as a string", "POST", kCms, Cm("c5", {{"finalizers", "example.com/x"}}).dump(), 400, "BadRequest",
       "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: json: cannot unmarshal string into Go struct field "
       "ObjectMeta.metadata.finalizers of type []string",
       kCms + "/c5"},
      {"secret data not base64", "POST", "/api/v1/namespaces/default/secrets",
       R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s1"},"data":{"k":"not base64!"}})", 400, "BadRequest",
       "Secret in version \"v1\" cannot be handled as a Secret: illegal base64 data at input byte 3",
       "/api/v1/namespaces/default/secrets/s1"},
      {"secret over 1 MiB", "POST", "/api/v1/namespaces/default/secrets",
       json({{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "s2"}}}, {"data", {{"k", big_b64}}}}).dump(),
       422, "Invalid", "Secret \"s2\" is invalid: data: Too long: may not be more than 1048576 bytes",
       "/api/v1/namespaces/default/secrets/s2"},
      {"config map over 1 MiB", "POST", kCms, Cm("c6", json::object(), {{"k", big}}).dump(), 422, "Invalid",
       "ConfigMap \"c6\" is invalid: []: Too long: may not be more than 1048576 bytes", kCms + "/c6"},
      {"token secret without its account", "POST", "/api/v1/namespaces/default/secrets",
       R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"t"},"type":"kubernetes.io/service-account-token"})", 422,
       "Invalid", "Secret \"t\" is invalid: metadata.annotations[kubernetes.io/service-account.name]: Required value",
       "/api/v1/namespaces/default/secrets/t"},
      {"object over 1.5 MiB", "POST", "/api/v1/namespaces/default/events",
       json({{"apiVersion", "v1"}, {"kind", "Event"}, {"metadata", {{"name", "e1"}}}, {"message", std::string(1600 * 1024, 'm')}})
           .dump(),
       413, "RequestEntityTooLarge", "Request entity too large: etcdserver: request is too large",
       "/api/v1/namespaces/default/events/e1"},
      {"body over 3 MiB", "POST", kCms, Cm("c7", json::object(), {{"k", std::string(3200 * 1024, 'x')}}).dump(), 413,
       "RequestEntityTooLarge", "Request entity too large: limit is 3145728", kCms + "/c7"},
      {"propagationPolicy Sideways", "DELETE", "/api/v1/namespaces/kube-public", R"({"propagationPolicy":"Sideways"})",
       422, "Invalid",
       "DeleteOptions.meta.k8s.io \"\" is invalid: propagationPolicy: Unsupported value: \"Sideways\": supported values: "
       "\"Foreground\", \"Background\", \"Orphan\", \"nil\"",
       ""},
      {"propagationPolicy in the query", "DELETE", "/api/v1/namespaces/kube-node-lease?propagationPolicy=Sideways", "",
       422, "Invalid",
       "DeleteOptions.meta.k8s.io \"\" is invalid: propagationPolicy: Unsupported value: \"Sideways\": supported values: "
       "\"Foreground\", \"Background\", \"Orphan\", \"nil\"",
       ""},
      {"custom resource with a number for a string", "POST", kGadgets, Gadget("g1", {{"bucket", 5}}).dump(), 422,
       "Invalid",
       "Gadget.example.com \"g1\" is invalid: spec.bucket: Invalid value: \"integer\": spec.bucket in body must be of "
       "type string: \"integer\"",
       kGadgets + "/g1"},
      {"custom resource with two errors", "POST", kGadgets,
       Gadget("g2", {{"bucket", "b"}, {"enabled", "yes"}, {"mode", "slow"}}).dump(), 422, "Invalid",
       "Gadget.example.com \"g2\" is invalid: [spec.enabled: Invalid value: \"string\": spec.enabled in body must be of "
       "type boolean: \"string\", spec.mode: Unsupported value: \"slow\": supported values: \"fast\", \"safe\"]",
       kGadgets + "/g2"},
      {"custom resource missing a required field", "POST", kGadgets, Gadget("g3", {{"size", 0}}).dump(), 422, "Invalid",
       "Gadget.example.com \"g3\" is invalid: [spec.bucket: Required value, spec.size: Invalid value: 0: spec.size in "
       "body should be greater than or equal to 1]",
       kGadgets + "/g3"},
      {"strict: unknown field", "POST", kGadgets + "?fieldValidation=Strict",
       Gadget("g4", {{"bucket", "b"}, {"extra", 1}}).dump(), 400, "BadRequest",
       "strict decoding error: unknown field \"spec.extra\"", kGadgets + "/g4"},
      {"strict: duplicate field", "POST", kCms + "?fieldValidation=Strict",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"d"},"data":{"a":"1"},"data":{"b":"2"}})", 400,
       "BadRequest", "strict decoding error: duplicate field \"data\"", kCms + "/d"},
      {"strict: unknown field of a built-in kind", "POST", kCms + "?fieldValidation=Strict",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"u","colour":"red"},"spec":{}})", 400, "BadRequest",
       "strict decoding error: unknown field \"metadata.colour\", unknown field \"spec\"", kCms + "/u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api_->Call(c.method, c.path, c.body);
    // The body is cut to 500 characters because some replies repeat very long input.
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 500);
    EXPECT_EQ(r.object.value("reason", ""), c.reason);
    EXPECT_EQ(r.object.value("message", ""), c.message);
    // Clients read details.causes to tie an error to a field, so each 422 must carry at least one
    // cause. The assertion ends the whole test, not just this case.
    if (c.status == 422) {
      ASSERT_TRUE(r.object["details"].contains("causes")) << r.body.substr(0, 500);
      EXPECT_FALSE(r.object["details"]["causes"].empty());
    }
    // An empty path skips the lookup. For the rest, a 404 shows that the refusal came before the
    // object was stored.
    if (!c.check_absent.empty()) {
      EXPECT_EQ(api_->Get(c.check_absent).status, 404) << "nothing stored";
    }
  }
  // The rejected DELETE named this namespace, so it must still be there once all cases have run.
  EXPECT_EQ(api_->Get("/api/v1/namespaces/kube-public").status, 200) << "the bad delete deleted nothing";
}

// Follows one unknown field through the validation modes, then through patches and the status
// subresource. The steps depend on each other: the later ones work on the Gadget i created under
// Ignore, and its state must not change in between.
TEST_F(ValidationTest, UnknownFieldsArePrunedWarnedAboutOrRefused) {
  // extra is not in the schema, so it is pruned. anything is not listed either, but it lies under
  // free, which preserves unknown fields, so it must survive.
  json spec = {{"bucket", "b"}, {"extra", 1}, {"free", {{"anything", {{"goes", true}}}}}};
  // Warn is the default: stored without the field, with a warning.
  auto warned = api_->Post(kGadgets, Gadget("w", spec));
  ASSERT_EQ(warned.status, 201) << warned.body;
  // The format is that of an HTTP Warning header: code 299, a dash for the agent, then quoted
  // text, which is why the quotes around the field name are escaped.
  EXPECT_EQ(warned.headers["warning"], "299 - \"unknown field \\\"spec.extra\\\"\"");
  EXPECT_FALSE(warned.object["spec"].contains("extra"));
  EXPECT_EQ(warned.object["spec"]["free"], json({{"anything", {{"goes", true}}}})) << "preserved subtree kept";
  auto ignored = api_->Post(kGadgets + "?fieldValidation=Ignore", Gadget("i", spec));
  ASSERT_EQ(ignored.status, 201);
  // Ignore silences only the warning; the field is still pruned, as the next check shows.
  EXPECT_EQ(ignored.headers.count("warning"), 0u);
  EXPECT_FALSE(ignored.object["spec"].contains("extra"));
  // Patches are checked the same way, on the patched object.
  auto patched = api_->Patch(kGadgets + "/i?fieldValidation=Strict", {{"spec", {{"bucket", 7}}}});
  // Strict does not turn a type error into a 400: bucket is a known field with a wrong value, so
  // the schema check answers with 422. The refused patch leaves bucket as b for the steps that
  // follow.
  EXPECT_EQ(patched.status, 422);
  auto strict_patch = api_->Patch(kGadgets + "/i?fieldValidation=Strict", {{"spec", {{"other", 7}}}});
  EXPECT_EQ(strict_patch.status, 400);
  // Names only spec.other. extra was pruned when i was created, so it is not part of the patched
  // object and is not reported again.
  EXPECT_EQ(strict_patch.object.value("message", ""), "strict decoding error: unknown field \"spec.other\"");
  // The main resource's writes leave status alone; the status subresource's writes are checked.
  auto status = api_->Call("PUT", kGadgets + "/i/status",
                           json({{"apiVersion", "example.com/v1"}, {"kind", "Gadget"},
                                 {"metadata", {{"name", "i"}, {"resourceVersion", ignored.object["metadata"]["resourceVersion"]}}},
                                 {"spec", {{"bucket", "b"}}}, {"status", {{"phase", 3}}}})
                               .dump());
  // The PUT sends the resourceVersion from the create. It is still current because both patches
  // were refused; had either been stored, a version conflict could answer instead of the schema
  // check.
  EXPECT_EQ(status.status, 422) << status.body;
  // Matches only part of the message, since this test is about the status schema being applied at
  // all.
  EXPECT_NE(status.object.value("message", "").find("status.phase in body must be of type string"), std::string::npos);
}

// A 298-byte document whose aliases expand to ten million strings.
const char* kAliasBomb = R"(apiVersion: v1
kind: ConfigMap
metadata: {name: bomb}
a: &a ["lol","lol","lol","lol","lol","lol","lol","lol","lol","lol"]
b: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]
c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]
d: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]
e: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]
f: &f [*e,*e,*e,*e,*e,*e,*e,*e,*e,*e]
data: {k: *f}
)";

// Sends malformed or oversized structures and follows each with ordinary requests, so a crash, a
// hang or a damaged store shows up at the case that caused it.
TEST_F(ValidationTest, HostileRequestsAreRefusedAndTheServerKeepsServing) {
  std::string deep;
  // Written as text, not built as a json value, so the nesting is first parsed by the server. The
  // result is 600,001 bytes, well under the 3 MiB body limit, so size cannot be the reason for the
  // refusal.
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  deep += "1";
  for (int i = 0; i < 100000; ++i) deep += "}";
  // The brackets balance, and the body carries a proper kind, apiVersion and name, so neither bad
  // syntax nor a missing header field explains the 400.
  const std::string deep_arrays = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"h"},"x":)" +
                                  std::string(100000, '[') + std::string(100000, ']') + "}";
  // Must exist before the loop: the PUT and PATCH cases address it, and each round reads it back.
  ASSERT_EQ(api_->Post(kCms, Cm("target")).status, 201);
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    std::string content_type;
    long status;
    // A substring is enough here. An empty part is found in any message, so for such a case only
    // the status and the JSON object body are checked.
    std::string message_part;
  };
  const std::string json_type = "application/json";
  const std::string merge = "application/merge-patch+json";
  // The creates that carry a name use h or bomb, so two lookups after the loop cover them. The
  // first three patches are valid merge patches; the error appears only in the patched object,
  // which must pass the same type checks as a new one. In the non-UTF-8 YAML case, 0xC3 opens a
  // two-byte sequence, but 0x28 cannot continue it.
  const std::vector<Case> cases = {
      {"kind a number", "POST", kCms, R"({"apiVersion":"v1","kind":5,"metadata":{"name":"h"}})", json_type, 400,
       "cannot unmarshal number into Go struct field .kind of type string"},
      {"apiVersion an object", "POST", kCms, R"({"apiVersion":{},"kind":"ConfigMap","metadata":{"name":"h"}})",
       json_type, 400, "cannot unmarshal object into Go struct field .apiVersion of type string"},
      {"name a list", "POST", kCms, R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":["h"]}})", json_type,
       400, "ObjectMeta.metadata.name of type string"},
      {"metadata a string", "POST", kCms, R"({"apiVersion":"v1","kind":"ConfigMap","metadata":"h"})", json_type, 400,
       "ConfigMap.metadata of type v1.ObjectMeta"},
      {"resourceVersion a number", "PUT", kCms + "/target",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"target","resourceVersion":7}})", json_type, 400,
       "ObjectMeta.metadata.resourceVersion of type string"},
      {"non-UTF-8 JSON string", "POST", kCms,
       "{\"apiVersion\":\"v1\",\"kind\":\"ConfigMap\",\"metadata\":{\"name\":\"h\"},\"data\":{\"k\":\"\xff\xfe\"}}", json_type,
       400, ""},
      {"non-UTF-8 YAML string", "POST", kCms, "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: h}\ndata: {k: \"\xc3\x28\"}\n",
       "application/yaml", 400, "UTF-8"},
      {"YAML alias bomb", "POST", kCms, kAliasBomb, "application/yaml", 400, "excessive aliasing"},
      // A ',' where a document should start: yaml-cpp reads it as empty documents without end.
      {"YAML document that never ends", "POST", kCms,
       ",\"kind\":\"ConfigMtadata.\xd0\xf5  name: a\nda.\xd0\xf5  name: a\ndata:  \":\"}", "application/yaml", 400,
       "did not find expected node content"},
      {"patch makes the name a number", "PATCH", kCms + "/target", R"({"metadata":{"name":5}})", merge, 400,
       "ObjectMeta.metadata.name of type string"},
      {"patch makes metadata a list", "PATCH", kCms + "/target", R"({"metadata":[1]})", merge, 400,
       "ConfigMap.metadata of type v1.ObjectMeta"},
      {"patch makes labels a number", "PATCH", kCms + "/target", R"({"metadata":{"labels":{"a":1}}})", merge, 400,
       "ObjectMeta.metadata.labels of type string"},
      {"100,000 nested objects", "POST", kCms, deep, json_type, 400, ""},
      {"100,000 nested arrays", "POST", kCms, deep_arrays, json_type, 400, ""},
      {"100,000 nested arrays in a patch", "PATCH", kCms + "/target", R"({"x":)" + std::string(100000, '[') +
       std::string(100000, ']') + "}", merge, 400, ""},
  };
  // Numbers the follow-up ConfigMaps good-0, good-1 and so on. A repeated name would be refused as
  // already existing and look like a server failure.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The content type is given per case because it selects the parser for a create and the patch
    // format for a PATCH.
    auto r = api_->Call(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    // Even a refusal of unreadable input must be a JSON object. This is asserted before the
    // message is read, because value() throws on any other JSON type.
    ASSERT_TRUE(r.object.is_object()) << r.body.substr(0, 300);
    EXPECT_NE(r.object.value("message", "").find(c.message_part), std::string::npos) << r.body.substr(0, 300);
    // The server still serves well-formed requests.
    EXPECT_EQ(api_->Post(kCms, Cm("good-" + std::to_string(n++))).status, 201);
    // Shows that a refused PUT or PATCH did not remove the object it was aimed at; the contents
    // are not compared.
    EXPECT_EQ(api_->Get(kCms + "/target").status, 200);
  }
  // Checked after the loop, so it covers all cases that tried to create these names.
  EXPECT_EQ(api_->Get(kCms + "/bomb").status, 404);
  EXPECT_EQ(api_->Get(kCms + "/h").status, 404);
}

}  // namespace
}  // namespace kl::kubesim::testing
