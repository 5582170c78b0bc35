/*
 * Builds the kind registries from the shared Add functions; the install registry extends the
 * command one.
 */
#include "api/manager_scheme.h"

#include "api/kessaroservice_types.h"
#include "api/platform_types.h"

namespace kl::api {

const kube::Scheme& ManagerScheme() {
  // Built on the first call and shared afterwards; the two functions below build a new registry
  // each time.
  static const kube::Scheme scheme = [] {
    kube::Scheme s;
    kube::AddBuiltinKinds(s);
    AddToScheme(s);
    AddPlatformKinds(s);
    kube::AddApiextensionsKinds(s);
    return s;
  }();
  return scheme;
}

kube::Scheme InstallCommandScheme() {
  kube::Scheme s = CommandScheme();
  kube::AddApiextensionsKinds(s);
  return s;
}

kube::Scheme CommandScheme() {
  kube::Scheme s;
  AddToScheme(s);
  kube::AddBuiltinKinds(s);
  return s;
}

}  // namespace kl::api
