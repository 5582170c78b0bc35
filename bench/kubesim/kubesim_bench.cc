// Throughput of kubesim for get, list and update over keep-alive HTTPS connections with 10,000 stored
// objects, and the memory the store holds per object. The *AsUser benchmarks compare a user bound by
// a RoleBinding with authorization on (arg 1) against the same user with authorization off (arg 0).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "kubesim/testing/test_server.h"

namespace {

using nlohmann::json;
// Also the modulus of the request loops, so the names they ask for stay within cm-0 to cm-9999,
// the ones Populate creates.
constexpr int kObjects = 10000;

// Finds the VmRSS line and parses what follows its six-character label. stol skips the leading
// blanks and stops at the unit, so "VmRSS:   12800 kB" gives 12800. Without such a line the result
// is 0.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The shard label is i % 100, so cm-250 gets shard 50 and each shard holds 100 of the 10,000
// objects. UpdateLoop calls this again to rebuild the object it sends.
json Object(int i) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", "cm-" + std::to_string(i)}, {"namespace", "bench"}, {"labels", {{"app", "bench"}, {"shard", std::to_string(i % 100)}}}}},
          {"data", {{"key", "value-" + std::to_string(i)}, {"payload", std::string(200, 'x')}}}};
}

// Filled once by Populate and only read by the benchmark threads after that, apart from the server
// being reset in main.
struct Shared {
  std::unique_ptr<kl::kubesim::TestServer> server;
  double bytes_per_object = 0;
  std::string user_token;  // "bench-user", allowed get/list/update of configmaps in "bench" by a RoleBinding
};

// The caller's body brings the rules, or the roleRef and subjects; the common fields are added
// here. A kind that starts with "Cluster" gets no namespace, while Role and RoleBinding are placed
// in bench.
json Rbac(const std::string& kind, const std::string& name, json body) {
  bool cluster = kind.rfind("Cluster", 0) == 0;
  json md = {{"name", name}};
  if (!cluster) md["namespace"] = "bench";
  body["apiVersion"] = "rbac.authorization.k8s.io/v1";
  body["kind"] = kind;
  body["metadata"] = md;
  return body;
}

// The order matters: the namespace comes first, then the measured objects, and the RBAC objects
// last so that they stay out of the memory figure.
void Populate(Shared& shared, bool authorization) {
  kl::kubesim::TestServer::Options options;
  options.authorization = authorization;
  shared.server = kl::kubesim::TestServer::Start(options);
  auto& store = shared.server->store();
  (void)store.Create(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "bench"}}}});
  // The simulator runs in this process, so the growth of resident memory across the creates is
  // taken as the store's cost. Growth of 20,000 KiB would give 20,000 * 1024 / 10,000 = 2048 bytes
  // per object.
  long before = RssKiB();
  for (int i = 0; i < kObjects; ++i) (void)store.Create(Object(i));
  shared.bytes_per_object = static_cast<double>(RssKiB() - before) * 1024.0 / kObjects;
  // A cluster's worth of other bindings, so that resolving the user's rules is not trivial.
  for (int i = 0; i < 50; ++i) {
    std::string n = "other-" + std::to_string(i);
    (void)store.Create(Rbac("ClusterRole", n, {{"rules", {{{"apiGroups", {""}}, {"resources", {"pods"}}, {"verbs", {"get"}}}}}}));
    (void)store.Create(Rbac("ClusterRoleBinding", n,
                            {{"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", n}}},
                             {"subjects", {{{"kind", "User"}, {"name", n}}}}}));
  }
  (void)store.Create(Rbac("Role", "bench-rw",
                          {{"rules", {{{"apiGroups", {""}}, {"resources", {"configmaps"}},
                                       {"verbs", {"get", "list", "update"}}}}}}));
  (void)store.Create(Rbac("RoleBinding", "bench-rw",
                          {{"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "Role"}, {"name", "bench-rw"}}},
                           {"subjects", {{{"kind", "User"}, {"name", "bench-user"}}}}}));
  // The name must match the subject of the bench-rw binding, which is what grants the access. No
  // binding here mentions the group.
  shared.user_token = shared.server->AddUser("bench-user", {"bench-team"});
}

// The server the admin benchmarks use (authorization on), or one for the *AsUser comparison.
std::once_flag server_once[2];
// Index 0 is the server with authorization off, index 1 the one with it on.
Shared servers[2];

// Benchmark threads arrive here together; call_once lets one of them populate the server while the
// others wait. A server is built only when something first asks for it.
Shared& Server(bool authorization = true) {
  int i = authorization ? 1 : 0;
  std::call_once(server_once[i], [&] { Populate(servers[i], authorization); });
  return servers[i];
}

// libcurl treats a return value smaller than the data it handed over as a write error, so the full
// size is returned although the bytes are only counted.
size_t Discard(char*, size_t size, size_t n, void* count) {
  *static_cast<size_t*>(count) += size * n;
  return size * n;
}

