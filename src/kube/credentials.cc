/*
 * Supplies credentials that can change while the process runs, from a token file or from an
 * external plugin. Token returns its cached text until a short deadline and then reads the file
 * again. For the plugin, For hands out a shared provider, whose Get returns the cached credential
 * or calls Run to spawn the program, collect its stdout and pass it to ParseExecCredential. Each
 * source guards its cache with its own mutex, held during the read or the run, so concurrent
 * callers wait for one refresh instead of starting several. Invalidate on either source makes a
 * later call fetch anew.
 */
#include "kube/credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json_parse.h"
#include "kube/base64.h"
#include "kube/go_json.h"
#include "kube/sys_error.h"

extern char** environ;  // NOLINT

namespace kl::kube {
namespace {

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + ErrnoText(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns Unix seconds, or nullopt when the date, time or zone can't be read. Fractions of a
// second are skipped.
std::optional<std::int64_t> ParseRfc3339(const std::string& s) {
  std::tm tm{};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return std::nullopt;
  if (*rest == '.') {
    ++rest;
    while (*rest >= '0' && *rest <= '9') ++rest;
  }
  long offset = 0;
  if (*rest == '+' || *rest == '-') {
    int hh = 0;
    int mm = 0;
    if (std::sscanf(rest + 1, "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
    // A zone ahead of UTC is subtracted at the end: 12:00:00+02:00 gives an offset of 7200 and so
    // 10:00:00 UTC.
    offset = (hh * 3600L + mm * 60L) * (*rest == '+' ? 1 : -1);
  } else if (*rest != 'Z' && *rest != 'z') {
    return std::nullopt;
  }
  // timegm reads the fields as UTC; mktime would apply the machine's local zone.
  return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

}  // namespace

TokenFileSource::TokenFileSource(std::string path, std::shared_ptr<Clock> clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

Result<std::string> TokenFileSource::Token() {
  std::lock_guard lock(mu_);
  auto now = clock_->Now();
  if (expires_ && now < *expires_) return token_;
  auto data = ReadWholeFile(path_);
  if (!data || Trim(*data).empty()) {
    // The deadline is not moved here, so the next call tries the file again instead of trusting
    // the old token for another 50 seconds.
    if (!token_.empty()) return token_;  // keep using the last good token
    if (!data) return Fail(data.error().Wrap("unable to read token file"));
    return Fail("token file " + path_ + " is empty");
  }
  token_ = Trim(*data);
  expires_ = now + std::chrono::seconds(50);
  return token_;
}

// Clears only the deadline. The token text stays as the fallback should the forced re-read fail.
void TokenFileSource::Invalidate() {
  std::lock_guard lock(mu_);
  expires_.reset();
}

// Accepts a plugin's answer only if its API version equals the configured one and its status holds
// a token, a certificate with its key, or both.
Result<ExecCredential> ParseExecCredential(std::string_view output, std::string_view want_api_version) {
  auto parsed = ParseJson(output);
  if (!parsed) return Fail(parsed.error().Wrap("decoding stdout"));
  const auto& j = *parsed;
  if (!j.is_object()) return Fail("decoding stdout: not an ExecCredential object");
  // A plugin may print anything: a number where a string belongs is an error, never a throw.
  auto api_version_field = StringMember(j, "apiVersion", "ExecCredential");
  if (!api_version_field) return Fail(api_version_field.error().Wrap("decoding stdout"));
  const std::string& api_version = *api_version_field;
  if (api_version != want_api_version) {
    return Fail("exec plugin is configured to use API version " + std::string(want_api_version) +
                ", plugin returned version " + api_version);
  }
  auto st = j.find("status");
  if (st == j.end() || !st->is_object()) return Fail("exec plugin didn't return a status field");
  ExecCredential cred;
  const std::pair<const char*, std::string*> fields[] = {
      {"token", &cred.token}, {"clientCertificateData", &cred.cert_pem}, {"clientKeyData", &cred.key_pem}};
  for (const auto& [key, into] : fields) {
    auto v = StringMember(*st, key, "ExecCredential.status");
    if (!v) return Fail(v.error().Wrap("decoding stdout"));
    *into = std::move(*v);
  }
  // A certificate is useless without its private key and the reverse, so exactly one of them is an
  // error even when a token is present.
  if (cred.cert_pem.empty() != cred.key_pem.empty()) {
    return Fail("exec plugin returned only certificate or key, not both");
  }
  if (cred.token.empty() && cred.cert_pem.empty()) return Fail("exec plugin didn't return a token or cert/key pair");
  auto ts = StringMember(*st, "expirationTimestamp", "ExecCredential.status");
  if (!ts) return Fail(ts.error().Wrap("decoding stdout"));
  // An empty timestamp leaves the expiration unset, meaning no known end; one that is present but
  // unreadable fails the credential instead of being taken as unlimited.
  if (!ts->empty()) {
    cred.expiration = ParseRfc3339(*ts);
    if (!cred.expiration) return Fail("exec plugin returned an invalid expirationTimestamp");
  }
  return cred;
}

std::shared_ptr<ExecCredentialProvider> ExecCredentialProvider::For(const ExecConfig& exec, const RestConfig& cluster) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ExecCredentialProvider>> providers;
  std::string key = exec.command + '\0' + exec.api_version + '\0' + cluster.host;
  for (const auto& a : exec.args) key += '\0' + a;
  for (const auto& [k, v] : exec.env) {
    key += '\0';
    key += k;
    key += '=';
    key += v;
  }
  // Held over both lookup and insertion, so two threads asking for the same key get one provider.
  // Creating it doesn't run the plugin, which keeps this lock short. Entries stay for the life of
  // the process.
  std::lock_guard lock(mu);
  auto& p = providers[key];
  if (!p) p = std::make_shared<ExecCredentialProvider>(exec, cluster);
  return p;
}

ExecCredentialProvider::ExecCredentialProvider(ExecConfig exec, RestConfig cluster_info)
    : exec_(std::move(exec)), cluster_(std::move(cluster_info)) {}

// Waits for the same lock as Get, so it blocks while a plugin is running.
int ExecCredentialProvider::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

Result<ExecCredential> ExecCredentialProvider::Get() {
  std::lock_guard lock(mu_);
  // A credential counts as expired from the very second of its expiration.
  if (cached_ && (!cached_->expiration || std::time(nullptr) < *cached_->expiration)) return *cached_;
  auto cred = Run();
  // A failure is not cached, so the next call runs the plugin again.
  if (!cred) return cred;
  cached_ = *cred;
  return cred;
}

// If two requests fail with token A, the first call clears it and a new Get may store B; the
// second call, still naming A, then leaves B alone.
void ExecCredentialProvider::Invalidate(const std::string& stale_token) {
  std::lock_guard lock(mu_);
  if (cached_ && cached_->token == stale_token) cached_.reset();
}

// Must be called with mu_ held, as Get does: it changes runs_ and blocks until the plugin has
// ended.
Result<ExecCredential> ExecCredentialProvider::Run() {
  // Counts attempts, including those that fail before a process is started.
  ++runs_;
  if (exec_.interactive_mode == "Always")
    return Fail("exec plugin cannot support interactive mode: standard input is not a terminal");
  nlohmann::json info = {
      {"kind", "ExecCredential"}, {"apiVersion", exec_.api_version}, {"spec", {{"interactive", false}}}};
  if (exec_.provide_cluster_info) {
    nlohmann::json c = {{"server", cluster_.host}};
    if (!cluster_.tls_server_name.empty()) c["tls-server-name"] = cluster_.tls_server_name;
    if (cluster_.insecure) c["insecure-skip-tls-verify"] = true;
    if (!cluster_.ca_pem.empty()) c["certificate-authority-data"] = Base64Encode(cluster_.ca_pem);
    if (!cluster_.proxy_url.empty()) c["proxy-url"] = cluster_.proxy_url;
    info["spec"]["cluster"] = std::move(c);
  }

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& [k, v] : exec_.env) {
    std::string& entry = env_strings.emplace_back(k);
    entry += '=';
    entry += v;
  }
  env_strings.push_back("KUBERNETES_EXEC_INFO=" + info.dump());
  // Pointers are taken only after the strings are complete, since growing the vector can move
  // them. The strings must outlive the spawn call, and both arrays need the closing null pointer.
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{exec_.command};
  argv_strings.insert(argv_strings.end(), exec_.args.begin(), exec_.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_strings.size() + 1);
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 below gives it a copy as
  // descriptor 1, which stays open across exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(std::string("exec: pipe: ") + ErrnoText(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Matches the "interactive": false sent to the plugin: reading stdin gives end of file at once
  // instead of taking the caller's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  pid_t pid = 0;
  // Searches PATH for a bare command name and returns the error number itself, so the code below
  // uses rc and not errno.
  int rc = posix_spawnp(&pid, exec_.command.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go before reading, or the loop below would never see
  // end of file.
  close(out_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    std::string msg = "exec: executable " + exec_.command + " not found";
    if (rc != ENOENT) msg = "exec: " + exec_.command + ": " + ErrnoText(rc);
    msg += "\n\nIt looks like you are trying to use a client-go credential plugin that is not installed.";
    if (!exec_.install_hint.empty()) msg += "\n\n" + exec_.install_hint;
    return Fail(msg);
  }
  std::string output;
  char buf[4096];
  bool overflow = false;
  // Drains the pipe before waiting for the exit; a plugin with more output than the pipe holds
  // would otherwise block on write while the parent blocks in waitpid.
  for (;;) {
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
      // Checked after the append, so exactly 1048576 bytes still pass and the buffer can exceed
      // the bound by less than one 4096-byte read.
      if (output.size() > kMaxExecPluginOutputBytes) {
        overflow = true;  // a credential is a few kilobytes: this plugin would fill memory
        kill(pid, SIGKILL);
        break;
      }
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out_pipe[0]);
  int status = 0;
  // Reaps the child on the killed path too, so no zombie remains; an interrupting signal only
  // restarts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the exit status, because the SIGKILL sent above would otherwise be reported as a
  // plugin failure with code 137.
  if (overflow) {
    return Fail("exec: plugin " + exec_.command + ": output exceeds the limit of " +
                std::to_string(kMaxExecPluginOutputBytes) + " bytes");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Follows the shell convention for death by signal: signal 9 gives 128 + 9 = 137.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return Fail("exec: executable " + exec_.command + " failed with exit code " + std::to_string(code));
  }
  auto cred = ParseExecCredential(output, exec_.api_version);
  if (!cred) return Fail(cred.error().Wrap("exec: plugin " + exec_.command));
  return cred;
}

}  // namespace kl::kube
