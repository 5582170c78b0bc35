// End-to-end fixture for the operator process: one API server simulator per suite (presenting the
// API server's webhook client certificate), reset to the seeded Corvel platform before every test;
// the webhook server's certificate directory under a per-test TMPDIR; and the real kessaro-lumora
// binary started in the background as `manager`.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/cli_fixture.h"
#include "kube/base64.h"
#include "kubesim/seed.h"
#include "testing/sim_cluster.h"
#include "net/cert_gen.h"
#include "testing/process.h"
#include "testing/secret_scan.h"

namespace kl::e2e {

using nlohmann::json;
using kl::testing::kOperatorNs;
using kl::testing::kServiceNs;

inline constexpr const char* kLeaseName = "kessaro-lumora-operator-leader";
inline constexpr const char* kWebhookCn = "apiserver-webhook-client";

// A port nothing listens on right now (the kernel's choice for an ephemeral bind).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// TCP ports the process `pid` listens on (IPv4 and IPv6), from its socket descriptors.
inline std::set<int> ListeningSockets(int pid) {
  std::set<std::string> inodes;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fd_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[256];
      ssize_t n = ::readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, static_cast<size_t>(n));
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  std::set<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode)) ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// Ports a child process opened itself: the sockets it inherited from the test process (the
// simulator's) do not count.
inline std::set<int> ListeningPorts(int pid) {
  std::set<int> own = ListeningSockets(pid);
  for (int inherited : ListeningSockets(::getpid())) own.erase(inherited);
  return own;
}

// The first line of `text` containing `part` ("" when none).
inline std::string LineWith(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(part) != std::string::npos) return line;
  }
  return "";
}

inline int CountLines(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// Lines of `text` containing every one of `parts`.
inline int CountLinesWithAll(const std::string& text, const std::vector<std::string>& parts) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    n += all ? 1 : 0;
  }
  return n;
}

// The value of the sample of metric `name` in a metrics page whose labels include each of `labels`
// (written label="value"); 0 when there is none.
inline double Sample(const std::string& page, const std::string& name, const std::vector<std::string>& labels) {
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + "{", 0) != 0) continue;
    auto close = line.rfind('}');
    if (close == std::string::npos) continue;
    std::string label_text = "," + line.substr(name.size() + 1, close - name.size() - 1) + ",";
    bool all = true;
    for (const auto& l : labels) all = all && label_text.find("," + l + ",") != std::string::npos;
    if (all) return std::stod(line.substr(close + 1));
  }
  return 0;
}

// GET over plain HTTP with the real curl: the status code and body.
inline std::pair<int, std::string> HttpGet(const std::string& url) {
  auto r = kl::testing::Run("/usr/bin/curl", {"-s", "-w", "\n%{http_code}", url});
  auto nl = r.out.rfind('\n');
  if (r.exit_code != 0 || nl == std::string::npos) return {0, r.err};
  return {std::stoi(r.out.substr(nl + 1)), r.out.substr(0, nl)};
}

class ManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    serving_ca_ = *net::MakeCa("webhook-serving-ca");
    client_ca_ = *net::MakeCa("webhook-client-ca");
    apiserver_client_ = *net::IssueClientCert(client_ca_, kWebhookCn);
    kubesim::TestServer::Options o;
    o.webhook_client_cert_pem = apiserver_client_.cert_pem;
    o.webhook_client_key_pem = apiserver_client_.key_pem;
    sim_ = kubesim::TestServer::Start(o).release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    sim_->ClearDeny();
    sim_->ClearFaults();
    sim_->store().Reset();
    std::vector<std::string> crds = {kl::testing::ReadSourceFile("deploy/crds/kessaroservices.operator.kessaro.lumora.yaml")};
    for (const char* kind : {"virtualmachines", "capabilities", "corvelcapabilities", "clusters", "lumoraclusters",
                             "providerserviceaccounts"}) {
      crds.push_back(kl::testing::ReadSourceFile(std::string("deploy/crds/platform/") + kind + ".yaml"));
    }
    auto seeded = kubesim::SeedFromYaml(sim_->store(), crds);
    ASSERT_TRUE(seeded) << seeded.error().Message();
    kl::testing::SeedPlatform(*sim_);
    sim_->ClearRequests();
    tmp_ = std::make_unique<kl::testing::TempDir>();
    auto serving = *net::IssueServerCert(serving_ca_);
    serving_key_pem_ = serving.key_pem;
    tmp_->Write(std::string(kCertDir) + "/tls.crt", serving.cert_pem);
    tmp_->Write(std::string(kCertDir) + "/tls.key", serving.key_pem);
    tmp_->Write(std::string(kCertDir) + "/client-ca/ca.crt", client_ca_.cert_pem);
  }
  void TearDown() override {
    if (!::testing::Test::IsSkipped()) kl::testing::ExpectNoSecretIn(Written(), Secrets());
    processes_.clear();  // killed before the directory goes
    ran_written_.clear();
    tmp_.reset();
  }

  // What the processes wrote: their output and log.
  virtual std::string Written() const {
    std::string written = ran_written_;
    for (const auto& p : processes_) written += p->Out() + p->Err();
    return written;
  }
  // What they were handed and must never write: the token of the kubeconfig they run with and the
  // webhook server's private key (its first line of key material).
  virtual std::vector<kl::testing::Secret> Secrets() const {
    std::vector<kl::testing::Secret> secrets = {{"simulator admin token", sim_->AdminToken()}};
    std::istringstream pem(serving_key_pem_);
    std::string line;
    while (std::getline(pem, line) && line.rfind("-----", 0) == 0) {
    }
    secrets.push_back({"webhook serving key", line});
    return secrets;
  }

  static kl::testing::ProcessOptions Env() {
    kl::testing::ProcessOptions o;
    o.env = {{"KUBECONFIG", sim_->KubeconfigPath()}};
    o.unset_env = {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"};
    return o;
  }
  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"manager", "--kubeconfig", sim_->KubeconfigPath()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  kl::testing::ProcessOptions WithTmp() const {
    auto o = Env();
    o.env["TMPDIR"] = tmp_->path();
    return o;
  }

  // Starts `kessaro-lumora manager <extra>` in the background, with `env` added to its environment.
  kl::testing::BackgroundProcess& Start(std::vector<std::string> extra,
                                        const std::map<std::string, std::string>& env = {}) {
    auto o = WithTmp();
    for (const auto& [k, v] : env) o.env[k] = v;
    processes_.push_back(std::make_unique<kl::testing::BackgroundProcess>(KL_BINARY, Args(std::move(extra)), o));
    return *processes_.back();
  }
  // Runs it to the end (start-up failures).
  kl::testing::ProcessResult RunToEnd(std::vector<std::string> extra) {
    auto o = WithTmp();
    o.timeout = std::chrono::seconds(60);
    auto r = kl::testing::Run(KL_BINARY, Args(std::move(extra)), o);
    ran_written_ += r.out + r.err;
    return r;
  }

  // Webhook mode on a free port; waits until the server listens.
  kl::testing::BackgroundProcess& StartWebhook(std::vector<std::string> extra = {}) {
    webhook_port_ = FreePort();
    extra.insert(extra.begin(), {"--webhook-port", std::to_string(webhook_port_)});
    auto& p = Start(std::move(extra));
    EXPECT_TRUE(p.WaitForErr("msg=\"Serving webhook server\"", std::chrono::seconds(60))) << p.Err();
    return p;
  }
  std::string WebhookUrl() const {
    return "https://127.0.0.1:" + std::to_string(webhook_port_) + "/cbt-mutate-oxel-vm";
  }

  // Registers the webhook for VirtualMachine creates and updates, as the platform would.
  void RegisterWebhook() {
    json hook = {{"name", "cbt.vm.oxel.lumora"},
                 {"clientConfig", {{"url", WebhookUrl()}, {"caBundle", kube::Base64Encode(serving_ca_.cert_pem)}}},
                 {"rules", {{{"operations", {"CREATE", "UPDATE"}},
                             {"apiGroups", {"vm.oxel.lumora"}},
                             {"apiVersions", {"v1alpha1"}},
                             {"resources", {"virtualmachines"}},
                             {"scope", "Namespaced"}}}},
                 {"sideEffects", "None"},
                 {"admissionReviewVersions", {"v1"}},
                 {"failurePolicy", "Fail"},
                 {"timeoutSeconds", 10}};
    kl::testing::MustCreate(*sim_, {{"apiVersion", "admissionregistration.k8s.io/v1"},
                                    {"kind", "MutatingWebhookConfiguration"},
                                    {"metadata", {{"name", "kessaro-cbt"}}},
                                    {"webhooks", {hook}}});
  }

  // The platform's capability report with the webhook authentication capability set to `activated`.
  static void SeedCapability(bool activated) {
    auto created = kl::testing::MustCreate(*sim_, {{"apiVersion", "capabilities.corvel.lumora/v1alpha1"},
                                                   {"kind", "Capabilities"},
                                                   {"metadata", {{"name", "corvel-capabilities"}}},
                                                   {"spec", {{"corvel", json::array()}}}});
    created["status"] = {{"corvel", {{"supports_apiserver_to_webhook_authentication", {{"activated", activated}}}}}};
    ASSERT_TRUE(sim_->store().UpdateStatus(created));
  }

  // The KessaroService "default" in the service namespace, and the operator namespace's annotation
  // naming it (what the reconciler's first pass records).
  static void SeedService(bool guest_cbt, bool annotate = true) {
    kl::testing::MustCreate(*sim_, {{"apiVersion", "operator.kessaro.lumora/v1alpha1"},
                                    {"kind", "KessaroService"},
                                    {"metadata", {{"name", "default"}, {"namespace", kServiceNs}}},
                                    {"spec", {{"plugins", json::array()}, {"guestcbtenabled", guest_cbt}}}});
    if (annotate) RecordServiceNamespace();
  }
  static void RecordServiceNamespace() {
    auto ns = *sim_->store().Get("v1", "Namespace", "", kOperatorNs);
    ns["metadata"]["annotations"]["kessaro-service"] = kServiceNs;
    ASSERT_TRUE(sim_->store().Update(ns));
  }

  static json Machine(const std::string& name, const json& spec = json::object()) {
    return {{"apiVersion", kVmApiVersion},
            {"kind", "VirtualMachine"},
            {"metadata", {{"name", name}, {"namespace", kServiceNs}}},
            {"spec", spec}};
  }
  static std::optional<json> StoredMachine(const std::string& name) {
    auto r = sim_->store().Get(kVmApiVersion, "VirtualMachine", kServiceNs, name);
    if (!r) return std::nullopt;
    return *r;
  }

  static inline const char* kCertDir = "k8s-webhook-server/serving-certs";
  static inline kubesim::TestServer* sim_ = nullptr;
  static inline net::CertKey serving_ca_;
  static inline net::CertKey client_ca_;
  static inline net::CertKey apiserver_client_;
  std::unique_ptr<kl::testing::TempDir> tmp_;
  std::string serving_key_pem_;
  std::string ran_written_;  // what the processes run to their end wrote
  std::vector<std::unique_ptr<kl::testing::BackgroundProcess>> processes_;
  int webhook_port_ = 0;
};

}  // namespace kl::e2e
