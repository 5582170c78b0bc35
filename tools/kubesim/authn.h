// Who a request comes from: static bearer tokens, service-account tokens (signed JWTs, bound ones from
// TokenRequest and legacy ones held in token Secrets), client certificates, and impersonation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kubesim/api_error.h"
#include "net/http_server.h"

namespace kl::kubesim {

class Store;

struct User {
  std::string name;
  std::vector<std::string> groups;
  std::string uid;
  std::map<std::string, std::vector<std::string>> extra;
};

inline constexpr const char* kServiceAccountPrefix = "system:serviceaccount:";
// The audience tokens are issued for when a TokenRequest names none, and that this server accepts.
inline constexpr const char* kApiAudience = "https://kubernetes.default.svc.cluster.local";

// `system:serviceaccount:<ns>:<name>` in the groups a real server gives service accounts.
User ServiceAccountUser(const std::string& ns, const std::string& name, const std::string& uid = "");
// Splits `system:serviceaccount:<ns>:<name>`; false for other names.
bool ParseServiceAccountName(const std::string& user, std::string* ns, std::string* name);
// Adds system:authenticated unless the groups already say (un)authenticated.
void AddAuthenticatedGroup(User& user);

// Issues and verifies service-account tokens. The signing key lives as long as the server object, so
// tokens survive restarts that keep the store.
class ServiceAccountTokens {
 public:
  ServiceAccountTokens();

  struct Issued {
    std::string token;
    std::int64_t expires = 0;  // unix seconds
  };
  // A bound token for the service account object `sa`; `bound` is the object it is bound to (a Secret),
  // or null.
  Issued IssueBound(const json& sa, const std::vector<std::string>& audiences, std::int64_t expiration_seconds,
                    const json& bound) const;
  // A legacy token, as the token controller writes into a service-account-token Secret.
  std::string IssueLegacy(const json& sa, const std::string& secret_name) const;
  // The service account a token authenticates as, checked against the store (the account, its uid, a
  // bound or holding Secret must still exist), the clock and the accepted audience; nullopt otherwise.
  std::optional<User> Verify(const std::string& token, const Store& store) const;

 private:
  std::string key_;
  std::string Sign(const std::string& payload) const;
};

class Authenticator {
 public:
  explicit Authenticator(const Store& store) : store_(store) {}

  void AddToken(const std::string& token, User user);
  // The user behind a request's bearer token or client certificate; nullopt when there is none or it
  // is not valid.
  std::optional<User> Authenticate(const kl::net::Request& req) const;
  // The user behind a bearer token (static or service account).
  std::optional<User> AuthenticateToken(const std::string& token) const;
  const ServiceAccountTokens& tokens() const { return tokens_; }

 private:
  const Store& store_;
  mutable std::mutex mu_;
  std::map<std::string, User> static_tokens_;
  ServiceAccountTokens tokens_;
};

// What an Impersonate-* header asks for, as the authorizer checks it.
struct ImpersonationCheck {
  std::string resource;  // users, groups, serviceaccounts, uids, userextras/<key>
  std::string api_group;
  std::string ns;
  std::string name;
};

// The identity a request acts as after its Impersonate-* headers (the requester when it has none).
// `refuse` answers each check (verb "impersonate") with the 403 to send, or nullopt when allowed.
Outcome<User> Impersonate(const kl::net::Request& req, const User& requester,
                          const std::function<std::optional<ApiError>(const ImpersonationCheck&)>& refuse);

}  // namespace kl::kubesim
