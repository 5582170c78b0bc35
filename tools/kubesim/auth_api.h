// The API resources about identity and access: SelfSubjectAccessReview, SubjectAccessReview,
// LocalSubjectAccessReview, SelfSubjectRulesReview (authorization.k8s.io/v1), SelfSubjectReview and
// TokenReview (authentication.k8s.io/v1), and the TokenRequest subresource of service accounts.
#pragma once

#include <functional>
#include <optional>

#include "kubesim/authn.h"
#include "kubesim/handlers.h"
#include "kubesim/rbac.h"

namespace kl::kubesim {

struct AuthApi {
  Store& store;
  const Authenticator& authn;
  RbacAuthorizer* rbac = nullptr;  // null: every request is allowed (deny rules aside)
  const Controls& controls;
};

// Serves the request when it addresses one of these resources (after authorization); false otherwise.
bool ServeAuthApi(const AuthApi& api, const User& user, Call& call);

// What the authorizer says for `a` (deny rules, then RBAC when enabled), as access reviews report it.
Decision Evaluate(const AuthApi& api, const RequestAttributes& a);

}  // namespace kl::kubesim
