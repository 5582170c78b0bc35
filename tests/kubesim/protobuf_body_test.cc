// Protobuf request bodies sent raw: well-formed ones are created like their JSON, malformed ones get
// a 400 that names the fault, and the server goes on serving.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/kubesim/api_client.h"
#include "tests/kubesim/proto_builder.h"

namespace kl::kubesim::testing {
namespace {

// Hand-built protobuf bytes go to a running kubesim server, and the tests check the HTTP status,
// the error message and the stored object. The pb helpers assemble messages field by field,
// ConfigMapRaw makes the usual object, and pb::Envelope adds the apiVersion and kind before Post
// sends the result. In the malformed-body test each bad body is followed by a good one on the same
// server, so damage left behind by the bad one shows up as a failed create. For custom resources
// the protobuf content type itself is expected to be refused.
constexpr const char* kProtobuf = "application/vnd.kubernetes.protobuf";

// A ConfigMap message: metadata {name, labels}, data.
std::string ConfigMapRaw(const std::string& name, const std::string& extra = "") {
  // Field 1 is the metadata message, itself holding name as field 1 and a labels entry as field
  // 11; field 2 is a data entry. The extra bytes land at the top level of the ConfigMap, after its
  // known fields, so they must form complete fields of their own.
  return pb::Len(1, pb::Len(1, name) + pb::Entry(11, "app", "demo")) + pb::Entry(2, "k", "v") + extra;
}

class ProtobufBodyTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one gets its own server and object
  // names may repeat between tests.
  void SetUp() override { ts_ = TestServer::Start(); }
  Reply Post(const std::string& path, const std::string& body) const {
    return Api(*ts_).Call("POST", path, body, kProtobuf);
  }
  std::unique_ptr<TestServer> ts_;
};

TEST_F(ProtobufBodyTest, WellFormedBodiesAreCreatedAndUpdated) {
  // Unknown fields of every wire type are skipped, however deep an unknown message nests.
  const std::string deep = pb::Nested(1, "x", 100000);
  // The two literals are raw tags for field 91. Bytes dd 05 decode to 733, which is 91 * 8 + 5, a
  // fixed32 followed by four bytes; d9 05 decodes to 729, which is 91 * 8 + 1, a fixed64 followed
  // by eight. With the varint in field 90 and the nested message, four wire types are covered.
  std::string extra = pb::Int(90, 7) + pb::Len(91, deep) + "\xdd\x05\x01\x02\x03\x04" + "\xd9\x05" + std::string(8, '\1');
  auto created = Post("/api/v1/namespaces/default/configmaps", pb::Envelope("v1", "ConfigMap", ConfigMapRaw("a", extra)));
  ASSERT_EQ(created.status, 201) << created.body;
  auto read = Api(*ts_).Get("/api/v1/namespaces/default/configmaps/a").object;
  EXPECT_EQ(read["data"], (json{{"k", "v"}}));
  EXPECT_EQ(read["metadata"]["labels"], (json{{"app", "demo"}}));

  // An envelope without TypeMeta is read as the kind the URL names.
  auto bare = Post("/api/v1/namespaces/default/configmaps", std::string("k8s\0", 4) + pb::Len(2, ConfigMapRaw("b")));
  // The explicit length 4 keeps the NUL that ends the magic; building the string from the bare
  // literal would stop before it.
  EXPECT_EQ(bare.status, 201) << bare.body;

  // An update (PUT) with a protobuf body, carrying the resourceVersion read.
  std::string rv = read["metadata"]["resourceVersion"];
  // Field 6 of the metadata is the resourceVersion. The labels are left out on purpose, so the
  // check below can tell a replacement from a merge.
  std::string raw = pb::Len(1, pb::Len(1, "a") + pb::Len(6, rv)) + pb::Entry(2, "k", "w");
  auto updated = Api(*ts_).Call("PUT", "/api/v1/namespaces/default/configmaps/a", pb::Envelope("v1", "ConfigMap", raw),
                                kProtobuf);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.object["data"], (json{{"k", "w"}}));
  EXPECT_FALSE(updated.object["metadata"].contains("labels")) << "an update replaces the object";

  // A Secret's stringData is merged into data.
  auto secret = Post("/api/v1/namespaces/default/secrets",
                     pb::Envelope("v1", "Secret", pb::Len(1, pb::Len(1, "s")) + pb::Entry(2, "bin", std::string("\0\xff", 2)) +
                                                      pb::Entry(4, "text", "hi")));
  ASSERT_EQ(secret.status, 201) << secret.body;
  // JSON shows Secret values in base64: the bytes 00 ff become AP8= and "hi" becomes aGk=. The NUL
  // and the non-UTF-8 byte show that data values are handled as bytes, not as text.
  EXPECT_EQ(secret.object["data"], (json{{"bin", "AP8="}, {"text", "aGk="}}));
}

