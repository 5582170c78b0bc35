#include "kubesim/api_server.h"

#include <thread>

#include "kubesim/admission.h"
#include "kubesim/handlers.h"
#include "kubesim/object_meta.h"

namespace kl::kubesim {
namespace {

const char* kVersion =
    R"({"major":"1","minor":"32","gitVersion":"v1.32.0","gitCommit":"70d3cc986aa8221cd1dfb1121852688902d3bf53",)"
    R"("gitTreeState":"clean","buildDate":"2024-12-11T17:58:14Z","goVersion":"go1.23.3","compiler":"gc",)"
    R"("platform":"linux/amd64"})";

std::string Indent(const std::string& pem) { return Base64Encode(pem); }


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
  if (f.status == 429 || f.status == 503 || f.status == 504) e.details = {{"retryAfterSeconds", 1}};
  return e;
}

std::string ForbiddenReason(const RequestAttributes& a) {
  std::string res = a.subresource.empty() ? a.resource : a.resource + "/" + a.subresource;
  std::string why = "User \"" + a.user + "\" cannot " + a.verb + " resource \"" + res + "\" in API group \"" +
                    a.api_group + "\"";
  why += a.ns.empty() || (a.resource == "namespaces" && a.api_group.empty()) ? " at the cluster scope"
                                                                               : " in the namespace \"" + a.ns + "\"";
  return why;
}

}  // namespace

ApiServer::ApiServer(ApiServerOptions options) : options_(std::move(options)) {
  StoreOptions so;
  so.crd_establish_delay = options_.crd_establish_delay;
  store_ = std::make_unique<Store>(so);
  admin_token_ = "kubesim-admin-" + NewUid();
  tokens_[admin_token_] = User{"kubesim-admin", {"system:masters"}};
  admission_ = std::make_unique<AdmissionCaller>(*store_, options_.webhook_client_cert_pem, options_.webhook_client_key_pem);
}

ApiServer::~ApiServer() {
  {
    std::lock_guard lock(restart_mu_);
    if (restart_thread_.joinable()) restart_thread_.join();
  }
  Stop();
}

kl::Result<> ApiServer::Start() {
  auto ca = kl::net::MakeCa("kubesim-ca");
  if (!ca) return kl::Fail(ca.error().Wrap("generating CA"));
  ca_ = *ca;
  auto serving = kl::net::IssueServerCert(ca_);
  if (!serving) return kl::Fail(serving.error().Wrap("generating serving certificate"));
  serving_ = *serving;
  return Listen();
}

