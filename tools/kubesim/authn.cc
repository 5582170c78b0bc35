/*
 * Works out the identity a request acts under. Authenticate takes a bearer token, looked up among
 * the static tokens and then verified as a service-account token, or falls back to the client
 * certificate when there is no Authorization header. Impersonate then swaps that identity for the
 * one named in the headers, once the caller's `refuse` has let every part of it through. Issued
 * tokens are checked by signing their payload again with the same key and by looking up the
 * account in the store, so deleting an account ends its tokens. The mutex guards just the static
 * token map.
 */
#include "kubesim/authn.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/json_parse.h"
#include "kubesim/object_meta.h"
#include "kubesim/store.h"

namespace kl::kubesim {
namespace {

constexpr const char* kLegacyIssuer = "kubernetes/serviceaccount";
constexpr const char* kSecretTokenType = "kubernetes.io/service-account-token";

// JWT segments use the URL alphabet without padding, so `=` is dropped and `+` and `/` are
// replaced.
std::string Base64Url(const std::string& data) {
  std::string s = Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Refuses the standard alphabet and explicit padding, so only the URL form gets through. Padding
// is then restored to a multiple of four: a 6-character segment gets two `=`.
std::optional<std::string> FromBase64Url(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return Base64Decode(s);
}

// Gives an empty string when the object has no metadata object.
std::string MetaStr(const json& o, const char* key) {
  auto md = o.find("metadata");
  return md != o.end() && md->is_object() ? StringField(*md, key) : "";
}

// The stored object, or null when it is gone.
json Stored(const Store& store, const char* kind, const std::string& ns, const std::string& name) {
  auto got = store.Get("v1", kind, ns, name);
  return got ? *got : json();
}

}  // namespace

// The groups already include system:authenticated, so a later AddAuthenticatedGroup leaves them
// unchanged.
User ServiceAccountUser(const std::string& ns, const std::string& name, const std::string& uid) {
  return User{kServiceAccountPrefix + ns + ":" + name,
              {"system:serviceaccounts", "system:serviceaccounts:" + ns, "system:authenticated"},
              uid,
              {}};
}

bool ParseServiceAccountName(const std::string& user, std::string* ns, std::string* name) {
  std::string prefix = kServiceAccountPrefix;
  if (user.rfind(prefix, 0) != 0) return false;
  std::string rest = user.substr(prefix.size());
  auto colon = rest.find(':');
  // Both parts must be non-empty and hold no further colon: `system:serviceaccount:dev:builder`
  // gives dev and builder, while `system:serviceaccount:dev:` fails. The outputs are untouched on
  // failure.
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return false;
  if (rest.find(':', colon + 1) != std::string::npos) return false;
  *ns = rest.substr(0, colon);
  *name = rest.substr(colon + 1);
  return true;
}

void AddAuthenticatedGroup(User& user) {
  auto& g = user.groups;
  if (std::find(g.begin(), g.end(), "system:authenticated") != g.end() ||
      std::find(g.begin(), g.end(), "system:unauthenticated") != g.end()) {
    return;
  }
  // The anonymous user is the one name that gets the unauthenticated group instead.
  g.push_back(user.name == "system:anonymous" ? "system:unauthenticated" : "system:authenticated");
}

// ---- Service-account tokens ----

ServiceAccountTokens::ServiceAccountTokens() {
  key_.resize(32);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), static_cast<int>(key_.size())) != 1) {
    key_ = NewUid() + NewUid();
  }
}

// The header is constant and the MAC depends only on key and payload, so the same payload gives
// the same token for the life of this object. Verify depends on that.
std::string ServiceAccountTokens::Sign(const std::string& payload) const {
  std::string header = Base64Url(R"({"alg":"HS256","kid":"kubesim","typ":"JWT"})");
  std::string body = header + "." + Base64Url(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &len);
  return body + "." + Base64Url(std::string(reinterpret_cast<char*>(mac), len));
}

// `audiences` goes into the claims as given; with an empty list the result is a token Verify
// refuses, so the caller has to supply a default. The returned expiry equals the `exp` claim.
ServiceAccountTokens::Issued ServiceAccountTokens::IssueBound(const json& sa, const std::vector<std::string>& audiences,
                                                             std::int64_t expiration_seconds, const json& bound) const {
  std::int64_t now = std::time(nullptr);
  std::string ns = MetaStr(sa, "namespace");
  std::string name = MetaStr(sa, "name");
  json k8s = {{"namespace", ns}, {"serviceaccount", {{"name", name}, {"uid", MetaStr(sa, "uid")}}}};
  if (bound.is_object()) {
    k8s[bound.value("kind", "") == "Secret" ? "secret" : "pod"] = {{"name", MetaStr(bound, "name")},
                                                                    {"uid", MetaStr(bound, "uid")}};
  }
  json claims = {{"aud", audiences},
                 {"exp", now + expiration_seconds},
                 {"iat", now},
                 {"iss", kApiAudience},
                 {"jti", NewUid()},
                 {"kubernetes.io", k8s},
                 {"nbf", now},
                 {"sub", kServiceAccountPrefix + ns + ":" + name}};
  return {Sign(claims.dump()), now + expiration_seconds};
}

