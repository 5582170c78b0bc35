// Generation of the resource set for the operator's usual options, and the start-up decoding of
// the stored CustomResourceDefinitions.
#include <benchmark/benchmark.h>

#include <sstream>

#include "installer/crd_store.h"
#include "installer/options.h"
#include "installer/quantity.h"
#include "installer/resources.h"

namespace kl::installer {
namespace {

// Goes through the same Options conversion that BM_AsKessaroOptions times, and aborts if it fails,
// so the caller always gets usable options.
KessaroOptions UsualOperatorOptions() {
  Options o = NewInstallOptions();
  o.Image = "registry.example/kessaro:v1.14.0";
  o.BucketName = "backups";
  o.ProviderName = "aws";
  o.Plugins.Items() = {"registry.example/plugins/kessaro-plugin-for-aws:v1.10.0",
                       "registry.example/plugins/kessaro-plugin-for-lumora:v1.6.0"};
  (void)o.BackupStorageConfig.Set("region=minio,s3ForcePathStyle=true,s3Url=http://minio.example:9000");
  auto k = o.AsKessaroOptions();
  if (!k) std::abort();
  // The credentials are put on the converted result, after AsKessaroOptions has run.
  k->SecretData = "[default]\naws_access_key_id=AKIAEXAMPLE\naws_secret_access_key=secret\n";
  return *k;
}

void BM_AllResources(benchmark::State& state) {
  const KessaroOptions options = UsualOperatorOptions();
  (void)StoredCRDs();  // decoded once at start, outside the measurement
  // One stream collects the messages of all iterations. It is checked once after the loop, so text
  // from a single pass is enough to mark the whole run as an error.
  std::ostringstream out;
  for (auto _ : state) {
    nlohmann::json list = AllResources(options, out);
    benchmark::DoNotOptimize(list);
  }
  if (!out.str().empty()) state.SkipWithError("generation reported a failure");
}
BENCHMARK(BM_AllResources)->Unit(benchmark::kMicrosecond);

void BM_DecodeStoredCRDs(benchmark::State& state) {
  for (auto _ : state) {
    // Decodes from the embedded manifests on every pass, where BM_AllResources calls StoredCRDs
    // beforehand to keep that work out of its figure.
    auto set = DecodeCrdManifests(EmbeddedCrdManifests());
    if (!set) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_DecodeStoredCRDs)->Unit(benchmark::kMillisecond);

void BM_AsKessaroOptions(benchmark::State& state) {
  // Uses the defaults untouched, with no image, bucket, provider or plugins set here.
  const Options o = NewInstallOptions();
  for (auto _ : state) {
    auto k = o.AsKessaroOptions();
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_AsKessaroOptions)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kl::installer
