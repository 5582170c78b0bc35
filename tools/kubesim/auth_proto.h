// Protobuf bodies of the authentication and authorization requests kubectl sends (`auth can-i`,
// `auth can-i --list`, `auth whoami`, `create token`), read into the JSON objects the handlers take.
// Only used when the general body decoder does not know these kinds.
#pragma once

#include <string>

#include "kubesim/api_error.h"

namespace kl::kubesim {

// `body` is a whole request body ("k8s\0" + runtime.Unknown). 400 when it is malformed or holds
// another kind.
Outcome<json> DecodeAuthProtobuf(const std::string& body, const std::string& kind);

}  // namespace kl::kubesim
