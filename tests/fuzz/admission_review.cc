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
  bool asks = false;
  kl::Result<json> OperatorNamespace() const override {
    return json{{"apiVersion", "v1"},
                {"kind", "Namespace"},
                {"metadata",
                 {{"name", "op-ns"},
                  {"annotations", {{"zentavo-system-service-id", "kessaro-lumora"}, {"kessaro-service", "svc-ns"}}}}},
                {"status", {{"phase", "Active"}}}};
  }
  kl::Result<json> KessaroService(const std::string& ns, const std::string& name) const override {
    return json{{"apiVersion", "operator.kessaro.lumora/v1alpha1"},
                {"kind", "KessaroService"},
                {"metadata", {{"name", name}, {"namespace", ns}}},
                {"spec", {{"guestcbtenabled", asks}}}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto source = std::make_shared<MemorySource>();
  source->asks = (data[0] & 1) != 0;
  kl::webhooks::CBTWebhook hook;
  hook.Source = source;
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
