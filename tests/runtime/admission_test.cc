/*
 * Checks how an admission review is answered, with no server or socket involved. Each test passes
 * a body and content type to ServeAdmission along with a handler, then inspects the review that
 * comes back. The first test walks through refusals, handler failures and successes, the second
 * follows a request into the handler and its patch out again, and the third compares the answer's
 * exact bytes with a generic marshaller.
 */
#include "runtime/admission.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "kube/base64.h"
#include "kube/go_json.h"

namespace kl::runtime {
namespace {

// Only the version varies, so the same request can be sent as v1 and v1beta1 to check that the
// answer uses the version of the question.
std::string Review(const std::string& api_version) {
  return R"({"apiVersion":")" + api_version + R"(","kind":"AdmissionReview","request":{
    "uid":"req-7","kind":{"group":"vm.oxel.lumora","version":"v1alpha1","kind":"VirtualMachine"},
    "resource":{"group":"vm.oxel.lumora","version":"v1alpha1","resource":"virtualmachines"},
    "name":"vm-1","namespace":"ns-a","operation":"UPDATE","dryRun":true,
    "object":{"metadata":{"name":"vm-1"},"spec":{"cbt":false}},"oldObject":{"metadata":{"name":"vm-1"}}}})";
}

AdmissionResponse AllowAll(const AdmissionRequest&) { return Allowed("fine"); }

// The whole exchange of one review as a pure function: what the transport would send back for a body
// and content type, with no socket in between.
TEST(ServeAdmissionTest, AnswersEveryBodyWithAReviewAndTheRightCode) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    // Tells ServeAdmission that the transport gave up reading. The body is then refused whatever
    // it holds, which is why that case passes a perfectly valid review.
    bool body_too_large;
    AdmissionHandler handler;
    std::string want_api_version;
    std::string want_uid;
    bool want_allowed;
    int want_code;
    std::string want_message;
  };
  const std::string v1 = "admission.k8s.io/v1";
  const std::string v1beta1 = "admission.k8s.io/v1beta1";
  // Refusals made before the review is decoded carry an empty uid and the v1 version, since
  // neither is known yet; later failures echo both from the request. The limit in the messages is
  // 7 * 1024 * 1024 = 7340032. The oversized body is one byte longer and all blanks, so getting
  // 413 shows that size is checked before the JSON. The content type must match exactly, so even a
  // charset parameter is refused.
  std::vector<Case> cases{
      {"empty body", "", "application/json", false, AllowAll, v1, "", false, 400, "request body is empty"},
      {"cut off by the transport", Review(v1), "application/json", true, AllowAll, v1, "", false, 413,
       "request entity is too large; limit is 7340032 bytes"},
      {"over the limit", std::string(kMaxAdmissionBodyBytes + 1, ' '), "application/json", false, AllowAll, v1, "",
       false, 413, "request entity is too large; limit is 7340032 bytes"},
      {"wrong content type", Review(v1), "application/yaml", false, AllowAll, v1, "", false, 400,
       "contentType=application/yaml, expected application/json"},
      {"content type with parameters", Review(v1), "application/json; charset=utf-8", false, AllowAll, v1, "", false,
       400, "contentType=application/json; charset=utf-8, expected application/json"},
      {"not a review", R"({"apiVersion":"v1","kind":"Pod"})", "application/json", false, AllowAll, v1, "", false, 400,
       "no kind \"Pod\" is registered for version \"v1\""},
      {"v1 allowed", Review(v1), "application/json", false, AllowAll, v1, "req-7", true, 200, "fine"},
      {"v1beta1 answered in v1beta1", Review(v1beta1), "application/json", false, AllowAll, v1beta1, "req-7", true,
       200, "fine"},
      {"handler failure", Review(v1), "application/json", false,
       [](const AdmissionRequest&) -> AdmissionResponse { throw std::runtime_error("boom"); }, v1, "req-7", false,
       500, "panic: boom [recovered]"},
      {"handler error code", Review(v1beta1), "application/json", false,
       [](const AdmissionRequest&) { return Errored(403, "not yours"); }, v1beta1, "req-7", false, 403,
       "not yours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedReview served = ServeAdmission(c.handler, c.body, c.content_type, c.body_too_large);
    // The HTTP status stays 200 even when the review is refused; the real outcome is in the code
    // inside the body.
    EXPECT_EQ(served.http_status, 200);
    EXPECT_EQ(served.response_code, c.want_code);
    ASSERT_FALSE(served.body.empty());
    EXPECT_EQ(served.body.back(), '\n');
    // With exceptions turned off, bad JSON gives a discarded value, so the failure can be reported
    // along with the text.
    auto review = nlohmann::json::parse(served.body, nullptr, false);
    ASSERT_FALSE(review.is_discarded()) << served.body;
    EXPECT_EQ(review["apiVersion"], c.want_api_version);
    EXPECT_EQ(review["kind"], "AdmissionReview");
    const auto& response = review["response"];
    EXPECT_EQ(response["uid"], c.want_uid);
    EXPECT_EQ(response["allowed"], c.want_allowed);
    EXPECT_EQ(response["status"]["code"], c.want_code);
    EXPECT_EQ(response["status"]["message"], c.want_message);
    // Uses contains because operator[] on a const json object requires the key to exist.
    EXPECT_FALSE(response.contains("patch"));
  }
}

