// The change-tracking admission webhook: turns spec.advancedOptions.changeBlockTracking on in
// VirtualMachines that are created or changed while the KessaroService in use asks for it. It never
// turns the flag off and never refuses a request on policy grounds; only undecodable objects and
// serialisation failures are refused.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/result.h"
#include "runtime/admission.h"
#include "runtime/api_client.h"
#include "runtime/event_recorder.h"
#include "runtime/informer.h"
#include "runtime/manager.h"

namespace kl::webhooks {

// Where the webhook reads the operator Namespace and the KessaroService for each request.
class ServiceSource {
 public:
  virtual ~ServiceSource() = default;
  // The first Active Namespace annotated as the operator's; "Namespace of Kessaro App Operator not
  // found" when there is none.
  [[nodiscard]] virtual Result<nlohmann::json> OperatorNamespace() const = 0;
  // The KessaroService `name` in `ns`; a NotFound API error when absent.
  [[nodiscard]] virtual Result<nlohmann::json> KessaroService(const std::string& ns, const std::string& name) const = 0;
  // The KessaroService as the API server has it now; a source that reads a cache overrides this.
  [[nodiscard]] virtual Result<nlohmann::json> KessaroServiceFromServer(const std::string& ns,
                                                                        const std::string& name) const {
    return KessaroService(ns, name);
  }
  // A number that moves on whenever what OperatorNamespace and KessaroService answer may change, so
  // that what a caller derived from their answers holds until it does; nullopt when every answer must
  // be read again.
  [[nodiscard]] virtual std::optional<std::uint64_t> Generation() const { return std::nullopt; }
};

// Reads from the manager's informers of Namespaces and KessaroServices once they have synced, so
// that an admission costs memory lookups only; from the API server before that.
class CachedServiceSource final : public ServiceSource {
 public:
  // Creates (and so starts with the manager's cache) the two informers.
  explicit CachedServiceSource(runtime::Manager& manager);
  [[nodiscard]] Result<nlohmann::json> OperatorNamespace() const override;
  [[nodiscard]] Result<nlohmann::json> KessaroService(const std::string& ns, const std::string& name) const override;
  [[nodiscard]] Result<nlohmann::json> KessaroServiceFromServer(const std::string& ns,
                                                                const std::string& name) const override;
  // Once both informers have synced: moves on with every change either of them stores.
  [[nodiscard]] std::optional<std::uint64_t> Generation() const override;

 private:
  std::shared_ptr<runtime::Reader> api_;
  runtime::Informer* namespaces_;
  runtime::Informer* services_;
};

inline constexpr const char* kCBTWebhookName = "CBT-OXEL";

struct CBTWebhook {
  std::shared_ptr<runtime::Reader> Client;  // the manager's client (reads from its cache)
  log::Logger Log;
  const kube::Scheme* Scheme = nullptr;
  runtime::EventRecorder Recorder;  // the webhook records no events
  // Set by SetupWebhookWithManager; tests may set their own.
  std::shared_ptr<const ServiceSource> Source;

  // Starts the informers the webhook reads and registers Handle at "/cbt-mutate-oxel-vm" on the
  // manager's webhook server.
  Result<void> SetupWebhookWithManager(runtime::Manager& manager);
  [[nodiscard]] runtime::AdmissionResponse Handle(const runtime::AdmissionRequest& request) const;

 private:
  // What the operator namespace and the service in use said, kept while the source's generation
  // stands: with the informers synced, an admission then costs no decoding of either. Failures are
  // never kept, so each one is logged by the request that meets it.
  struct Decision {
    const ServiceSource* source = nullptr;  // whose generation it is
    std::uint64_t generation = 0;
    std::shared_ptr<const nlohmann::json> operator_namespace;
    bool enabled = false;
  };
  struct DecisionMemo {
    std::mutex mu;
    std::optional<Decision> last;
  };
  // Shared by the copies of the webhook (the server keeps one).
  std::shared_ptr<DecisionMemo> memo_ = std::make_shared<DecisionMemo>();

  // The decision for this request: nullopt when the namespace or the service could not be read
  // (logged) and the request is allowed as it is.
  [[nodiscard]] std::optional<Decision> Decide() const;
};

// Whether the KessaroService in use asks for change tracking in guest clusters (spec.guestcbtenabled).
// `operator_namespace` null: it is looked up first.
Result<bool> IsKessaroServiceCBTEnabled(const ServiceSource& source, const nlohmann::json* operator_namespace,
                                        const log::Logger& log);

}  // namespace kl::webhooks
