// kubesim: a Kubernetes API server simulator for tests, scripts and benchmarks.
#include <CLI/CLI.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "kubesim/api_server.h"
#include "kubesim/seed.h"

namespace {

// A path that cannot be opened gives an empty string, the same result as an empty file; nothing is
// reported here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the whole text to `<path>.tmp` and renames it over the target, so a process polling for
// the file sees it complete or not at all. The temporary sits in the same directory because a
// rename cannot cross file systems. The inner block destroys the stream first, so buffered bytes
// are written before the rename.
bool WriteFileAtomically(const std::filesystem::path& path, const std::string& content) {
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << content;
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kubesim: a Kubernetes API server simulator"};
  int port = 0;
  // -1 means no plain HTTP. 0 cannot serve for that, since it asks for a free port.
  int http_port = -1;
  std::string data_dir;
  std::vector<std::string> seeds;
  int crd_delay_ms = 0;
  std::string webhook_cert;
  std::string webhook_key;
  std::string authorization_mode = "RBAC";
  app.add_option("--port", port, "HTTPS port on 127.0.0.1 (0 picks a free one)");
  app.add_option("--data-dir", data_dir, "Directory receiving kubeconfig and ca.crt")->required();
  app.add_option("--seed", seeds, "YAML file or directory of *.yaml/*.yml to load at start");
  app.add_option("--http-port", http_port, "Also serve plain HTTP on this port (0 picks a free one)");
  app.add_option("--crd-establish-delay", crd_delay_ms, "Milliseconds before a new CRD is established (-1: never)");
  app.add_option("--webhook-client-cert", webhook_cert, "PEM file presented to admission webhooks");
  app.add_option("--webhook-client-key", webhook_key, "PEM key for --webhook-client-cert");
  app.add_option("--authorization-mode", authorization_mode,
                 "RBAC (the default) or AlwaysAllow (every authenticated user may do anything)")
      ->check(CLI::IsMember({"RBAC", "AlwaysAllow"}));
  CLI11_PARSE(app, argc, argv);

  // Both signals are blocked before the server object exists, because later threads inherit the
  // mask. They then stay pending until sigwait below collects one; with the default action they
  // would end the process before Stop() runs.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  kl::kubesim::ApiServerOptions options;
  options.port = static_cast<std::uint16_t>(port);
  options.plain_http = http_port >= 0;
  // The clamp keeps the unset -1 from becoming port 65535 in the unsigned 16-bit cast.
  options.http_port = static_cast<std::uint16_t>(std::max(http_port, 0));
  options.crd_establish_delay = std::chrono::milliseconds(crd_delay_ms);
  options.authorization = authorization_mode == "RBAC";
  // The key is read only along with a certificate; a key path given alone has no effect.
  if (!webhook_cert.empty()) {
    options.webhook_client_cert_pem = ReadFile(webhook_cert);
    options.webhook_client_key_pem = ReadFile(webhook_key);
  }
  kl::kubesim::ApiServer server(options);
  std::vector<std::string> texts;
  for (const auto& s : seeds) {
    auto read = kl::kubesim::ReadSeedPath(s);
    if (!read) {
      std::cerr << "kubesim: " << read.error().Message() << "\n";
      return 1;
    }
    texts.insert(texts.end(), read->begin(), read->end());
  }
  // Seeding comes before Start, so the store is already filled when serving begins and a bad seed
  // ends the program without a listener.
  if (auto seeded = kl::kubesim::SeedFromYaml(server.store(), texts); !seeded) {
    std::cerr << "kubesim: " << seeded.error().Message() << "\n";
    return 1;
  }
  if (auto started = server.Start(); !started) {
    std::cerr << "kubesim: " << started.error().Message() << "\n";
    return 1;
  }
  std::filesystem::create_directories(data_dir);
  // The order matters to a waiting script: ca.crt goes first and a failure there skips kubeconfig,
  // so a newly created kubeconfig implies that Start succeeded and ca.crt is in place.
  if (!WriteFileAtomically(std::filesystem::path(data_dir) / "ca.crt", server.Ca().cert_pem) ||
      !WriteFileAtomically(std::filesystem::path(data_dir) / "kubeconfig", server.Kubeconfig())) {
    std::cerr << "kubesim: cannot write to " << data_dir << "\n";
    return 1;
  }
  std::cerr << "kubesim: serving " << server.Url();
  if (!server.HttpUrl().empty()) std::cerr << " and " << server.HttpUrl();
  std::cerr << "\n";
  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  return 0;
}