TEST(ServeAdmissionTest, TheHandlerSeesTheDecodedRequestAndItsPatchIsSentAsBase64JsonPatch) {
  AdmissionRequest seen;
  auto handler = [&](const AdmissionRequest& request) {
    // A copy is kept, so the fields can be checked after the call has returned.
    seen = request;
    nlohmann::json changed = request.object;
    changed["spec"]["cbt"] = true;
    // Both documents differ only in spec.cbt, which goes from false to true, so the patch must be
    // a single replace operation.
    return PatchResponseFromRaw(request.object, changed);
  };
  ServedReview served = ServeAdmission(handler, Review("admission.k8s.io/v1beta1"), "application/json");

  EXPECT_EQ(seen.uid, "req-7");
  EXPECT_EQ(seen.kind.group, "vm.oxel.lumora");
  EXPECT_EQ(seen.kind.kind, "VirtualMachine");
  EXPECT_EQ(seen.resource, "virtualmachines");
  EXPECT_EQ(seen.name, "vm-1");
  EXPECT_EQ(seen.namespace_name, "ns-a");
  EXPECT_EQ(seen.operation, "UPDATE");
  EXPECT_TRUE(seen.dry_run);
  EXPECT_EQ(seen.old_object["metadata"]["name"], "vm-1");

  auto review = nlohmann::json::parse(served.body);
  const auto& response = review["response"];
  EXPECT_EQ(response["allowed"], true);
  EXPECT_EQ(response["patchType"], "JSONPatch");
  auto patch = kube::Base64Decode(response["patch"].get<std::string>());
  ASSERT_TRUE(patch);
  // Compared as parsed JSON, so the order of keys and the spacing in the patch text do not matter.
  EXPECT_EQ(nlohmann::json::parse(*patch),
            nlohmann::json::parse(R"([{"op":"replace","path":"/spec/cbt","value":true}])"));
}

// The answer is written as text, piece by piece; its bytes must be those of the review marshalled as
// a map (keys in bytewise order at every level, Go's escaping), for every optional part.
TEST(ServeAdmissionTest, TheAnswerIsByteForByteTheReviewMarshalledAsAMap) {
  AdmissionResponse patched = Allowed();
  patched.patch = R"([{"op":"add","path":"/spec/x","value":"<&>"}])";
  // Adds the other hard cases for escaping: quotes, the line separator U+2028, which Go also
  // escapes, and a control character.
  AdmissionResponse warned = Denied("no <b>&</b> \"quotes\" \u2028 or \x01 here");
  warned.warnings = {"first", "second \u00e9"};
  // An empty message must leave the key out altogether; the reason is set by hand so that this
  // optional part is covered too.
  AdmissionResponse coded = Errored(422, "");
  coded.reason = "Invalid";
  const std::vector<AdmissionResponse> responses{Allowed(), Allowed("fine"), patched, warned, coded};
  for (const auto& r : responses) {
    ServedReview served = ServeAdmission([&](const AdmissionRequest&) { return r; },
                                         Review("admission.k8s.io/v1beta1"), "application/json");
    // A response without a code is sent as 200, while the empty metadata object is present in
    // every answer.
    nlohmann::json status = {{"metadata", nlohmann::json::object()}, {"code", r.code == 0 ? 200 : r.code}};
    if (!r.reason.empty()) status["reason"] = r.reason;
    if (!r.message.empty()) status["message"] = r.message;
    nlohmann::json response = {{"uid", "req-7"}, {"allowed", r.allowed}, {"status", status}};
    if (r.patch) {
      response["patch"] = kube::Base64Encode(*r.patch);
      response["patchType"] = "JSONPatch";
    }
    if (!r.warnings.empty()) response["warnings"] = r.warnings;
    nlohmann::json review = {
        {"apiVersion", "admission.k8s.io/v1beta1"}, {"kind", "AdmissionReview"}, {"response", response}};
    // The json type keeps object keys sorted, so the order in which the expected review was built
    // above has no influence on its bytes.
    EXPECT_EQ(served.body, kube::GoMarshal(review) + "\n") << r.message;
    EXPECT_EQ(served.response_code, r.code == 0 ? 200 : r.code);
  }
}

}  // namespace
}  // namespace kl::runtime