kl::Result<> ApiServer::Listen() {
  kl::net::ServerOptions https;
  https.port = bound_port_ != 0 ? bound_port_ : options_.port;
  https.max_body_bytes = options_.max_body_bytes + 1024 * 1024;
  kl::net::TlsOptions tls;
  tls.cert_chain_pem = serving_.cert_pem;
  tls.key_pem = serving_.key_pem;
  tls.client_ca_pem = ca_.cert_pem;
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

void ApiServer::Stop() {
  store_->DropWatches();
  if (https_) https_->Stop();
  if (http_) http_->Stop();
}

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

void ApiServer::AddToken(const std::string& token, User user) {
  std::lock_guard lock(tokens_mu_);
  tokens_[token] = std::move(user);
}

kl::Result<kl::net::CertKey> ApiServer::IssueClientCert(const std::string& user, const std::vector<std::string>& groups) {
  return kl::net::IssueClientCert(ca_, user, groups);
}

std::string ApiServer::Kubeconfig() const {
  return "apiVersion: v1\nkind: Config\nclusters:\n- name: kubesim\n  cluster:\n    server: " + Url() +
         "\n    certificate-authority-data: " + Indent(ca_.cert_pem) +
         "\nusers:\n- name: kubesim-admin\n  user:\n    token: " + admin_token_ +
         "\ncontexts:\n- name: kubesim\n  context:\n    cluster: kubesim\n    user: kubesim-admin\n    namespace: default\n"
         "current-context: kubesim\npreferences: {}\n";
}

void ApiServer::DropWatches() { store_->DropWatches(); }

void ApiServer::Handle(const kl::net::Request& req, kl::net::ResponseWriter& writer) {
  Call call{req, writer, {}, 0, options_.max_body_bytes};
  auto& a = call.attrs;
  a.path = req.path;
  a.verb = req.method;
  // Authentication.
  std::string auth = req.HeaderValue("Authorization");
  bool authenticated = false;
  if (auth.rfind("Bearer ", 0) == 0) {
    std::lock_guard lock(tokens_mu_);
    auto it = tokens_.find(auth.substr(7));
    if (it != tokens_.end()) {
      a.user = it->second.name;
      a.groups = it->second.groups;
      authenticated = true;
    }
  } else if (auth.empty() && req.peer) {
    a.user = req.peer->subject_cn;
    a.groups = req.peer->organizations;
    authenticated = true;
  }
  bool public_path = req.path == "/version" || req.path == "/healthz" || req.path == "/readyz" || req.path == "/livez";
  bool recorded = false;
  auto record = [&] {
    if (recorded) return;
    recorded = true;
    controls_.Record({req.method, req.target, a.verb, a.api_group, a.resource, a.subresource, a.ns, a.name, a.user,
                      call.code});
  };
  bool admin_path = req.path.rfind("/kubesim/admin/", 0) == 0;
  call.before_reply = [&] {
    if (!admin_path) record();
  };
  if (!authenticated && !public_path) {
    ReplyError(call, Unauthorized());
    record();
    return;
  }
  if (authenticated) a.groups.push_back("system:authenticated");

  if (req.path.rfind("/kubesim/admin/", 0) == 0) {
    if (a.user != "kubesim-admin") {
      Reply(call, 403, "forbidden\n", "text/plain");
      return;
    }
    std::string op = req.path.substr(15);
    json body;
    try {
      if (!req.body.empty()) body = json::parse(req.body);
    } catch (...) {
      return ReplyError(call, BadRequest("bad JSON"));
    }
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
        std::string key = r.verb + " " + (r.resource.empty() ? r.path : r.resource);
        out[key] = out.value(key, 0) + 1;
      }
      return ReplyJson(call, 200, out);
    } else if (op == "reset" && req.method == "POST") {
      store_->Reset();
    } else if (op == "restart" && req.method == "POST") {
      // Runs on its own thread: stopping joins this request's connection thread.
      bool keep = req.Query("keepStore").value_or("true") != "false";
      writer.CloseAfter();
      ReplyJson(call, 200, {{"ok", true}});
      std::lock_guard lock(restart_mu_);
      if (restart_thread_.joinable()) restart_thread_.join();
      restart_thread_ = std::thread([this, keep] { (void)Restart(keep); });
      return;
    } else {
      return Reply(call, 404, "404 page not found\n", "text/plain; charset=utf-8");
    }
    return ReplyJson(call, 200, {{"ok", true}});
  }

  if (req.path == "/version") {
    Reply(call, 200, kVersion);
    return record();
  }
  if (req.path == "/healthz" || req.path == "/readyz" || req.path == "/livez") {
    Reply(call, 200, "ok", "text/plain; charset=utf-8");
    return record();
  }

  bool is_resource = ParseResourcePath(req.method, req, a);
  if (controls_.Denied(a)) {
    std::string why = ForbiddenReason(a);
    if (is_resource) {
      ReplyError(call, Forbidden(a.resource, a.api_group, a.verb == "create" ? "" : a.name, why));
    } else {
      ReplyError(call, ApiError{403, "Forbidden", "forbidden: User \"" + a.user + "\" cannot get path \"" + req.path + "\"", {}});
    }
    return record();
  }
  if (auto fault = controls_.TakeFault(a)) {
    if (fault->delay.count() > 0) writer.WaitClosed(fault->delay);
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
  auto type = store_->FindResource(a.api_group, a.api_version, a.resource);
  if (!type) {
    Reply(call, 404, "404 page not found\n", "text/plain; charset=utf-8");
    return record();
  }
  if (a.verb == "watch") {
    // Streams last long; log them when they open so that tests can wait for a watcher.
    call.code = 200;
    record();
    ServeResource(*store_, *admission_, *type, call);
    return;
  }
  ServeResource(*store_, *admission_, *type, call);
  record();
}

}  // namespace kl::kubesim
