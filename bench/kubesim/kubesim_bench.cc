// Throughput of kubesim for get, list and update over keep-alive HTTPS connections with 10,000 stored
// objects, and the memory the store holds per object.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "kubesim/testing/test_server.h"

namespace {

using nlohmann::json;
constexpr int kObjects = 10000;

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

json Object(int i) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", "cm-" + std::to_string(i)}, {"namespace", "bench"}, {"labels", {{"app", "bench"}, {"shard", std::to_string(i % 100)}}}}},
          {"data", {{"key", "value-" + std::to_string(i)}, {"payload", std::string(200, 'x')}}}};
}

struct Shared {
  std::unique_ptr<kl::kubesim::TestServer> server;
  double bytes_per_object = 0;
};

Shared& Server() {
  static std::once_flag once;
  static Shared shared;
  std::call_once(once, [] {
    shared.server = kl::kubesim::TestServer::Start();
    (void)shared.server->store().Create(
        json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "bench"}}}});
    long before = RssKiB();
    for (int i = 0; i < kObjects; ++i) (void)shared.server->store().Create(Object(i));
    shared.bytes_per_object = static_cast<double>(RssKiB() - before) * 1024.0 / kObjects;
  });
  return shared;
}

size_t Discard(char*, size_t size, size_t n, void* count) {
  *static_cast<size_t*>(count) += size * n;
  return size * n;
}

// One keep-alive connection per benchmark thread.
class Client {
 public:
  explicit Client(kl::kubesim::TestServer& ts) : ts_(ts), curl_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + ts.AdminToken()).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    ca_ = ts.CaPem();
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  long Call(const char* method, const std::string& path, const std::string& body = "") {
    curl_easy_setopt(curl_, CURLOPT_URL, (ts_.Url() + path).c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_blob blob{ca_.data(), ca_.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &bytes_);
    if (body.empty()) {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    } else {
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

void Finish(benchmark::State& state, long failures) {
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["store_bytes_per_object"] =
      benchmark::Counter(Server().bytes_per_object, benchmark::Counter::kAvgThreads);
}

void BM_Get(benchmark::State& state) {
  Client client(*Server().server);
  long failures = 0;
  int i = static_cast<int>(state.thread_index()) * 997;
  for (auto _ : state) {
    if (client.Call("GET", "/api/v1/namespaces/bench/configmaps/cm-" + std::to_string(i++ % kObjects)) != 200) ++failures;
  }
  Finish(state, failures);
}

void BM_ListBySelector(benchmark::State& state) {
  Client client(*Server().server);
  long failures = 0;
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
  long failures = 0;
  int i = static_cast<int>(state.thread_index()) * 2503;
  for (auto _ : state) {
    int n = i++ % kObjects;
    json obj = Object(n);
    obj["data"]["key"] = "updated-" + std::to_string(i);  // no resourceVersion: unconditional update
    if (client.Call("PUT", "/api/v1/namespaces/bench/configmaps/cm-" + std::to_string(n), obj.dump()) != 200) ++failures;
  }
  Finish(state, failures);
}

BENCHMARK(BM_Get)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ListBySelector)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Update)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stop the server before static destruction: OpenSSL cleans up at exit before function statics go.
  Server().server.reset();
  return 0;
}
