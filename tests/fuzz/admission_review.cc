// An AdmissionReview body as the webhook server receives it: decoded, given to the change-tracking
// webhook's Handle over an in-memory operator Namespace and KessaroService (the first byte says
// whether the service asks for change tracking), and the answer encoded. The answer must always be
// a JSON AdmissionReview, and Handle must answer rather than throw.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_parse.h"
#include "runtime/admission.h"
#include "webhooks/cbt_webhook.h"

namespace {

using nlohmann::json;

class MemorySource final : public kl::webhooks::ServiceSource {
 public:
  explicit MemorySource(bool asks)
      : namespace_{{"apiVersion", "v1"},
                   {"kind", "Namespace"},
                   {"metadata",
                    {{"name", "op-ns"},
                     {"annotations",
                      {{"zentavo-system-service-id", "kessaro-lumora"}, {"kessaro-service", "svc-ns"}}}}},
                   {"status", {{"phase", "Active"}}}},
        service_{{"apiVersion", "operator.kessaro.lumora/v1alpha1"},
                 {"kind", "KessaroService"},
                 {"spec", {{"guestcbtenabled", asks}}}} {}
  kl::Result<json> OperatorNamespace() const override { return namespace_; }
  kl::Result<json> KessaroService(const std::string& ns, const std::string& name) const override {
    json service = service_;
    service["metadata"] = {{"name", name}, {"namespace", ns}};
    return service;
  }

 private:
  json namespace_;
  json service_;
};

// One webhook per answer of the service, built once: an input pays for its own request only.
const kl::webhooks::CBTWebhook& Hook(bool asks) {
  static const auto make = [](bool a) {
    kl::webhooks::CBTWebhook hook;
    hook.Source = std::make_shared<const MemorySource>(a);
    return hook;
  };
  static const kl::webhooks::CBTWebhook hooks[] = {make(false), make(true)};
  return hooks[asks ? 1 : 0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const kl::webhooks::CBTWebhook& hook = Hook((data[0] & 1) != 0);
  auto handler = [&hook](const kl::runtime::AdmissionRequest& request) {
    try {
      return hook.Handle(request);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Handle threw: %s\n", e.what());
      std::abort();
    }
  };
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto served = kl::runtime::ServeAdmission(handler, body, "application/json");
  auto answer = kl::ParseJson(served.body);
  if (served.http_status != 200 || !answer || !answer->is_object() || !answer->contains("response")) {
    std::fprintf(stderr, "not an AdmissionReview answer: %s\n", served.body.c_str());
    std::abort();
  }
  return 0;
}
