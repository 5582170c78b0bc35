// Calls mutating admission webhooks configured by the MutatingWebhookConfigurations in the store,
// the way a real API server does: rule matching, AdmissionReview v1 over HTTPS with the configured CA
// bundle, time-outs, failure policy, and JSON patches applied to the object.
#pragma once

#include <string>

#include "kubesim/api_error.h"
#include "kubesim/controls.h"
#include "kubesim/resource_type.h"
#include "kubesim/store.h"

namespace kl::kubesim {

struct AdmissionRequest {
  std::string operation;  // CREATE, UPDATE, DELETE
  const ResourceType* type = nullptr;
  std::string subresource;
  std::string ns;
  std::string name;
  const json* object = nullptr;      // null for DELETE
  const json* old_object = nullptr;  // null for CREATE
  const RequestAttributes* attrs = nullptr;
  bool dry_run = false;
};

class AdmissionCaller {
 public:
  AdmissionCaller(Store& store, std::string client_cert_pem, std::string client_key_pem);
  // The object after all matching mutating webhooks, or the error the client should get.
  Outcome<json> Admit(const AdmissionRequest& request);

 private:
  Store& store_;
  std::string client_cert_pem_;
  std::string client_key_pem_;
};

}  // namespace kl::kubesim
