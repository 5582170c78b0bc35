/*
 * Checks that a wrapper over a JSON document reads and edits it in place, and that failed HTTP
 * responses become typed errors. An Object is built over the caller's nlohmann::json and its
 * setters write through to that same value, so results are checked both through the accessors and
 * by reading the JSON directly. ConstObject gives the reading side over the same document. The
 * error cases form a table run by one loop: code, method and body go in, kind and message come
 * out.
 */
#include "kube/object.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kube/api_error.h"

namespace kl::kube {
namespace {

TEST(Object, ReadsAndEditsWithoutLosingOtherFields) {
  auto j = nlohmann::json::parse(R"({
    "apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"d","namespace":"ns","resourceVersion":"7","generation":3,
      "labels":{"a":"1"},"finalizers":["x"],"deletionTimestamp":"2024-01-01T00:00:00Z",
      "ownerReferences":[{"apiVersion":"v1","kind":"ConfigMap","name":"c","uid":"u","controller":true}],
      "futureField":{"k":[1,2]}},
    "spec":{"unknownKnob":42},"status":{"x":"y"}})");
  Object o(j);
  // The apiVersion is split at the slash into group and version. A plain "v1" belongs to the empty
  // group, as the next test sets it.
  EXPECT_EQ(o.Gvk(), (GroupVersionKind{"apps", "v1", "Deployment"}));
  EXPECT_EQ(o.Key(), "ns/d");
  EXPECT_EQ(o.Generation(), 3);
  EXPECT_EQ(o.DeletionTimestamp(), "2024-01-01T00:00:00Z");
  // This must be an ASSERT: the lines below index element 0, which would be out of range if the
  // list came back empty.
  ASSERT_EQ(o.OwnerReferences().size(), 1u);
  EXPECT_EQ(o.OwnerReferences()[0].controller, true);
  // An absent field stays an empty optional, so it can be told apart from an explicit false.
  EXPECT_FALSE(o.OwnerReferences()[0].block_owner_deletion.has_value());

  // The returned bool says whether the list changed. Adding "y" twice stores it once, and removing
  // "x" a second time finds nothing, which leaves ["y"].
  EXPECT_TRUE(o.AddFinalizer("y"));
  EXPECT_FALSE(o.AddFinalizer("y"));
  EXPECT_TRUE(o.RemoveFinalizer("x"));
  EXPECT_FALSE(o.RemoveFinalizer("x"));
  o.SetLabel("b", "2");
  o.SetAnnotation("n", "v");
  EXPECT_TRUE(o.RemoveLabel("a"));
  EXPECT_EQ(o.Finalizers(), std::vector<std::string>{"y"});
  EXPECT_EQ(o.Labels(), (std::map<std::string, std::string>{{"b", "2"}}));
  EXPECT_EQ(o.Annotation("n"), "v");
  EXPECT_EQ(j["metadata"]["futureField"], nlohmann::json::parse(R"({"k":[1,2]})"));
  EXPECT_EQ(j["spec"]["unknownKnob"], 42);

  ToPartialObjectMetadata(j);
  EXPECT_FALSE(j.contains("spec"));
  EXPECT_FALSE(j.contains("status"));
  EXPECT_EQ(j["kind"], "PartialObjectMetadata");
  EXPECT_EQ(j["apiVersion"], "meta.k8s.io/v1");
  EXPECT_EQ(j["metadata"]["name"], "d");
  EXPECT_EQ(j["metadata"]["futureField"], nlohmann::json::parse(R"({"k":[1,2]})")) << "metadata is kept whole";
  // Compared against a copy, because the conversion edits its argument. A second conversion must
  // change nothing.
  nlohmann::json again = j;
  ToPartialObjectMetadata(again);
  EXPECT_EQ(again, j);
}

TEST(Object, SettersCreateMissingMetadata) {
  // Starts from JSON null, not an empty object, so the setters have to create both the top level
  // and metadata.
  nlohmann::json j = nullptr;
  Object o(j);
  o.SetGvk({"", "v1", "ConfigMap"});
  o.SetName("c");
  o.SetLabel("k", "v");
  // nlohmann::json keeps object keys sorted by default, so the exact text does not depend on the
  // order of the setter calls.
  EXPECT_EQ(j.dump(), R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"labels":{"k":"v"},"name":"c"}})");
  EXPECT_EQ(ConstObject(j).Namespace(), "");
  EXPECT_EQ(ConstObject(j).Key(), "c");
}

struct ErrorCase {
  long code;
  const char* method;
  const char* body;
  ErrorKind kind;
  const char* message;
};

// A Status body supplies the message itself. Otherwise the message is built from the code plus the
// request, with the method in lower case. The method also decides what a bare 409 means: POST
// gives kAlreadyExists, PUT gives kConflict. Plain text is used for 403 and quoted for 502, but
// the 404 and 429 rows replace it with fixed wording.
TEST(ErrorFromResponse, StatusBodiesAndSynthesisedMessages) {
  const ErrorCase cases[] = {
      {404, "GET",
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"secrets \"x\" not found","reason":"NotFound","code":404})",
       ErrorKind::kNotFound, "secrets \"x\" not found"},
      {410, "GET", R"({"kind":"Status","status":"Failure","message":"too old","reason":"Expired","code":410})",
       ErrorKind::kGone, "too old"},
      {500, "POST",
       R"({"kind":"Status","status":"Failure","message":"resourceVersion should not be set on objects to be created","code":500})",
       ErrorKind::kInternalError, "resourceVersion should not be set on objects to be created"},
      {404, "GET", "404 page not found", ErrorKind::kNotFound,
       "the server could not find the requested resource (get secrets x)"},
      {409, "POST", "", ErrorKind::kAlreadyExists, "the server reported a conflict (post secrets x)"},
      {409, "PUT", "", ErrorKind::kConflict, "the server reported a conflict (put secrets x)"},
      {401, "GET", "", ErrorKind::kUnauthorized,
       "the server has asked for the client to provide credentials (get secrets x)"},
      {403, "GET", "nope", ErrorKind::kForbidden, "nope (get secrets x)"},
      {429, "GET", "Too many requests, please try again later.", ErrorKind::kTooManyRequests,
       "the server has received too many requests and has asked us to try again later (get secrets x)"},
      {502, "GET", "bad gateway", ErrorKind::kInternalError,
       "an error on the server (\"bad gateway\") has prevented the request from succeeding (get secrets x)"},
  };
  for (const auto& c : cases) {
    Error e = ErrorFromResponse(c.code, c.body, RequestInfo{c.method, "", "secrets", "x"});
    EXPECT_EQ(e.Kind(), c.kind) << c.body;
    EXPECT_EQ(e.Message(), c.message);
    // Classification sees through context.
    EXPECT_EQ(e.Wrap("outer").Wrap("outermost").Kind(), c.kind);
  }
}

}  // namespace
}  // namespace kl::kube
