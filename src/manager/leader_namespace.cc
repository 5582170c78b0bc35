/*
 * Prefers the namespace found through the cluster and falls back to the mounted service account
 * file.
 */
#include "manager/leader_namespace.h"

#include <fstream>
#include <sstream>

#include "kube/object.h"
#include "lookup/service_lookup.h"

namespace kl::manager {

std::string LeaderElectionNamespace(const kube::Client& client, const std::string& service_account_file) {
  if (auto ns = lookup::GetKessaroCorvelServiceNamespace(client)) return kube::ConstObject(*ns).Name();
  std::ifstream in(service_account_file);
  std::stringstream content;
  content << in.rdbuf();
  std::string name = content.str();
  // An unreadable file leaves the text empty, so it ends here like a blank one. For "ns\n", first
  // is 0 and the length is 1 - 0 + 1 = 2.
  auto first = name.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return name.substr(first, name.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace kl::manager
