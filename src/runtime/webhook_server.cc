/*
 * Serves admission handlers over HTTPS, routed by exact path, and swaps in a new certificate pair
 * when the files on disk change. The constructor resolves the certificate directory and metric
 * families, Register fills the route table, and Start builds the TLS setup, listens, then polls
 * the files on the calling thread until the stop. Requests and Register share the route table
 * under one mutex, which also guards the state that WaitStarted waits on.
 */
#include "runtime/webhook_server.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/http_server.h"
#include "runtime/metrics.h"

namespace kl::runtime {

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::New("open " + path + ": " + std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Modification time and size; changes when a file is rewritten or a symlink is swapped.
std::string Stamp(const std::string& path) {
  // stat follows symlinks, so a swapped link shows its new target's values. The inode counts too:
  // 1200 bytes at inode 77, written at second 50, give "50.0/1200/77". When stat fails the stamp
  // is empty, which also differs from the earlier one.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
         std::to_string(st.st_size) + "/" + std::to_string(st.st_ino);
}

std::vector<double> LatencyBuckets() { return metrics::ExponentialBuckets(1e-8, 10, 12); }

}  // namespace

std::string DefaultWebhookCertDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. Trailing slashes are cut, so "/var/tmp//" gives
  // "/var/tmp/k8s-webhook-server/serving-certs"; a lone "/" is kept.
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/k8s-webhook-server/serving-certs";
}

// mu guards handlers and state. The family pointers are set in the constructor and read without
// the lock; they are all set or all null, so a check of one stands for the rest.
struct WebhookServer::Impl {
  // A registered path: its handler and its metric children, found once at registration (a child
  // lookup builds its label vector and takes the family's lock).
  struct Route {
    AdmissionHandler handler;
    metrics::Counter* ok = nullptr;  // code 200, by far the most common answer
    metrics::Histogram* latency = nullptr;
    metrics::Gauge* in_flight = nullptr;
  };
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, std::shared_ptr<const Route>, std::less<>> handlers;
  enum class State { kIdle, kRunning, kFailed, kStopped } state = State::kIdle;
  metrics::CounterFamily* requests = nullptr;
  metrics::HistogramFamily* latency = nullptr;
  metrics::GaugeFamily* in_flight = nullptr;

  void SetState(State s) {
    std::lock_guard<std::mutex> l(mu);
    state = s;
    cv.notify_all();
  }
};

WebhookServer::WebhookServer(WebhookServerOptions options) : opt_(std::move(options)), impl_(std::make_unique<Impl>()) {
  if (opt_.cert_dir.empty()) opt_.cert_dir = DefaultWebhookCertDir();
  if (opt_.metrics != nullptr) {
    impl_->requests = &opt_.metrics->Counters("controller_runtime_webhook_requests_total",
                                              "Total number of admission requests by HTTP status code.",
                                              {"webhook", "code"});
    impl_->latency = &opt_.metrics->Histograms("controller_runtime_webhook_latency_seconds",
                                               "Histogram of the latency of processing admission requests",
                                               {"webhook"}, LatencyBuckets());
    impl_->in_flight = &opt_.metrics->Gauges("controller_runtime_webhook_requests_in_flight",
                                             "Current number of admission requests being served.", {"webhook"});
  }
}

WebhookServer::~WebhookServer() = default;

// The route is complete before the lock is taken and does not change afterwards. Registering a
// path again replaces its route, while a request already running keeps the old one alive through
// its shared_ptr.
void WebhookServer::Register(const std::string& path, AdmissionHandler handler) {
  auto route = std::make_shared<Impl::Route>();
  route->handler = std::move(handler);
  if (impl_->requests != nullptr) {
    route->ok = &impl_->requests->With({path, "200"});
    impl_->requests->With({path, "500"});
    route->latency = &impl_->latency->With({path});
    route->in_flight = &impl_->in_flight->With({path});
  }
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->handlers[path] = std::move(route);
  }
  opt_.logger.Info("Registering webhook", {{"path", path}});
}

bool WebhookServer::HasHandlers() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return !impl_->handlers.empty();
}

// A timeout leaves the state at kIdle, which returns false just like a failure or a stop.
bool WebhookServer::WaitStarted(Duration timeout) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->cv.wait_for(l, timeout, [this] { return impl_->state != Impl::State::kIdle; });
  return impl_->state == Impl::State::kRunning;
}