TEST_F(ProtobufBodyTest, MalformedBodiesAre400AndTheServerGoesOn) {
  const std::string good = pb::Envelope("v1", "ConfigMap", ConfigMapRaw("c"));
  // Tag 0a is field 1, length-delimited, and claims 5 bytes where two follow. The literal is split
  // because a hex escape takes in all hex digits after it, so "\x05ab" would be read as one
  // escape.
  const std::string deep_bad = pb::Nested(1, "\x0a\x05" "ab", 100000);  // the innermost length runs past its end
  struct Case {
    const char* name;
    std::string body;
    // A null pointer marks the body that decodes without error and is refused later, with 422,
    // because its metadata holds an unknown field but no name.
    const char* message;  // a part of the Status message
  };
  // Messages name the innermost known field, so the same fault reads differently by depth: a label
  // entry claiming 7f, or 127 bytes, with one byte left is reported under
  // ConfigMap.metadata.labels. The envelope length ff ff 03 decodes to 65535 with three bytes
  // behind it. The overlong varint has eleven bytes, one more than a 64-bit varint may take.
  const std::vector<Case> cases = {
      {"empty body", "", "provided data does not appear to be a protobuf message, expected prefix [107 56 115 0]"},
      {"magic cut short", "k8s", "expected prefix [107 56 115 0]"},
      {"wrong magic", std::string("k8s\1", 4) + good.substr(4), "expected prefix [107 56 115 0]"},
      {"a JSON body", R"({"kind":"ConfigMap","apiVersion":"v1","metadata":{"name":"j"}})", "expected prefix"},
      {"truncated in the envelope's TypeMeta", good.substr(0, 8), "runtime.Unknown: length"},
      {"truncated in the object", good.substr(0, good.size() - 9), "runtime.Unknown: length"},
      {"envelope length past the end", std::string("k8s\0", 4) + "\x12\xff\xff\x03" "abc", "runs past the end"},
      {"object length past the end",
       pb::Envelope("v1", "ConfigMap", pb::Key(1, 2) + pb::Varint(1000) + pb::Len(1, "c")),
       "ConfigMap: length 1000 of field 1 runs past the end"},
      {"label entry length past the end", pb::Envelope("v1", "ConfigMap", pb::Len(1, pb::Len(11, "\x0a\x7f" "k"))),
       "ConfigMap.metadata.labels: length 127 of field 1 runs past the end"},
      {"raw as a varint", std::string("k8s\0", 4) + pb::Int(2, 1),
       "runtime.Unknown.raw: wrong wire type varint, want length-delimited"},
      {"metadata as a varint", pb::Envelope("v1", "ConfigMap", pb::Int(1, 1)),
       "ConfigMap.metadata: wrong wire type varint, want length-delimited"},
      {"data entry as fixed32", pb::Envelope("v1", "ConfigMap", pb::Key(2, 5) + "abcd"),
       "ConfigMap.data: wrong wire type fixed32, want length-delimited"},
      {"a group wire type", pb::Envelope("v1", "ConfigMap", pb::Key(7, 3)), "unsupported wire type 3 (start-group)"},
      {"an overlong varint", pb::Envelope("v1", "ConfigMap", pb::Key(5, 0) + std::string(10, '\xff') + "\x01"),
       "overlong varint in field 5"},
      {"field number 0", pb::Envelope("v1", "ConfigMap", std::string("\x00\x00", 2)), "invalid field number 0"},
      {"deep nesting with a bad innermost length", pb::Envelope("v1", "ConfigMap", pb::Len(1, pb::Len(99, deep_bad))),
       nullptr},
      {"another kind in the envelope", pb::Envelope("v1", "Secret", ConfigMapRaw("s")),
       "the object provided is unrecognized (must be of type ConfigMap): kind \"Secret\" does not match"},
      {"another group in the envelope", pb::Envelope("apps/v1", "ConfigMap", ConfigMapRaw("g")),
       "the API version in the data (apps/v1) does not match the expected API version (v1)"},
      {"a name that is not UTF-8", pb::Envelope("v1", "ConfigMap", ConfigMapRaw("bad\xff")), "invalid UTF-8"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = Post("/api/v1/namespaces/default/configmaps", c.body);
    if (c.message == nullptr) {
      // An unknown field is skipped whole: the nesting inside it is never read.
      EXPECT_EQ(r.status, 422) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
      EXPECT_EQ(r.object.value("reason", ""), "BadRequest") << c.name;
      EXPECT_NE(r.object.value("message", "").find(c.message), std::string::npos) << c.name << ": " << r.body;
    }
    // The counter gives each follow-up ConfigMap a fresh name, so a 201 cannot turn into a name
    // conflict. The first, ok0, is read back at the end of the test.
    std::string name = "ok" + std::to_string(n++);
    auto after = Post("/api/v1/namespaces/default/configmaps", pb::Envelope("v1", "ConfigMap", ConfigMapRaw(name)));
    EXPECT_EQ(after.status, 201) << "after " << c.name << ": " << after.body;
  }
  // Every cut of a good body short of its whole object is refused, never with a server error.
  for (std::size_t cut = 0; cut + 4 < good.size(); ++cut) {
    auto r = Post("/api/v1/namespaces/default/configmaps", good.substr(0, cut));
    EXPECT_GE(r.status, 400) << "cut at " << cut;
    EXPECT_LT(r.status, 500) << "cut at " << cut << ": " << r.body;
  }
  EXPECT_EQ(Api(*ts_).Get("/api/v1/namespaces/default/configmaps/ok0").status, 200);
}

TEST_F(ProtobufBodyTest, CustomResourcesAreNeverProtobuf) {
  Api api(*ts_);
  ASSERT_EQ(api.Call("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", kWidgetCrd,
                     "application/yaml").status,
            201);
  Reply r;
  // The new resource's path may answer 404 until the definition is served, so the request is
  // repeated for about 5 s. Any other status ends the loop and is judged below.
  for (int i = 0; i < 100; ++i) {
    r = Post("/apis/example.com/v1/namespaces/default/widgets", pb::Envelope("example.com/v1", "Widget", ""));
    if (r.status != 404) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(r.status, 415) << r.body;
  EXPECT_EQ(r.object.value("message", ""),
            "the body of the request was in an unknown format - accepted media types include: application/json, "
            "application/yaml");
}

}  // namespace
}  // namespace kl::kubesim::testing