// Carries no expiry. The caller must store the token in the named Secret, since Verify looks for
// it there.
std::string ServiceAccountTokens::IssueLegacy(const json& sa, const std::string& secret_name) const {
  std::string ns = MetaStr(sa, "namespace");
  std::string name = MetaStr(sa, "name");
  json claims = {{"iss", kLegacyIssuer},
                 {"kubernetes.io/serviceaccount/namespace", ns},
                 {"kubernetes.io/serviceaccount/secret.name", secret_name},
                 {"kubernetes.io/serviceaccount/service-account.name", name},
                 {"kubernetes.io/serviceaccount/service-account.uid", MetaStr(sa, "uid")},
                 {"sub", kServiceAccountPrefix + ns + ":" + name}};
  return Sign(claims.dump());
}

std::optional<User> ServiceAccountTokens::Verify(const std::string& token, const Store& store) const {
  auto dot1 = token.find('.');
  auto dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
  // Exactly two dots are required: header, payload and signature.
  if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos) return std::nullopt;
  auto payload_text = FromBase64Url(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload_text) return std::nullopt;
  // Signing the decoded payload again and comparing whole tokens covers the header and the
  // encoding too, so a token naming another algorithm cannot match. CRYPTO_memcmp reads the same
  // length from both sides, hence the size test first. The claims are parsed only after this
  // match.
  std::string expected = Sign(*payload_text);
  if (expected.size() != token.size() || CRYPTO_memcmp(expected.data(), token.data(), token.size()) != 0) {
    return std::nullopt;
  }
  auto parsed = kl::ParseJson(*payload_text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& c = *parsed;
  // The issuer claim separates the two kinds of token; the legacy branch returns without looking
  // at time or audience.
  if (StringField(c, "iss") == kLegacyIssuer) {
    std::string ns = StringField(c, "kubernetes.io/serviceaccount/namespace");
    std::string name = StringField(c, "kubernetes.io/serviceaccount/service-account.name");
    json sa = Stored(store, "ServiceAccount", ns, name);
    // An account deleted and created again under the same name has a new uid, which ends tokens of
    // the old one.
    if (sa.is_null() || MetaStr(sa, "uid") != StringField(c, "kubernetes.io/serviceaccount/service-account.uid")) {
      return std::nullopt;
    }
    // A legacy token is valid while a token Secret holds it.
    json secret = Stored(store, "Secret", ns, StringField(c, "kubernetes.io/serviceaccount/secret.name"));
    if (secret.is_null() || StringField(secret, "type") != kSecretTokenType) return std::nullopt;
    auto data = secret.find("data");
    // Secret data is base64, so the token is encoded before comparing. Replacing the Secret's
    // token therefore ends the previous one.
    if (data == secret.end() || !data->is_object() || StringField(*data, "token") != Base64Encode(token)) return std::nullopt;
    return ServiceAccountUser(ns, name, MetaStr(sa, "uid"));
  }
  std::int64_t now = std::time(nullptr);
  auto exp = c.find("exp");
  auto nbf = c.find("nbf");
  // Expiry is exclusive: with `exp` 1000 the token works at 999 and is refused at 1000.
  if (exp == c.end() || !exp->is_number_integer() || exp->get<std::int64_t>() <= now) return std::nullopt;
  // Allows 60 seconds of clock difference: at 1000, an `nbf` of 1060 passes and 1061 does not. The
  // claim may be absent.
  if (nbf != c.end() && (!nbf->is_number_integer() || nbf->get<std::int64_t>() > now + 60)) return std::nullopt;
  auto aud = c.find("aud");
  // One matching audience is enough; others may be listed beside it.
  if (aud == c.end() || !aud->is_array() ||
      std::find(aud->begin(), aud->end(), json(kApiAudience)) == aud->end()) {
    return std::nullopt;
  }
  auto k8s = c.find("kubernetes.io");
  if (k8s == c.end() || !k8s->is_object()) return std::nullopt;
  std::string ns = StringField(*k8s, "namespace");
  auto sa_claim = k8s->find("serviceaccount");
  if (sa_claim == k8s->end() || !sa_claim->is_object()) return std::nullopt;
  json sa = Stored(store, "ServiceAccount", ns, StringField(*sa_claim, "name"));
  if (sa.is_null() || MetaStr(sa, "uid") != StringField(*sa_claim, "uid")) return std::nullopt;
  auto secret_claim = k8s->find("secret");
  // Applies only to tokens bound to a Secret; the uid check refuses a recreated Secret of the same
  // name.
  if (secret_claim != k8s->end() && secret_claim->is_object()) {
    json secret = Stored(store, "Secret", ns, StringField(*secret_claim, "name"));
    if (secret.is_null() || MetaStr(secret, "uid") != StringField(*secret_claim, "uid")) return std::nullopt;
  }
  User user = ServiceAccountUser(ns, StringField(*sa_claim, "name"), MetaStr(sa, "uid"));
  // Lets a request be traced to the individual token through its `jti`.
  user.extra["authentication.kubernetes.io/credential-id"] = {"JTI=" + StringField(c, "jti")};
  return user;
}

