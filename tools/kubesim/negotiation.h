// Output negotiation for reads (get, list, watch): the Accept header picks the answer's form, the
// object itself or its PartialObjectMetadata(List) in meta.k8s.io, as a real API server offers it.
// Every answer is encoded as JSON: a clause naming YAML or protobuf is accepted and answered in JSON,
// which clients decode by the response's Content-Type.
#pragma once

#include <string>

#include "kubesim/api_error.h"
#include "kubesim/resource_type.h"

namespace kl::kubesim {

struct OutputForm {
  enum class As { kObject, kPartialObjectMetadata, kPartialObjectMetadataList, kTable };
  As as = As::kObject;
  std::string meta_version = "v1";  // v1 or v1beta1: the version of meta.k8s.io answered

  [[nodiscard]] bool Partial() const {
    return as == As::kPartialObjectMetadata || as == As::kPartialObjectMetadataList;
  }
  [[nodiscard]] std::string MetaApiVersion() const { return "meta.k8s.io/" + meta_version; }
};

// The form asked by the first acceptable clause of `accept` (by q, then order). No header, or a
// clause like */*, asks for the object. 406 NotAcceptable when no clause is acceptable (a media type
// not served, or an `as` transform this server does not offer).
Outcome<OutputForm> NegotiateOutput(const std::string& accept);

// `object` as a PartialObjectMetadata: its whole metadata under the meta.k8s.io kind.
json AsPartialObjectMetadata(const json& object, const OutputForm& form);

// The 406 a real server gives when the form's shape does not fit the answer: a list asked as
// PartialObjectMetadata, or a single object asked as PartialObjectMetadataList.
ApiError WrongShape(const ResourceType& type, bool answer_is_list);

}  // namespace kl::kubesim
