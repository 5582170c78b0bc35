// The service reconciler run in-process the way the manager command runs it: a runtime::Manager over
// the API server simulator, the reconciler registered by SetupKessaroServiceReconciler, its log lines
// and its standard-output lines captured. The simulator is seeded with a Corvel platform.
#pragma once

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/manager_scheme.h"
#include "api/names.h"
#include "controllers/components.h"
#include "controllers/kessaroservice_controller.h"
#include "kube/base64.h"
#include "testing/sim_cluster.h"
#include "runtime/kube_api_client.h"
#include "runtime/manager.h"

namespace kl::controllers::testing {

using nlohmann::json;
using kl::testing::kOperatorNs;
using kl::testing::kServiceNs;

// Runs the service reconciler on a background thread against an in-process API server and lets a
// test seed objects and poll for the outcome. SetUp starts the simulator; a test then calls
// StartOperator and Install and waits on the status, log lines or events until a phase or text
// appears. The manager's side writes into logs_ and out_ while the test thread reads them, so both
// go through a locked text buffer. StopOperator must end the thread before the manager is
// destroyed, and TearDown calls it for tests that don't.
inline constexpr const char* kServiceApiVersion = "operator.kessaro.lumora/v1alpha1";

// Text written from one thread and read from another.
class SharedText {
 public:
  void Append(std::string_view s) {
    std::lock_guard<std::mutex> l(mu_);
    text_.append(s);
  }
  // Returns a copy made under the lock, so the caller can search it while other threads go on
  // appending.
  std::string Get() const {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }
  // Works on one snapshot and counts matches that don't overlap: "aa" in "aaaa" is found at 0 and
  // 2, giving 2. The needle must not be empty, because the search moves forward by its length.
  size_t Count(const std::string& needle) const {
    std::string t = Get();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size())) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// An ostream whose bytes land in a SharedText.
class SharedStream : public std::ostream {
 public:
  // The base class is constructed before buf_, so it gets an address of a buffer that does not
  // exist yet. This holds because the ostream constructor only stores the pointer.
  SharedStream() : std::ostream(&buf_) {}
  SharedText& text() { return buf_.text; }

 private:
  // Sets up no put area, so characters go straight to overflow or xsputn and a reader sees them
  // without a flush.
  struct Buf : std::streambuf {
    SharedText text;
    // Receives single characters. Returning c tells the stream the write succeeded, while an eof
    // argument carries no character and appends nothing.
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        char ch = static_cast<char>(c);
        text.Append(std::string_view(&ch, 1));
      }
      return c;
    }
    // Appends the whole block under one lock, so text from another thread cannot land in its
    // middle. Returning n reports that everything was taken; a smaller number would set the
    // stream's error state.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      text.Append(std::string_view(s, static_cast<size_t>(n)));
      return n;
    }
  } buf_;
};

// Carries the cleanup finalizer, so a deleted service stays stored with a deletion timestamp until
// the finalizer is removed.
inline json ServiceObject(const std::string& ns = kServiceNs, const std::string& name = "default") {
  return {{"apiVersion", kServiceApiVersion},
          {"kind", "KessaroService"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"finalizers", {std::string(api::ServiceFinalizer)}}}},
          {"spec",
           {{"plugins", {kl::testing::kAwsPlugin, kl::testing::kLumoraPlugin}},
            {"version", std::string(api::QualifiedVersion)},
            {"image", kl::testing::kEngineImage},
            {"objectstoreprovider", "aws"},
            {"bucket", "backups"},
            {"namespace", kOperatorNs},
            {"upgradeoption", "Manual"}}}};
}

// Kubernetes expects the values in data to be base64 text, so the caller encodes them first, as
// Install does.
inline json Secret(const std::string& ns, std::string_view name, const json& data, const std::string& type = "Opaque") {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", std::string(name)}, {"namespace", ns}}},
          {"type", type},
          {"data", data}};
}

inline json VirtualMachine(const std::string& ns, const std::string& name, bool labelled, const json& spec) {
  json vm = {{"apiVersion", "vm.oxel.lumora/v1alpha1"},
             {"kind", "VirtualMachine"},
             {"metadata", {{"name", name}, {"namespace", ns}}},
             {"spec", spec}};
  // An unlabelled machine has no labels key at all, rather than an empty map.
  if (labelled) vm["metadata"]["labels"] = {{std::string(api::GuestClusterNameLabel), "guest-1"}};
  return vm;
}

