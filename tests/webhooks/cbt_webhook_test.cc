// The webhook's decision table and the service check, over an in-memory source of the operator
// namespace and the KessaroService.
#include "webhooks/cbt_webhook.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace kl::webhooks {
namespace {

using nlohmann::json;

// In-memory ServiceSource in which the tests set each answer directly. It separates the cached
// service from the server's copy, so a lagging cache can be staged, and it counts reads, so a test
// can tell a kept decision from a fresh one.
class FakeSource final : public ServiceSource {
 public:
  std::optional<json> operator_namespace;  // nullopt: lookup fails
  std::optional<json> service;             // nullopt: NotFound
  // What the API server holds when it differs from the cached `service` (nullopt: the same).
  std::optional<std::optional<json>> server_service;
  // Stands for the version of the source's contents. A test that changes the data under a set
  // generation must also move the number, or the webhook goes on using the answer it kept.
  std::optional<std::uint64_t> generation;  // nullopt: every answer is read again
  // The counters are mutable because the interface's lookups are const.
  mutable int namespace_reads = 0;
  mutable int service_reads = 0;

  Result<json> OperatorNamespace() const override {
    // Counted before the check, so a failed lookup adds to the count too.
    ++namespace_reads;
    if (!operator_namespace) return Fail("Namespace of Kessaro App Operator not found");
    return *operator_namespace;
  }
  Result<json> KessaroService(const std::string& ns, const std::string& name) const override {
    ++service_reads;
    // Answers only for "default" in "svc-ns". A caller therefore finds the service only if it took
    // the namespace from the "kessaro-service" annotation that OperatorNs sets.
    if (!service || ns != "svc-ns" || name != "default") {
      return Fail(Error::FromStatus({404, "NotFound", "kessaroservices.operator.kessaro.lumora \"default\" not found"}));
    }
    return *service;
  }
  Result<json> KessaroServiceFromServer(const std::string& ns, const std::string& name) const override {
    // Without a separate server copy this goes through KessaroService and adds to service_reads.
    // With one, the answer below is not counted.
    if (!server_service) return KessaroService(ns, name);
    // Outer set and inner empty means the server no longer has the service, although the cache may
    // still hold it.
    if (!*server_service) {
      return Fail(Error::FromStatus({404, "NotFound", "kessaroservices.operator.kessaro.lumora \"default\" not found"}));
    }
    return **server_service;
  }
  std::optional<std::uint64_t> Generation() const override { return generation; }
};

// Operator namespace in the given phase. With `annotated` false the annotations object is still
// there and only the "kessaro-service" key is missing, so the tests cover a missing key and not a
// missing map.
json OperatorNs(const std::string& phase, bool annotated) {
  json ns = {{"apiVersion", "v1"},
             {"kind", "Namespace"},
             {"metadata", {{"name", "op-ns"}, {"annotations", {{"zentavo-system-service-id", "kessaro-lumora"}}}}},
             {"status", {{"phase", phase}}}};
  if (annotated) ns["metadata"]["annotations"]["kessaro-service"] = "svc-ns";
  return ns;
}

json Service(const json& spec) {
  return {{"apiVersion", "operator.kessaro.lumora/v1alpha1"},
          {"kind", "KessaroService"},
          {"metadata", {{"name", "default"}, {"namespace", "svc-ns"}}},
          {"spec", spec}};
}

// A VirtualMachine with the given spec. `deleting` adds both a deletion timestamp and a finalizer,
// since Kubernetes keeps a deleted object around only while finalizers remain.
json Machine(const json& spec, bool deleting = false) {
  json vm = {{"apiVersion", "vm.oxel.lumora/v1alpha1"},
             {"kind", "VirtualMachine"},
             {"metadata", {{"name", "vm"}, {"namespace", "guests"}}},
             {"spec", spec}};
  if (deleting) {
    vm["metadata"]["deletionTimestamp"] = "2024-03-05T07:08:09Z";
    vm["metadata"]["finalizers"] = {"vm.oxel.lumora/cleanup"};
  }
  return vm;
}

// The service that asks for change block tracking. The tables and tests below copy it where they
// need a variant.
const json kAsks = Service({{"guestcbtenabled", true}});

// One row of the decision table: the request, what the source holds, and the expected answer. An
// empty `logged` means no check beyond the line that is expected for every request.
struct HandleCase {
  const char* name;
  std::string operation;
  json object;
  std::optional<json> operator_namespace;
  std::optional<json> service;
  bool allowed;
  int code;
  std::string message;
  json patch;  // null: no patch
  std::string logged = "";
};

class HandleTest : public ::testing::TestWithParam<HandleCase> {};

// Each row gets its own source and webhook, so no kept decision can pass from one case to the
// next.
TEST_P(HandleTest, DecisionTable) {
  const auto& c = GetParam();
  auto source = std::make_shared<FakeSource>();
  source->operator_namespace = c.operator_namespace;
  source->service = c.service;
  kl::testing::LogCapture logs;
  CBTWebhook hook;
  hook.Log = logs.Logger();
  hook.Source = source;
  runtime::AdmissionRequest request;
  request.operation = c.operation;
  request.object = c.object;
  auto answer = hook.Handle(request);
  EXPECT_EQ(answer.allowed, c.allowed);
  // An answer that leaves its code at 0 counts as 200, so the rows can state 200 for every allowed
  // request.
  EXPECT_EQ(answer.code == 0 ? 200 : answer.code, c.code);
  EXPECT_EQ(answer.message, c.message);
  if (c.patch.is_null()) {
    // The dereference is evaluated only when the expectation fails, which is exactly when there is
    // a patch to print.
    EXPECT_FALSE(answer.patch) << *answer.patch;
  } else {
    ASSERT_TRUE(answer.patch);
    // Both sides are compared as parsed JSON, so key order and spacing in the patch text do not
    // matter.
    EXPECT_EQ(json::parse(*answer.patch), c.patch);
  }
  // Expected for every row, including the refused ones, so this line has to be logged before the
  // object is decoded or at least on each path out.
  ASSERT_FALSE(logs.With("msg=\"Handling CBT webhook for guest cluster virtual machine\"").empty());
  if (!c.logged.empty()) {
    EXPECT_EQ(logs.With(c.logged).size(), 1u) << c.logged;
  }
}

// The patch has three shapes, chosen by what the spec already holds. With no advancedOptions the
// whole object is added, because a JSON Patch "add" fails when the parent of its path does not
// exist.
const json kTurnOnFromNothing = json::parse(
    R"([{"op":"add","path":"/spec/advancedOptions","value":{"changeBlockTracking":true}}])");
const json kTurnOnFromFalse =
    json::parse(R"([{"op":"replace","path":"/spec/advancedOptions/changeBlockTracking","value":true}])");
// Used when advancedOptions exists without the flag. Adding only the member keeps the neighbouring
// options, whereas adding the whole object would replace them.
const json kAddFlag = json::parse(R"([{"op":"add","path":"/spec/advancedOptions/changeBlockTracking","value":true}])");

// The rows follow the decision in order: objects that cannot be decoded are refused with 400, an
// UPDATE of a deleting machine passes unpatched, and then the service decides about the patch.
// When the namespace or the service cannot be used, the machine is still allowed with 200, without
// a patch and with one log line, so trouble with the service does not block machines.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandleTest,
    ::testing::Values(
        HandleCase{"EmptyObjectIsRefused", "DELETE", nullptr, OperatorNs("Active", true), kAsks, false, 400,
                   "there is no content to decode", nullptr},
        HandleCase{"UndecodableObjectIsRefused", "CREATE", Machine({{"advancedOptions", "on"}}),
                   OperatorNs("Active", true), kAsks, false, 400,
                   "json: cannot unmarshal string into Go struct field VirtualMachineSpec.advancedOptions of type "
                   "v1alpha1.VirtualMachineAdvancedOptions",
                   nullptr},
        HandleCase{"NonObjectIsRefused", "CREATE", json::array(), OperatorNs("Active", true), kAsks, false, 400,
                   "json: cannot unmarshal array into Go value of type v1alpha1.VirtualMachine", nullptr},
        HandleCase{"UpdateDuringDeletionPassesWithoutPatch", "UPDATE", Machine(json::object(), true),
                   OperatorNs("Active", true), kAsks, true, 200,
                   "Update is allowed during deletion in order to remove the finalizers.", nullptr},
        HandleCase{"CreateOfADeletingObjectIsStillPatched", "CREATE", Machine(json::object(), true),
                   OperatorNs("Active", true), kAsks, true, 200, "", kTurnOnFromNothing},
        HandleCase{"ZeroDeletionTimestampIsNotDeletion", "UPDATE",
                   [] {
                     json vm = Machine(json::object());
                     // The year-1 value is the zero time, which counts as not set. The UPDATE is
                     // therefore patched like any other instead of taking the path for deleting
                     // machines.
                     vm["metadata"]["deletionTimestamp"] = "0001-01-01T00:00:00Z";
                     return vm;
                   }(),
                   OperatorNs("Active", true), kAsks, true, 200, "", kTurnOnFromNothing},
        HandleCase{"NoOperatorNamespace", "CREATE", Machine(json::object()), std::nullopt, kAsks, true, 200, "",
                   nullptr, "msg=\"Failed to get kessaro app operator namespace.\""},
        HandleCase{"NamespaceNotActive", "CREATE", Machine(json::object()), OperatorNs("Terminating", true), kAsks,
                   true, 200, "", nullptr, "msg=\"kessaro app operator namespace not active.\""},
        HandleCase{"NoServiceAnnotation", "CREATE", Machine(json::object()), OperatorNs("Active", false), kAsks, true,
                   200, "", nullptr, "msg=\"Kessaro Service not enabled to check CBT flag\""},
        HandleCase{"ServiceMissing", "CREATE", Machine(json::object()), OperatorNs("Active", true), std::nullopt, true,
                   200, "", nullptr, "msg=\"Could not retrieve Kessaro Service to check CBT flag\""},
        HandleCase{"ServiceDoesNotAsk", "CREATE", Machine({{"advancedOptions", {{"changeBlockTracking", false}}}}),
                   OperatorNs("Active", true), Service({{"guestcbtenabled", false}}), true, 200, "", nullptr},
        HandleCase{"OnlyTheSpecCountsNotTheStatus", "UPDATE", Machine(json::object()), OperatorNs("Active", true),
                   [] {
                     json s = Service(json::object());
                     // The flag is true in the status while the spec is empty, and no patch is
                     // expected. A webhook that read the status would fail here.
                     s["status"] = {{"guestcbtenabled", true}};
                     return s;
                   }(),
                   true, 200, "", nullptr},
        HandleCase{"FlagAlreadyOn", "UPDATE", Machine({{"advancedOptions", {{"changeBlockTracking", true}}}}),
                   OperatorNs("Active", true), kAsks, true, 200, "", nullptr},
        HandleCase{"FlagFalseIsReplaced", "UPDATE", Machine({{"advancedOptions", {{"changeBlockTracking", false}}}}),
                   OperatorNs("Active", true), kAsks, true, 200, "", kTurnOnFromFalse},
        HandleCase{"FlagAddedBesideOtherOptions", "CREATE",
                   Machine({{"advancedOptions", {{"defaultVolumeProvisioningOptions", {{"thinProvisioned", true}}}}}}),
                   OperatorNs("Active", true), kAsks, true, 200, "", kAddFlag},
        HandleCase{"LabelsDoNotMatter", "CREATE",
                   [] {
                     json vm = Machine({{"className", "small"}});
                     // The label says the machine is no guest, yet it is patched. className alone
                     // leaves advancedOptions missing, so the patch adds the whole object.
                     vm["metadata"]["labels"] = {{"app", "not-a-guest"}};
                     return vm;
                   }(),
                   OperatorNs("Active", true), kAsks, true, 200, "", kTurnOnFromNothing}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Plain tests can share the name of the HandleTest fixture because the parameterised suite is
// registered as "Cases/HandleTest". No generation is set here, so nothing may be kept between the
// two requests.
TEST(HandleTest, TheOperatorNamespaceIsReadForEveryRequest) {
  auto source = std::make_shared<FakeSource>();
  source->operator_namespace = OperatorNs("Active", true);
  source->service = kAsks;
  CBTWebhook hook;
  hook.Source = source;
  runtime::AdmissionRequest request;
  request.operation = "CREATE";
  request.object = Machine(json::object());
  EXPECT_TRUE(hook.Handle(request).patch);
  source->operator_namespace = OperatorNs("Active", false);  // the service was taken off
  EXPECT_FALSE(hook.Handle(request).patch);
  EXPECT_EQ(source->namespace_reads, 2);
}

// A source with a generation (the informers' stores) is read again only once it moved on; an answer
// that could not be had is never kept, so each request that meets it reads and logs it again.
TEST(HandleTest, TheDecisionIsKeptWhileTheSourceGenerationStands) {
  auto source = std::make_shared<FakeSource>();
  source->operator_namespace = OperatorNs("Active", true);
  source->service = kAsks;
  // The number itself has no meaning; only a change from it does.
  source->generation = 7;
  testing::LogCapture logs;
  CBTWebhook hook;
  hook.Log = logs.Logger();
  hook.Source = source;
  runtime::AdmissionRequest request;
  request.operation = "CREATE";
  request.object = Machine(json::object());
  const auto reads = [&] { return std::make_pair(source->namespace_reads, source->service_reads); };

  EXPECT_TRUE(hook.Handle(request).patch);
  EXPECT_TRUE(hook.Handle(request).patch);
  // Two requests, one read of each: the second used the decision kept for generation 7.
  EXPECT_EQ(reads(), std::make_pair(1, 1));

  // A copy (the server's) shares what was decided.
  CBTWebhook served = hook;
  EXPECT_TRUE(served.Handle(request).patch);
  EXPECT_EQ(reads(), std::make_pair(1, 1));

  // The service stops asking; its store moves on.
  source->service = Service({{"guestcbtenabled", false}});
  // Without this step the webhook would still answer from generation 7 and patch the machine.
  source->generation = 8;
  EXPECT_FALSE(hook.Handle(request).patch);
  EXPECT_FALSE(hook.Handle(request).patch);
  // A "no" is kept just like a "yes": two requests under generation 8 add one read to each
  // counter.
  EXPECT_EQ(reads(), std::make_pair(2, 2));

  // The existing machine is still confirmed by the server with the namespace that was kept.
  source->service = kAsks;
  source->generation = 9;
  // The cache asks again but the server does not. Setting this also takes server lookups out of
  // service_reads, so the counts below show cached reads alone.
  source->server_service = Service({{"guestcbtenabled", false}});
  request.operation = "UPDATE";
  EXPECT_FALSE(hook.Handle(request).patch);
  EXPECT_FALSE(hook.Handle(request).patch);
  // Generation 9 adds one read to each counter. Both updates stay unpatched because the server's
  // copy does not ask.
  EXPECT_EQ(reads(), std::make_pair(3, 3));
  // Back to CREATE, which is decided from the cache, so the server copy that is still set plays no
  // part in the rest of the test.
  request.operation = "CREATE";

  // Failures are not kept.
  source->operator_namespace.reset();
  source->generation = 10;
  EXPECT_FALSE(hook.Handle(request).patch);
  EXPECT_FALSE(hook.Handle(request).patch);
  // Three reads before plus one for each failed request. The service is not looked up once the
  // namespace fails, so its count stays at 3.
  EXPECT_EQ(source->namespace_reads, 5);
  EXPECT_EQ(logs.With("Failed to get kessaro app operator namespace.").size(), 2U);

  // Without a generation, every request reads both again.
  source->operator_namespace = OperatorNs("Active", true);
  source->generation.reset();
  EXPECT_TRUE(hook.Handle(request).patch);
  EXPECT_TRUE(hook.Handle(request).patch);
  // Two more requests, each reading both: the namespace goes from 5 to 7 and the service from 3 to
  // 5.
  EXPECT_EQ(reads(), std::make_pair(7, 5));
}

// The cache may lag behind the API server: an existing machine is changed only when the server's copy
// of the service still asks. The operator turns tracking off on every machine (disable, or the
// uninstall of a deleted service) through this webhook, while the cache may still hold the service
// as it was.
TEST(HandleTest, TheServerConfirmsBeforeAMachineIsChanged) {
  // This copy still has the flag on in its spec, so only the deletion timestamp can make the
  // answer a "no".
  json deleting = kAsks;
  deleting["metadata"]["deletionTimestamp"] = "2024-03-05T07:08:09Z";
  const std::vector<std::pair<std::optional<json>, bool>> server_cases = {
      {kAsks, true},                                   // confirmed
      {deleting, false},                               // deletion not yet in the cache
      {Service({{"guestcbtenabled", false}}), false},  // switched off since
      {std::nullopt, false},                           // gone
  };
  for (const auto& [on_server, patched] : server_cases) {
    auto source = std::make_shared<FakeSource>();
    source->operator_namespace = OperatorNs("Active", true);
    // The cache asks in every case, so any difference in the result comes from the server's copy.
    source->service = kAsks;
    // Assigning an optional sets the outer one even when the inner is empty, so the last case
    // means "gone from the server" and not "same as the cache".
    source->server_service = on_server;
    CBTWebhook hook;
    hook.Source = source;
    runtime::AdmissionRequest request;
    request.operation = "UPDATE";
    request.object = Machine({{"advancedOptions", {{"changeBlockTracking", false}}}});
    auto answer = hook.Handle(request);
    EXPECT_TRUE(answer.allowed);
    EXPECT_EQ(answer.patch.has_value(), patched) << (on_server ? on_server->dump() : "absent");
    // A new machine is decided from the cache.
    request.operation = "CREATE";
    // Patched in all four cases, even when the server has no service any more. Only the operation
    // changed since the request above.
    EXPECT_TRUE(hook.Handle(request).patch.has_value()) << (on_server ? on_server->dump() : "absent");
  }
}

// One row for the service check alone. `enabled` has three outcomes: true, false, or an error
// whose message must equal `error`.
struct EnabledCase {
  const char* name;
  std::optional<json> operator_namespace;
  std::optional<json> service;
  // May be true only in rows that have an operator namespace, since the test takes the address of
  // its value.
  bool pass_namespace;
  std::optional<bool> enabled;  // nullopt: an error
  std::string error;
  std::string logged;
};

class IsKessaroServiceCBTEnabledTest : public ::testing::TestWithParam<EnabledCase> {};

TEST_P(IsKessaroServiceCBTEnabledTest, Cases) {
  const auto& c = GetParam();
  FakeSource source;
  source.operator_namespace = c.operator_namespace;
  source.service = c.service;
  kl::testing::LogCapture logs;
  auto r = IsKessaroServiceCBTEnabled(source, c.pass_namespace ? &*c.operator_namespace : nullptr, logs.Logger());
  // A namespace handed in must be used as it is, with no lookup; a null pointer must cost exactly
  // one.
  EXPECT_EQ(source.namespace_reads, c.pass_namespace ? 0 : 1);
  if (c.enabled) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, *c.enabled);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Rows without a `logged` text expect silence, so a plain yes or no must not write to the log.
  if (c.logged.empty()) {
    EXPECT_TRUE(logs.Lines().empty());
  } else {
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
  }
}

// A "no" and an error are kept apart: a service that does not ask, or is being deleted, gives
// false, while an unusable namespace or a missing service gives an error and one log line. The row
// without the annotation expects level=info, and it names the source file without a line number,
// so moving code does not break it.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsKessaroServiceCBTEnabledTest,
    ::testing::Values(
        EnabledCase{"Asks", OperatorNs("Active", true), kAsks, true, true, "", ""},
        EnabledCase{"LooksTheNamespaceUp", OperatorNs("Active", true), kAsks, false, true, "", ""},
        EnabledCase{"DoesNotAsk", OperatorNs("Active", true), Service(json::object()), true, false, "", ""},
        // Its uninstall turns tracking off on every guest machine; the webhook must not turn it back on.
        EnabledCase{"BeingDeleted", OperatorNs("Active", true),
                    [] {
                      json s = kAsks;
                      // The spec still asks, so the false answer can come only from the deletion.
                      s["metadata"]["deletionTimestamp"] = "2024-03-05T07:08:09Z";
                      return s;
                    }(),
                    true, false, "", ""},
        EnabledCase{"NamespaceNotFound", std::nullopt, kAsks, false, std::nullopt,
                    "Namespace of Kessaro App Operator not found",
                    "msg=\"Failed to find kessaro app operator namespace to check CBT flag.\" error=\"Namespace of Kessaro App Operator not found\""},
        EnabledCase{"NotActive", OperatorNs("Terminating", true), kAsks, true, std::nullopt,
                    "Kessaro app operator namespace not active", "msg=\"kessaro app operator namespace not active.\""},
        EnabledCase{"NoPhase", [] {
                      json ns = OperatorNs("Active", true);
                      // A namespace without any status must give the same error as one in another
                      // phase, not pass as active.
                      ns.erase("status");
                      return ns;
                    }(),
                    kAsks, true, std::nullopt, "Kessaro app operator namespace not active", "not active."},
        EnabledCase{"NotAnnotated", OperatorNs("Active", false), kAsks, true, std::nullopt, "Kessaro Service not enabled",
                    "level=info caller=webhooks/cbt_webhook.cc:"},
        EnabledCase{"ServiceMissing", OperatorNs("Active", true), std::nullopt, true, std::nullopt,
                    "kessaroservices.operator.kessaro.lumora \"default\" not found",
                    "error=\"kessaroservices.operator.kessaro.lumora \\\"default\\\" not found\""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Not being active is a state that was found, not a failed call, so the line has level=error but
// no error= field. The failed namespace lookup in the table above does carry one.
TEST(IsKessaroServiceCBTEnabledTest, NotActiveIsLoggedWithoutAnErrorValue) {
  FakeSource source;
  json ns = OperatorNs("Terminating", true);
  kl::testing::LogCapture logs;
  ASSERT_FALSE(IsKessaroServiceCBTEnabled(source, &ns, logs.Logger()));
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=error"), std::string::npos);
  EXPECT_EQ(lines[0].find("error="), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace kl::webhooks