// One keep-alive connection per benchmark thread.
class Client {
 public:
  // An empty token selects the admin's. The server is held by reference and must outlive the
  // client. curl_slist_append copies each string, so the temporary header text may go.
  explicit Client(kl::kubesim::TestServer& ts, const std::string& token = "") : ts_(ts), curl_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + (token.empty() ? ts.AdminToken() : token)).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    ca_ = ts.CaPem();
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  // Reusing one handle is what keeps the connection open between calls. The result is the HTTP
  // status, or 0 when the transfer itself failed, so a caller that compares with 200 counts both
  // kinds of failure.
  long Call(const char* method, const std::string& path, const std::string& body = "") {
    curl_easy_setopt(curl_, CURLOPT_URL, (ts_.Url() + path).c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    // CURL_BLOB_COPY makes libcurl take its own copy, so the local blob may go out of scope.
    curl_blob blob{ca_.data(), ca_.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &bytes_);
    if (body.empty()) {
      // Takes the handle out of the body-sending mode that an earlier call with a body would have
      // left on it.
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    } else {
      // libcurl keeps the pointer without copying, so body has to live until the transfer ends.
      // POSTFIELDS implies POST; the custom request set above turns the verb into PUT.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    long code = 0;
    if (curl_easy_perform(curl_) == CURLE_OK) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  size_t bytes() const { return bytes_; }

 private:
  kl::kubesim::TestServer& ts_;
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string ca_;
  size_t bytes_ = 0;
};

// Each thread calls this once after its loop, and the library adds up items and failures over the
// threads.
void Finish(benchmark::State& state, long failures) {
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
  // Each thread reports the same figure, so it is averaged; a plain sum over 4 threads would show
  // 2048 as 8192. It is taken from the server with authorization on, whichever server the
  // benchmark used, and that server is built here if it does not exist yet.
  state.counters["store_bytes_per_object"] =
      benchmark::Counter(Server().bytes_per_object, benchmark::Counter::kAvgThreads);
}

void GetLoop(benchmark::State& state, Client& client) {
  long failures = 0;
  // Spreads the starting points: four threads begin at cm-0, cm-997, cm-1994 and cm-2991.
  int i = static_cast<int>(state.thread_index()) * 997;
  for (auto _ : state) {
    if (client.Call("GET", "/api/v1/namespaces/bench/configmaps/cm-" + std::to_string(i++ % kObjects)) != 200) ++failures;
  }
  Finish(state, failures);
}

void UpdateLoop(benchmark::State& state, Client& client) {
  long failures = 0;
  // About a quarter of the objects apart, so four threads start at 0, 2503, 5006 and 7509 and
  // write different objects unless one gets far ahead.
  int i = static_cast<int>(state.thread_index()) * 2503;
  for (auto _ : state) {
    int n = i++ % kObjects;
    json obj = Object(n);
    // i has already moved on and is not wrapped, so cm-0 is written as updated-1 on the first pass
    // and updated-10001 on the next.
    obj["data"]["key"] = "updated-" + std::to_string(i);  // no resourceVersion: unconditional update
    if (client.Call("PUT", "/api/v1/namespaces/bench/configmaps/cm-" + std::to_string(n), obj.dump()) != 200) ++failures;
  }
  Finish(state, failures);
}

void BM_Get(benchmark::State& state) {
  Client client(*Server().server);
  GetLoop(state, client);
}

void BM_ListBySelector(benchmark::State& state) {
  Client client(*Server().server);
  long failures = 0;
  // Every thread starts at shard 0 and cycles through the 100 shards. The %3D in the path is the
  // encoded equals sign of the selector.
  int i = 0;
  for (auto _ : state) {
    // 100 of the 10,000 objects match each shard selector.
    if (client.Call("GET", "/api/v1/namespaces/bench/configmaps?labelSelector=shard%3D" + std::to_string(i++ % 100)) != 200) {
      ++failures;
    }
  }
  Finish(state, failures);
}

void BM_Update(benchmark::State& state) {
  Client client(*Server().server);
  UpdateLoop(state, client);
}

void BM_GetAsUser(benchmark::State& state) {
  // The argument picks the server; the user and its token come from that same server, since each
  // has its own.
  Shared& shared = Server(state.range(0) != 0);
  Client client(*shared.server, shared.user_token);
  GetLoop(state, client);
}

void BM_UpdateAsUser(benchmark::State& state) {
  Shared& shared = Server(state.range(0) != 0);
  Client client(*shared.server, shared.user_token);
  UpdateLoop(state, client);
}

// Rates use wall time because the calling thread mostly waits while the simulator's threads do the
// work.
BENCHMARK(BM_Get)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GetAsUser)->ArgName("authorization")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UpdateAsUser)->ArgName("authorization")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ListBySelector)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Update)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);

}  // namespace

// Written out in place of BENCHMARK_MAIN because the servers have to be stopped after the last
// benchmark and before exit.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stop the server before static destruction: OpenSSL cleans up at exit before function statics go.
  for (auto& s : servers) s.server.reset();
  return 0;
}
