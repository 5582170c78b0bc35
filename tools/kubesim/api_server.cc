/*
 * Runs the HTTPS and optional plain HTTP listeners and takes a request through a fixed sequence in
 * Handle: authentication, public and admin paths, impersonation, authorization, injected faults,
 * then discovery, the access and token APIs or the resource handlers. Start creates the
 * certificates and controllers and then calls Listen; Restart calls Stop and Listen, so
 * certificates and ports carry over. The store, the controls and the authenticator are shared by
 * these stages. Non-admin requests are logged in controls_ at most once, and the admin endpoint
 * reads that log back.
 */
#include "kubesim/api_server.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/json_parse.h"

#include "kubesim/admission.h"
#include "kubesim/auth_api.h"
#include "kubesim/controllers.h"
#include "kubesim/handlers.h"
#include "kubesim/negotiation.h"
#include "kubesim/object_meta.h"
#include "kubesim/rbac.h"

namespace kl::kubesim {
namespace {

const char* kVersion =
    R"({"major":"1","minor":"32","gitVersion":"v1.32.0","gitCommit":"70d3cc986aa8221cd1dfb1121852688902d3bf53",)"
    R"("gitTreeState":"clean","buildDate":"2024-12-11T17:58:14Z","goVersion":"go1.23.3","compiler":"gc",)"
    R"("platform":"linux/amd64"})";

// Base64, since certificate-authority-data in a kubeconfig holds the PEM text in that encoding.
std::string Indent(const std::string& pem) { return Base64Encode(pem); }

std::string ToLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}


// The rule's own message wins over the table's text. A status missing from the table, say 418,
// gets an empty reason and the text "injected failure".
ApiError FaultError(const FaultRule& f) {
  static const std::map<int, std::pair<std::string, std::string>> kinds = {
      {400, {"BadRequest", "injected bad request"}},
      {401, {"Unauthorized", "Unauthorized"}},
      {403, {"Forbidden", "injected forbidden"}},
      {404, {"NotFound", "injected not found"}},
      {409, {"Conflict", "injected conflict"}},
      {410, {"Expired", "injected expired"}},
      {422, {"Invalid", "injected invalid"}},
      {429, {"TooManyRequests", "Too many requests, please try again later."}},
      {500, {"InternalError", "Internal error occurred: injected failure"}},
      {503, {"ServiceUnavailable", "injected unavailable"}},
      {504, {"Timeout", "Timeout: injected timeout"}}};
  ApiError e;
  e.code = f.status;
  auto it = kinds.find(f.status);
  e.reason = it != kinds.end() ? it->second.first : "";
  e.message = !f.message.empty() ? f.message : it != kinds.end() ? it->second.second : "injected failure";
  // These three codes invite the client to try again, and retryAfterSeconds is the Status field
  // that says when.
  if (f.status == 429 || f.status == 503 || f.status == 504) e.details = {{"retryAfterSeconds", 1}};
  return e;
}

StoreOptions StoreOptionsFrom(const ApiServerOptions& o) {
  StoreOptions so;
  so.crd_establish_delay = o.crd_establish_delay;
  return so;
}

// A list or watch that names one object by field selector is authorized for that name.
std::string FieldSelectorName(const kl::net::Request& req) {
  auto fs = req.Query("fieldSelector");
  if (!fs) return "";
  std::size_t start = 0;
  // With <= an empty selector or a trailing comma still yields one last, empty term, which matches
  // no prefix. For status.phase=Running,metadata.name=web the first term matches nothing and the
  // second returns web.
  while (start <= fs->size()) {
    auto end = fs->find(',', start);
    std::string term = fs->substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The longer prefix has to come first: metadata.name==web also starts with metadata.name=,
    // which would leave =web.
    for (const char* prefix : {"metadata.name==", "metadata.name="}) {
      if (term.rfind(prefix, 0) == 0) return term.substr(std::string(prefix).size());
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

}  // namespace

// Members are initialized in the order the class declares them, so options_ is ready for store_,
// and store_ for authn_. The parameter has been moved from by then, hence options_ in the body.
ApiServer::ApiServer(ApiServerOptions options)
    : options_(std::move(options)),
      store_(std::make_unique<Store>(StoreOptionsFrom(options_))),
      admin_token_("kubesim-admin-" + NewUid()),
      authn_(*store_) {
  authn_.AddToken(admin_token_, User{"kubesim-admin", {"system:masters"}, "", {}});
  if (options_.authorization) rbac_ = std::make_unique<RbacAuthorizer>(*store_);
  admission_ = std::make_unique<AdmissionCaller>(*store_, options_.webhook_client_cert_pem, options_.webhook_client_key_pem);
}

// A restart thread still running would replace https_ while Stop uses it, so it is joined first.
// The controllers work on the store and are released once the listeners have been stopped.
ApiServer::~ApiServer() {
  {
    std::lock_guard lock(restart_mu_);
    if (restart_thread_.joinable()) restart_thread_.join();
  }
  Stop();
  controllers_.reset();
}

// Issues a fresh CA and a serving certificate from it, so a kubeconfig or client certificate made
// before this call does not fit the server afterwards. Restart skips this step.
kl::Result<> ApiServer::Start() {
  auto ca = kl::net::MakeCa("kubesim-ca");
  if (!ca) return kl::Fail(ca.error().Wrap("generating CA"));
  ca_ = *ca;
  auto serving = kl::net::IssueServerCert(ca_);
  if (!serving) return kl::Fail(serving.error().Wrap("generating serving certificate"));
  serving_ = *serving;
  // Built before Listen, so the controllers exist when the first request arrives.
  if (!controllers_) controllers_ = std::make_unique<Controllers>(*store_, authn_.tokens(), ca_.cert_pem);
  return Listen();
}

kl::Result<> ApiServer::Listen() {
  kl::net::ServerOptions https;
  // bound_port_ is zero until a first successful start. Later calls ask for the same port again,
  // so URLs already handed out stay valid even if options_.port was 0 and the system chose one.
  https.port = bound_port_ != 0 ? bound_port_ : options_.port;
  // One MiB above the API limit, 4 MiB with the default of 3: a body slightly too big gets past
  // the HTTP layer and meets the lower limit that Handle puts in Call.
  https.max_body_bytes = options_.max_body_bytes + 1024 * 1024;
  kl::net::TlsOptions tls;
  tls.cert_chain_pem = serving_.cert_pem;
  tls.key_pem = serving_.key_pem;
  tls.client_ca_pem = ca_.cert_pem;
  // Asks for a client certificate without demanding one, so bearer-token clients can connect too.
  tls.client_auth = kl::net::ClientAuth::kRequest;
  https.tls = tls;
  auto handler = [this](const kl::net::Request& req, kl::net::ResponseWriter& w) { Handle(req, w); };
  https_ = std::make_unique<kl::net::HttpServer>(https, handler);
  if (auto started = https_->Start(); !started) return kl::Fail(started.error().Wrap("starting HTTPS listener"));
  bound_port_ = https_->port();
  if (options_.plain_http) {
    kl::net::ServerOptions plain;
    plain.port = bound_http_port_ != 0 ? bound_http_port_ : options_.http_port;
    plain.max_body_bytes = https.max_body_bytes;
    http_ = std::make_unique<kl::net::HttpServer>(plain, handler);
    if (auto started = http_->Start(); !started) return kl::Fail(started.error().Wrap("starting HTTP listener"));
    bound_http_port_ = http_->port();
  }
  return {};
}

// Watches end first: stopping a listener waits for its connections, and an open watch would hold
// one.
void ApiServer::Stop() {
  store_->DropWatches();
  if (https_) https_->Stop();
  if (http_) http_->Stop();
}

// Uses Listen instead of Start, which keeps ca_ and serving_. The store is emptied after the old
// listeners have stopped and before the new ones accept requests.
kl::Result<> ApiServer::Restart(bool keep_store) {
  Stop();
  if (!keep_store) store_->Reset();
  return Listen();
}

std::string ApiServer::Url() const { return "https://127.0.0.1:" + std::to_string(bound_port_); }

std::string ApiServer::HttpUrl() const {
  return http_ ? "http://127.0.0.1:" + std::to_string(bound_http_port_) : std::string();
}

std::uint16_t ApiServer::port() const { return bound_port_; }

void ApiServer::AddToken(const std::string& token, User user) { authn_.AddToken(token, std::move(user)); }

// Goes through the same IssueBound as the TokenRequest API, but with no bound object and without
// that API's range check on the lifetime.
Outcome<std::string> ApiServer::ServiceAccountToken(const std::string& ns, const std::string& name,
                                                    std::int64_t expiration_seconds) {
  auto sa = store_->Get("v1", "ServiceAccount", ns, name);
  if (!sa) return Err(sa.error());
  return authn_.tokens().IssueBound(*sa, {kApiAudience}, expiration_seconds, nullptr).token;
}

kl::Result<kl::net::CertKey> ApiServer::IssueClientCert(const std::string& user, const std::vector<std::string>& groups) {
  return kl::net::IssueClientCert(ca_, user, groups);
}

std::string ApiServer::Kubeconfig() const { return KubeconfigForToken(admin_token_, "kubesim-admin"); }

std::string ApiServer::KubeconfigForToken(const std::string& token, const std::string& user_name) const {
  return "apiVersion: v1\nkind: Config\nclusters:\n- name: kubesim\n  cluster:\n    server: " + Url() +
         "\n    certificate-authority-data: " + Indent(ca_.cert_pem) +
         "\nusers:\n- name: " + user_name + "\n  user:\n    token: " + token +
         "\ncontexts:\n- name: kubesim\n  context:\n    cluster: kubesim\n    user: " + user_name +
         "\n    namespace: default\n"
         "current-context: kubesim\npreferences: {}\n";
}

void ApiServer::DropWatches() { store_->DropWatches(); }

// Branches that just change something fall through to the common ok reply at the end; those with
// an answer of their own return. An empty request body leaves body null, which the type check lets
// through.
void ApiServer::HandleAdmin(Call& call, const std::string& op) {
  const auto& req = call.req;
  json body;
  if (!req.body.empty()) {
    auto parsed = kl::ParseJson(req.body);
    if (!parsed) return ReplyError(call, BadRequest("bad JSON"));
    body = *parsed;
  }
  if (!body.is_null() && !body.is_object()) return ReplyError(call, BadRequest("the body must be a JSON object"));
  if (op == "faults" && req.method == "POST") {
    controls_.AddFault(FaultFromJson(body));
  } else if (op == "faults" && req.method == "DELETE") {
    controls_.ClearFaults();
  } else if (op == "deny" && req.method == "POST") {
    controls_.AddDeny(DenyFromJson(body));
  } else if (op == "deny" && req.method == "DELETE") {
    controls_.ClearDeny();
  } else if (op == "drop-watches" && req.method == "POST") {
    store_->DropWatches();
  } else if (op == "compact" && req.method == "POST") {
    store_->Compact();
  } else if (op == "requests" && req.method == "GET") {
    json out = json::array();
    for (const auto& r : controls_.Requests()) out.push_back(ToJson(r));
    return ReplyJson(call, 200, out);
  } else if (op == "requests" && req.method == "DELETE") {
    controls_.ClearLog();
  } else if (op == "counters" && req.method == "GET") {
    json out = json::object();
    for (const auto& r : controls_.Requests()) {
      // Two pod creations count as "create pods": 2. A request without a resource is counted by
      // its path, as in "GET /version".
      std::string key = r.verb + " " + (r.resource.empty() ? r.path : r.resource);
      out[key] = out.value(key, 0) + 1;
    }
    return ReplyJson(call, 200, out);
  } else if (op == "token" && req.method == "POST") {
    // A token for a service account and a kubeconfig using it, so a script can run a process as it.
    std::string ns = body.is_object() && body.contains("namespace") && body["namespace"].is_string()
                         ? body["namespace"].get<std::string>() : "default";
    std::string name = body.is_object() && body.contains("name") && body["name"].is_string()
                           ? body["name"].get<std::string>() : "";
    std::int64_t seconds = 3600;
    if (body.is_object() && body.contains("expirationSeconds") && body["expirationSeconds"].is_number_integer()) {
      seconds = body["expirationSeconds"].get<std::int64_t>();
    }
    auto token = ServiceAccountToken(ns, name, seconds);
    if (!token) return ReplyError(call, token.error());
    return ReplyJson(call, 200, {{"token", *token},
                                 {"kubeconfig", KubeconfigForToken(*token, kServiceAccountPrefix + ns + ":" + name)}});
  } else if (op == "reset" && req.method == "POST") {
    store_->Reset();
  } else if (op == "restart" && req.method == "POST") {
    // Runs on its own thread: stopping the server waits for this request's connection to end.
    bool keep = req.Query("keepStore").value_or("true") != "false";
    // A kept-alive connection would hold up that wait. The reply is sent before the thread starts,
    // because the restart takes the listener down.
    call.writer.CloseAfter();
    ReplyJson(call, 200, {{"ok", true}});
    std::lock_guard lock(restart_mu_);
    // Assigning to a std::thread that is still joinable terminates the process, so an earlier
    // restart is joined first. The lock keeps two requests from doing this at once.
    if (restart_thread_.joinable()) restart_thread_.join();
    restart_thread_ = std::thread([this, keep] { (void)Restart(keep); });
    return;
  } else {
    return Reply(call, 404, "404 page not found\n", "text/plain; charset=utf-8");
  }
  ReplyJson(call, 200, {{"ok", true}});
}

// The order of the stages matters, since later ones rely on what earlier ones put into call.attrs.
// call.code starts at 0, meaning no answer yet, which the catch block at the end depends on.
void ApiServer::Handle(const kl::net::Request& req, kl::net::ResponseWriter& writer) {
  Call call{req, writer, {}, 0, options_.max_body_bytes, {}, {}, {}};
  auto& a = call.attrs;
  a.path = req.path;
  a.verb = req.method;
  auto authenticated = authn_.Authenticate(req);
  if (authenticated) {
    a.user = authenticated->name;
    a.groups = authenticated->groups;
  }
  bool public_path = req.path == "/version" || req.path == "/healthz" || req.path == "/readyz" || req.path == "/livez";
  bool recorded = false;
  // Takes effect once, as both before_reply and the ends of the stages below call it. It reads
  // call and a when it runs, so the entry shows the identity and code known at that moment.
  auto record = [&] {
    if (recorded) return;
    recorded = true;
    controls_.Record({req.method, req.target, a.verb, a.api_group, a.resource, a.subresource, a.ns, a.name, a.user,
                      call.code, req.HeaderValue("Accept"), req.HeaderValue("Content-Type")});
  };
  bool admin_path = req.path.rfind("/kubesim/admin/", 0) == 0;
  call.before_reply = [&] {
    // An authenticated admin call stays out of the log, so reading or clearing the log does not
    // add to it.
    if (!admin_path) record();
  };
  // Past this check a missing identity goes with a public path, and those are answered below
  // before *authenticated is read.
  if (!authenticated && !public_path) {
    ReplyError(call, Unauthorized());
    record();
    return;
  }
  if (admin_path) {
    // Runs ahead of impersonation, deny rules and faults, so these cannot cut off the endpoint
    // that clears them. The name compared is the one from authentication.
    if (a.user != "kubesim-admin") return Reply(call, 403, "forbidden\n", "text/plain");
    // 15 is the length of /kubesim/admin/, so /kubesim/admin/faults leaves faults.
    return HandleAdmin(call, req.path.substr(15));
  }
  if (public_path) {
    if (req.path == "/version") {
      Reply(call, 200, kVersion);
    } else {
      Reply(call, 200, "ok", "text/plain; charset=utf-8");
    }
    return record();
  }

  bool is_resource = ParseResourcePath(req.method, req, a);
  // Non-resource requests are authorized by lower-case method, GET becoming get.
  if (!is_resource) a.verb = ToLower(req.method);
  // Impersonation: each requested identity is authorized for the requester with verb "impersonate".
  User user = *authenticated;
  auto impersonated = Impersonate(req, user, [&](const ImpersonationCheck& c) -> std::optional<ApiError> {
    // user still holds the requester here; it is replaced by the assignment after Impersonate has
    // succeeded.
    RequestAttributes check;
    check.user = user.name;
    check.groups = user.groups;
    check.verb = "impersonate";
    check.api_group = c.api_group;
    check.resource = c.resource;
    // A resource such as userextras/scopes becomes resource userextras with subresource scopes,
    // since the attributes keep the two apart.
    auto slash = c.resource.find('/');
    if (slash != std::string::npos) {
      check.resource = c.resource.substr(0, slash);
      check.subresource = c.resource.substr(slash + 1);
    }
    check.ns = c.ns;
    check.name = c.name;
    check.resource_request = true;
    check.path = req.path;
    Decision d = Evaluate({*store_, authn_, rbac_.get(), controls_}, check);
    if (d.allowed) return std::nullopt;
    return ForbiddenError(check, d.reason);
  });
  if (!impersonated) {
    ReplyError(call, impersonated.error());
    return record();
  }
  user = *impersonated;
  // From here on authorization, the escalation check and the log use the identity Impersonate
  // returned.
  a.user = user.name;
  a.groups = user.groups;

  // A copy, because the name taken from the selector is meant for authorization alone: a keeps its
  // empty name, so the request is still handled and logged as a list or watch.
  RequestAttributes authz = a;
  if (authz.resource_request && (authz.verb == "list" || authz.verb == "watch") && authz.name.empty()) {
    authz.name = FieldSelectorName(req);
  }
  Decision decision = Evaluate({*store_, authn_, rbac_.get(), controls_}, authz);
  if (!decision.allowed) {
    // A deny-rule match keeps its reason from the client; otherwise the authorizer's reason is
    // passed on.
    ReplyError(call, ForbiddenError(authz, decision.denied ? "" : decision.reason));
    return record();
  }
  if (rbac_ && !std::count(user.groups.begin(), user.groups.end(), "system:masters")) {
    // Stays unset when RBAC is off and for system:masters, whose writes skip this check. The
    // lambda refers to a, which lives in call, so it must not outlast this function.
    call.check_write = [this, &a](const ResourceType& type, const json& object, const json* old_object) {
      return rbac_->CheckEscalation(a, type, object, old_object);
    };
  }
  // Comes after authorization, so a request refused above does not reach the fault rules.
  if (auto fault = controls_.TakeFault(a)) {
    if (fault->delay.count() > 0) writer.WaitClosed(fault->delay);
    // A rule without a positive status just delays; the request is then served as usual.
    if (fault->status > 0) {
      ReplyError(call, FaultError(*fault));
      return record();
    }
  }
  if (!is_resource) {
    if (ServeDiscovery(*store_, call) || ServeOpenApi(*store_, call)) return record();
    Reply(call, 404, "404 page not found\n", "text/plain; charset=utf-8");
    return record();
  }
  try {
    // Asked before the store, because reviews and token requests are computed on the spot and not
    // looked up as stored types.
    if (ServeAuthApi({*store_, authn_, rbac_.get(), controls_}, user, call)) return record();
    auto type = store_->FindResource(a.api_group, a.api_version, a.resource);
    if (!type) {
      Reply(call, 404, "404 page not found\n", "text/plain; charset=utf-8");
      return record();
    }
    if (a.verb == "watch") {
      // Streams last long; log them when they open (in a form the client accepts) so that tests can
      // wait for a watcher.
      if (auto form = NegotiateOutput(req.HeaderValue("Accept")); !form) {
        ReplyError(call, form.error());
        return record();
      }
      // Set by hand, since record copies call.code now, before the stream has sent anything.
      call.code = 200;
      record();
      ServeResource(*store_, *admission_, *type, call);
      return;
    }
    ServeResource(*store_, *admission_, *type, call);
  } catch (const std::exception& e) {
    // A bug must not take the whole simulator (and every test using it) down with one request.
    if (call.code == 0) ReplyError(call, InternalError(e.what()));
  }
  record();
}

}  // namespace kl::kubesim