// ---- Authenticator ----

void Authenticator::AddToken(const std::string& token, User user) {
  // The group is added once here, so lookups can return the stored user as it is. Adding the same
  // token again replaces its user.
  AddAuthenticatedGroup(user);
  std::lock_guard lock(mu_);
  static_tokens_[token] = std::move(user);
}

std::optional<User> Authenticator::Authenticate(const kl::net::Request& req) const {
  std::string auth = req.HeaderValue("Authorization");
  // A bearer token that fails does not fall back to the certificate, and neither does another
  // Authorization scheme. The scheme is matched case-sensitively.
  if (auth.rfind("Bearer ", 0) == 0) return AuthenticateToken(auth.substr(7));
  if (auth.empty() && req.peer) {
    User user{req.peer->subject_cn, req.peer->organizations, "", {}};
    AddAuthenticatedGroup(user);
    return user;
  }
  return std::nullopt;
}

std::optional<User> Authenticator::AuthenticateToken(const std::string& token) const {
  {
    // The user is copied out while the lock is held; Verify runs after it is released. Static
    // tokens take precedence.
    std::lock_guard lock(mu_);
    auto it = static_tokens_.find(token);
    if (it != static_tokens_.end()) return it->second;
  }
  return tokens_.Verify(token, store_);
}

// ---- Impersonation ----

namespace {

struct ImpersonationRequest {
  std::string user;
  std::vector<std::string> groups;
  std::string uid;
  std::map<std::string, std::vector<std::string>> extra;
  // Set by any impersonation header, even one with an empty value, so an empty user name is
  // reported rather than ignored.
  bool any = false;
};

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Incomplete or non-hex escapes are copied unchanged: `a%2Fb` becomes `a/b`, while `100%`
    // stays as it is. The digit tests also keep stoi from throwing.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Repeated group and extra headers accumulate, while the last user or uid header wins.
ImpersonationRequest ImpersonationHeaders(const kl::net::Request& req) {
  ImpersonationRequest r;
  const std::string extra_prefix = "impersonate-extra-";
  for (const auto& h : req.headers) {
    std::string name = Lower(h.name);
    if (name == "impersonate-user") {
      r.user = h.value;
      r.any = true;
    } else if (name == "impersonate-group") {
      r.groups.push_back(h.value);
      r.any = true;
    } else if (name == "impersonate-uid") {
      r.uid = h.value;
      r.any = true;
    } else if (name.rfind(extra_prefix, 0) == 0) {
      // The key is decoded after lowercasing, so an escaped capital survives:
      // `Impersonate-Extra-%41b` gives the key `Ab`.
      r.extra[PercentDecode(name.substr(extra_prefix.size()))].push_back(h.value);
      r.any = true;
    }
  }
  return r;
}

}  // namespace

Outcome<User> Impersonate(const kl::net::Request& req, const User& requester,
                          const std::function<std::optional<ApiError>(const ImpersonationCheck&)>& refuse) {
  ImpersonationRequest r = ImpersonationHeaders(req);
  if (!r.any) return requester;
  if (r.user.empty()) {
    return Err(InternalError("requested impersonation of groups, uid or extra without impersonating a user"));
  }
  std::vector<ImpersonationCheck> checks;
  std::string sa_ns;
  std::string sa_name;
  // Service accounts are checked as a namespaced resource, so permission can be granted per
  // namespace; other names are checked as users.
  bool service_account = ParseServiceAccountName(r.user, &sa_ns, &sa_name);
  if (service_account) {
    checks.push_back({"serviceaccounts", "", sa_ns, sa_name});
  } else {
    checks.push_back({"users", "", "", r.user});
  }
  for (const auto& g : r.groups) checks.push_back({"groups", "", "", g});
  for (const auto& [key, values] : r.extra) {
    // Each value needs its own permission: one key with two values gives two checks.
    for (const auto& v : values) checks.push_back({"userextras/" + key, "authentication.k8s.io", "", v});
  }
  if (!r.uid.empty()) checks.push_back({"uids", "authentication.k8s.io", "", r.uid});
  // The first refusal ends the request, before any of the new identity is built.
  for (const auto& check : checks) {
    if (auto refused = refuse(check)) return Err(*refused);
  }
  // Starts from an empty user, so none of the requester's groups, uid or extra carry over.
  User out;
  // The standard service-account groups are filled in only when no group was requested; otherwise
  // the requested list is used, plus the authentication group added below.
  if (service_account && r.groups.empty()) {
    out = ServiceAccountUser(sa_ns, sa_name);
  } else {
    out.name = r.user;
    out.groups = r.groups;
  }
  out.uid = r.uid;
  out.extra = r.extra;
  AddAuthenticatedGroup(out);
  return out;
}

}  // namespace kl::kubesim