Result<void> WebhookServer::Start(std::stop_token stop) {
  // Error exits go through here: without the state change, WaitStarted would sleep out its whole
  // timeout.
  auto fail = [this](Error e) {
    impl_->SetState(Impl::State::kFailed);
    return Fail(std::move(e));
  };
  // Apply the option functions to a fresh configuration, in order.
  TlsConfig cfg;
  for (const auto& o : opt_.tls_opts) o(cfg);

  const std::string cert_path = opt_.cert_dir + "/" + opt_.cert_name;
  const std::string key_path = opt_.cert_dir + "/" + opt_.key_name;
  auto cert = ReadFile(cert_path);
  if (!cert) return fail(cert.error().Wrap("unable to load webhook server certificate"));
  auto key = ReadFile(key_path);
  if (!key) return fail(key.error().Wrap("unable to load webhook server key"));

  net::TlsOptions tls;
  tls.cert_chain_pem = *cert;
  tls.key_pem = *key;
  // Anything below TLS 1.3 becomes TLS 1.2, including 0 and the older versions: 0x0302 still gives
  // a minimum of 1.2.
  tls.min_version = cfg.min_version >= kVersionTLS13 ? net::TlsVersion::kTls13 : net::TlsVersion::kTls12;
  // OpenSSL takes names joined by colons. A list of nothing but TLS 1.3 suites leaves the string
  // empty, the same as no list.
  std::string ciphers;
  for (auto id : cfg.cipher_suites) {
    if (IsTls13Suite(id)) continue;  // TLS 1.3 suites are not configurable
    std::string name = OpenSslCipherName(id);
    if (name.empty()) return fail(Error::New("unknown cipher suite number " + std::to_string(id)));
    if (!ciphers.empty()) ciphers += ":";
    ciphers += name;
  }
  tls.cipher_list = ciphers;
  if (!opt_.client_ca_name.empty()) {
    auto ca = ReadFile(opt_.cert_dir + "/" + opt_.client_ca_name);
    if (!ca) return fail(ca.error().Wrap("failed to read client CA cert"));
    if (ca->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return fail(Error::New("failed to append client CA cert to CA pool"));
    }
    tls.client_ca_pem = *ca;
    tls.client_auth = net::ClientAuth::kRequire;
  }
  if (cfg.verify_peer_certificate) {
    auto verify = cfg.verify_peer_certificate;
    // Adapts the option's check to the server's hook: success becomes an empty string, an error
    // its message. The check gets one chain holding the leaf alone, or no chain when the peer has
    // neither a subject name nor chain subjects.
    tls.peer_hook = [verify](const net::PeerCertificate& peer) -> std::string {
      std::vector<std::vector<CertificateInfo>> chains;
      if (!peer.subject_cn.empty() || !peer.chain_subjects.empty()) {
        chains.push_back({CertificateInfo{peer.subject_cn, peer.organizations, peer.issuer_cn}});
      }
      auto r = verify(chains);
      return r ? std::string() : r.error().Message();
    };
  }

  net::ServerOptions so;
  so.address = opt_.host.empty() ? "0.0.0.0" : opt_.host;
  // pick_free_port wins over a configured port; otherwise 0 or -1 falls back to 9443.
  so.port = opt_.pick_free_port ? 0 : static_cast<std::uint16_t>(opt_.port > 0 ? opt_.port : kDefaultWebhookPort);
  so.tls = std::move(tls);
  so.max_body_bytes = kMaxAdmissionBodyBytes;
  so.pass_oversized_requests = true;  // answered inside an AdmissionReview, with the same limit
  so.quick_handlers = opt_.quick_handlers;
  Impl* impl = impl_.get();
  auto log = opt_.logger;
  net::HttpServer server(std::move(so), [impl, log](const net::Request& req, net::ResponseWriter& w) {
    std::shared_ptr<const Impl::Route> route;
    {
      // Held for the lookup alone. The copied shared_ptr keeps the route usable after unlocking,
      // so a slow handler does not hold up Register or other lookups.
      std::lock_guard<std::mutex> l(impl->mu);
      auto it = impl->handlers.find(req.path);
      if (it != impl->handlers.end()) route = it->second;
    }
    if (!route) {
      w.Send({404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"});
      return;
    }
    // Timing starts after the route is found and ends before the answer is sent, so unmatched
    // paths are not measured and sending is not part of the latency.
    auto started = std::chrono::steady_clock::now();
    if (route->in_flight != nullptr) route->in_flight->Add(1);
    ServedReview served =
        ServeAdmission(route->handler, req.body, req.HeaderValue("Content-Type"), req.body_too_large);
    // Metrics first: whoever got the answer can already see the request counted.
    if (route->in_flight != nullptr) {
      route->in_flight->Add(-1);
      if (served.response_code == 200) {
        route->ok->Inc();
      } else {
        impl->requests->With({req.path, std::to_string(served.response_code)}).Inc();
      }
      route->latency->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    w.Send({served.http_status, {{"Content-Type", "application/json"}}, std::move(served.body)});
  });
  if (auto r = server.Start(); !r) return fail(r.error().Wrap("failed to start webhook server"));
  // Stored before the state turns to kRunning, so a caller whose WaitStarted returned true reads
  // the bound port.
  port_ = server.port();
  opt_.logger.Info("Serving webhook server", {{"host", opt_.host}, {"port", static_cast<int>(server.port())}});
  impl_->SetState(Impl::State::kRunning);

  // Watch the certificate files: reload when either changes, keep serving the old pair if the new one
  // is unreadable or half-written.
  std::string cert_stamp = Stamp(cert_path) + Stamp(key_path);
  std::string loaded_cert = *cert, loaded_key = *key;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(m);
  // Nobody notifies cv, and the predicate is constantly false, so wait_for returns false both on a
  // tick and on a stop; the second test tells them apart.
  while (!cv.wait_for(l, stop, opt_.cert_poll_interval, [] { return false; }) && !stop.stop_requested()) {
    // Taken before the files are read: a write that lands during the reads shows up as a different
    // stamp on the next tick.
    std::string now_stamp = Stamp(cert_path) + Stamp(key_path);
    if (now_stamp == cert_stamp) continue;
    auto c = ReadFile(cert_path);
    auto k = ReadFile(key_path);
    // cert_stamp stays old, so the next tick tries again even if the files do not change further.
    if (!c || !k) continue;
    // Rewritten with the same bytes: the new stamp is accepted without a reload or a count.
    if (*c == loaded_cert && *k == loaded_key) {
      cert_stamp = now_stamp;
      continue;
    }
    if (auto r = server.ReloadCertificate(*c, *k); !r) {
      opt_.logger.Error(r.error(), "failed to reload certificate");
      continue;  // try again on the next change or tick
    }
    cert_stamp = now_stamp;
    loaded_cert = *c;
    loaded_key = *k;
    reloads_++;
    opt_.logger.Info("Updated current TLS certificate");
  }
  opt_.logger.Info("Shutting down webhook server with timeout of 1 minute");
  server.Stop();
  impl_->SetState(Impl::State::kStopped);
  return {};
}

}  // namespace kl::runtime