// The app label appears in both the selector and the pod template because apps/v1 requires the
// selector to match the template's labels.
inline json Deployment(const std::string& ns, const std::string& name) {
  return {{"apiVersion", "apps/v1"},
          {"kind", "Deployment"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec",
           {{"selector", {{"matchLabels", {{"app", name}}}}},
            {"template",
             {{"metadata", {{"labels", {{"app", name}}}}},
              {"spec", {{"containers", json::array({{{"name", "c"}, {"image", "busybox"}}})}}}}}}}};
}

class ServiceReconcilerTest : public ::testing::Test {
 public:
  // The resource definitions are handed over before the server starts, since Kubernetes knows
  // custom kinds such as KessaroService only through them.
  void SetUp() override {
    kubesim::TestServer::Options o;
    o.seed_yaml.push_back(kl::testing::ReadSourceFile("deploy/crds/kessaroservices.operator.kessaro.lumora.yaml"));
    o.seed_yaml.push_back(kl::testing::ReadSourceFile("deploy/crds/platform/virtualmachines.yaml"));
    sim_ = kubesim::TestServer::Start(o);
    kl::testing::SeedPlatform(*sim_);
    // The engine's client configuration reads the connection from KUBECONFIG, as the operator's does.
    setenv("KUBECONFIG", sim_->KubeconfigPath().c_str(), 1);
    client_ = std::make_unique<kube::Client>(kl::testing::SimClient(*sim_));
  }

  void TearDown() override { StopOperator(); }

  // The reconciler is registered before the thread runs the manager. A failed ASSERT leaves only
  // this function, so the test body carries on unless it checks for the failure itself.
  void StartOperator() {
    log::Sink::Options so;
    so.write = [this](std::string_view line) { logs_.Append(line); };
    auto logger = log::Logger(std::make_shared<log::Sink>(so));
    runtime::ManagerOptions mo;
    mo.scheme = &api::ManagerScheme();
    mo.logger = logger;
    // Retries begin at 5 ms and are capped at 50 ms, which keeps them far below the 20-second
    // limit of the wait helpers.
    mo.informer_defaults.backoff_initial = std::chrono::milliseconds(5);
    mo.informer_defaults.backoff_max = std::chrono::milliseconds(50);
    auto api = std::make_shared<runtime::KubeApiClient>(kl::testing::SimClient(*sim_), sim_->Url());
    auto mgr = runtime::Manager::New(api, mo);
    ASSERT_TRUE(mgr) << mgr.error().Message();
    mgr_ = std::move(*mgr);
    Components components{*mgr_, kl::testing::SimClient(*sim_), logger};
    ASSERT_TRUE(SetupKessaroServiceReconciler(components, out_));
    thread_ = std::jthread([this] { result_ = mgr_->Start(stop_.get_token()); });
  }

  // Does nothing without a manager, so a test may call it before TearDown does. The order matters:
  // request the stop, join, and only then destroy the manager the thread is using. A stop request
  // cannot be withdrawn, so a new stop_source is needed before StartOperator can run again in the
  // same test.
  void StopOperator() {
    if (!mgr_) return;
    stop_.request_stop();
    // There is no thread to join when StartOperator failed at registration, after mgr_ was already
    // set.
    if (thread_.joinable()) thread_.join();
    mgr_.reset();
    stop_ = std::stop_source();
  }

  // What `install` leaves behind: the object-store secret and the KessaroService.
  json Install(const json& spec_changes = json::object(), const std::string& ns = kServiceNs,
               const std::string& name = "default") {
    // Creates the secret only once, so a test can install a second service under another namespace
    // or name.
    if (!Stored("v1", "Secret", kOperatorNs, std::string(api::ObjectStoreSecretName))) {
      kl::testing::MustCreate(*sim_, Secret(kOperatorNs, api::ObjectStoreSecretName,
                                            {{"cloud", kube::Base64Encode("[default]\nkey=1\n")}}));
    }
    json svc = ServiceObject(ns, name);
    // Merge-patch rules apply: a key set to null is removed, so {"bucket": null} drops the bucket,
    // and other keys are replaced or added. A patch that is itself null would replace the whole
    // spec, hence the check.
    if (!spec_changes.is_null()) svc["spec"].merge_patch(spec_changes);
    return kl::testing::MustCreate(*sim_, svc);
  }

  std::optional<json> Stored(const std::string& api_version, const std::string& kind, const std::string& ns,
                             const std::string& name) {
    auto r = sim_->store().Get(api_version, kind, ns, name);
    if (!r) return std::nullopt;
    return *r;
  }
  std::optional<json> Service(const std::string& ns = kServiceNs, const std::string& name = "default") {
    return Stored(kServiceApiVersion, "KessaroService", ns, name);
  }
  // Gives an empty object when the service has no status yet, and null when there is no service.
  json Status(const std::string& ns = kServiceNs, const std::string& name = "default") {
    auto s = Service(ns, name);
    return s ? s->value("status", json::object()) : json();
  }
  bool WaitForPhase(const std::string& phase, const std::string& ns = kServiceNs) {
    return kl::testing::WaitFor([&] { return Status(ns).value("installphase", "") == phase; },
                                std::chrono::milliseconds(20000));
  }
  // The count covers the whole test, because stopping the operator does not clear logs_. To wait
  // for a line again after a restart, ask for 2 times.
  bool WaitForLog(const std::string& text, size_t times = 1) {
    return kl::testing::WaitFor([&] { return logs_.Count(text) >= times; }, std::chrono::milliseconds(20000));
  }
  std::optional<std::string> OperatorAnnotation() {
    auto ns = Stored("v1", "Namespace", "", kOperatorNs);
    // The contains checks come first because operator[] on a mutable json inserts a null for a
    // missing key, and get would then throw.
    if (!ns || !(*ns)["metadata"].contains("annotations")) return std::nullopt;
    auto& a = (*ns)["metadata"]["annotations"];
    if (!a.contains(std::string(api::ServiceNamespaceAnnotation))) return std::nullopt;
    return a[std::string(api::ServiceNamespaceAnnotation)].get<std::string>();
  }
  // Reads the whole namespace, changes one entry and writes it back, so the other annotations are
  // kept. The annotations map is created if absent.
  void SetOperatorAnnotation(const std::string& value) {
    auto ns = Stored("v1", "Namespace", "", kOperatorNs);
    ASSERT_TRUE(ns);
    (*ns)["metadata"]["annotations"][std::string(api::ServiceNamespaceAnnotation)] = value;
    ASSERT_TRUE(sim_->store().Update(*ns));
  }

  // "reason: message" of the events on one object, oldest first.
  std::vector<std::string> Events(const std::string& ns = kServiceNs, const std::string& name = "default") {
    auto events = sim_->store().List("v1", "Event", ns);
    std::sort(events.begin(), events.end(),
              [](const json& a, const json& b) { return a["metadata"]["name"] < b["metadata"]["name"]; });
    std::vector<std::string> out;
    for (const auto& e : events) {
      // Compares the name alone, so events on an object of another kind with the same name are
      // included.
      if (e["involvedObject"].value("name", "") != name) continue;
      // The event type leads the text, as in "Normal Reason: message", and expected strings must
      // include it.
      out.push_back(e.value("type", "") + " " + e.value("reason", "") + ": " + e.value("message", ""));
    }
    return out;
  }
  // Needs an event equal to the full text, type included; a part of it does not match.
  bool WaitForEvent(const std::string& text, const std::string& ns = kServiceNs, const std::string& name = "default") {
    return kl::testing::WaitFor(
        [&] {
          auto ev = Events(ns, name);
          return std::find(ev.begin(), ev.end(), text) != ev.end();
        },
        std::chrono::milliseconds(20000));
  }

  // Write requests of the log, without the event recorder's: "verb resource[/subresource] [ns/]name".
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const auto& r : sim_->Requests()) {
      bool write = r.verb == "create" || r.verb == "update" || r.verb == "patch" || r.verb == "delete" ||
                   r.verb == "deletecollection";
      if (!write || r.resource == "events") continue;
      // A create names its object in the body only; a Namespace is its own namespace.
      std::string ns = r.ns.empty() || r.resource == "namespaces" ? "" : r.ns + "/";
      // A patch of a service's status reads "patch kessaroservices/status kessaro-svc/default",
      // while a create in a namespace ends in the slash, as in "create secrets kessaro-operator/".
      out.push_back(r.verb + " " + r.resource + (r.subresource.empty() ? "" : "/" + r.subresource) + " " + ns +
                    r.name);
    }
    return out;
  }

  // Declared first and so destroyed last, after the client and the manager that connect to it.
  std::unique_ptr<kubesim::TestServer> sim_;
  std::unique_ptr<kube::Client> client_;
  SharedText logs_;
  SharedStream out_;
  std::unique_ptr<runtime::Manager> mgr_;
  std::stop_source stop_;
  // The body watches stop_ and not the jthread's own token, so the jthread destructor alone would
  // not end the manager.
  std::jthread thread_;
  // Written by the background thread, so read it only after StopOperator has joined.
  Result<void> result_;
};

}  // namespace kl::controllers::testing
