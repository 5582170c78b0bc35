// The engine's install options: the record callers fill (Options, with every default from
// NewInstallOptions) and the record the resource set is generated from (KessaroOptions).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/map.h"
#include "installer/quantity.h"

namespace kl::installer {

// A list of texts whose copies share their items (plugin images). As a flag value, Set splits at
// "," and replaces the list.
class StringArray {
 public:
  StringArray() : items_(std::make_shared<std::vector<std::string>>()) {}
  StringArray(std::initializer_list<std::string> items) : items_(std::make_shared<std::vector<std::string>>(items)) {}

  Result<void> Set(std::string_view text);
  [[nodiscard]] std::string String() const;
  [[nodiscard]] static std::string Type() { return "stringArray"; }

  [[nodiscard]] std::vector<std::string>& Items() const { return *items_; }
  [[nodiscard]] bool empty() const { return items_->empty(); }
  [[nodiscard]] size_t size() const { return items_->size(); }

 private:
  std::shared_ptr<std::vector<std::string>> items_;
};

// Resources of the repository-maintenance jobs, as quantity texts; empty means not given.
struct PodResources {
  std::string CPURequest;
  std::string MemoryRequest;
  std::string CPULimit;
  std::string MemoryLimit;
};

// Kubernetes resource requirements: resource name ("cpu", "memory") to quantity.
struct ResourceRequirements {
  std::map<std::string, Quantity> limits;
  std::map<std::string, Quantity> requests;
};

using Duration = std::chrono::nanoseconds;

struct KessaroOptions {
  std::string Namespace;
  std::string Image;
  std::string ProviderName;
  std::string Bucket;
  std::string Prefix;
  std::shared_ptr<StringMap> PodAnnotations = std::make_shared<StringMap>();
  std::shared_ptr<StringMap> PodLabels = std::make_shared<StringMap>();
  std::shared_ptr<StringMap> ServiceAccountAnnotations = std::make_shared<StringMap>();
  std::string ServiceAccountName;
  ResourceRequirements KessaroPodResources;
  ResourceRequirements NodeAgentPodResources;
  // Absent: no credentials secret. Present, even empty: the secret and its mounts.
  std::optional<std::string> SecretData;
  bool RestoreOnly = false;
  bool UseNodeAgent = false;
  bool UseNodeAgentWindows = false;
  bool PrivilegedNodeAgent = false;
  bool UseVolumeSnapshots = false;
  std::shared_ptr<StringMap> BSLConfig = std::make_shared<StringMap>();
  std::shared_ptr<StringMap> VSLConfig = std::make_shared<StringMap>();
  Duration DefaultRepoMaintenanceFrequency{0};
  Duration GarbageCollectionFrequency{0};
  Duration PodVolumeOperationTimeout{0};
  StringArray Plugins;
  bool NoDefaultBackupLocation = false;
  std::string CACertData;
  std::vector<std::string> Features;
  bool DefaultVolumesToFsBackup = false;
  std::string UploaderType;
  bool DefaultSnapshotMoveData = false;
  bool DisableInformerCache = false;
  bool ScheduleSkipImmediately = false;
  installer::PodResources PodResources;
  std::int64_t KeepLatestMaintenanceJobs = 0;
  std::string BackupRepoConfigMap;
  std::string RepoMaintenanceJobConfigMap;
  std::string NodeAgentConfigMap;
  std::int64_t ItemBlockWorkerCount = 0;
};

struct Options {
  std::string Namespace;
  std::string Image;
  std::string BucketName;
  std::string Prefix;
  std::string ProviderName;
  Map PodAnnotations;
  Map PodLabels;
  Map ServiceAccountAnnotations;
  std::string ServiceAccountName;
  std::string KessaroPodCPURequest;
  std::string KessaroPodMemRequest;
  std::string KessaroPodCPULimit;
  std::string KessaroPodMemLimit;
  std::string NodeAgentPodCPURequest;
  std::string NodeAgentPodMemRequest;
  std::string NodeAgentPodCPULimit;
  std::string NodeAgentPodMemLimit;
  bool RestoreOnly = false;
  std::string SecretFile;
  bool NoSecret = false;
  bool DryRun = false;
  Map BackupStorageConfig;
  Map VolumeSnapshotConfig;
  bool UseNodeAgent = false;
  bool UseNodeAgentWindows = false;
  bool PrivilegedNodeAgent = false;
  bool Wait = false;
  bool UseVolumeSnapshots = false;
  Duration DefaultRepoMaintenanceFrequency{0};
  Duration GarbageCollectionFrequency{0};
  Duration PodVolumeOperationTimeout{0};
  StringArray Plugins;
  bool NoDefaultBackupLocation = false;
  bool CRDsOnly = false;
  std::string CACertFile;
  std::string Features;
  bool DefaultVolumesToFsBackup = false;
  std::string UploaderType;
  bool DefaultSnapshotMoveData = false;
  bool DisableInformerCache = false;
  bool ScheduleSkipImmediately = false;
  installer::PodResources PodResources;
  std::int64_t KeepLatestMaintenanceJobs = 0;
  std::string BackupRepoConfigMap;
  std::string RepoMaintenanceJobConfigMap;
  std::string NodeAgentConfigMap;
  std::int64_t ItemBlockWorkerCount = 0;

  // Reads the credential and CA files and parses the quantities; the first failure is returned
  // as it is. This record is left unchanged.
  [[nodiscard]] Result<KessaroOptions> AsKessaroOptions() const;
};

// Options with every default in place; each Map gets its own empty entries.
Options NewInstallOptions();

// "<registry>/kessaro:<version>" from the build settings; "kessaro/kessaro:latest" when unset.
std::string DefaultKessaroImage();

// Parses CPU request, memory request, CPU limit and memory limit. The exact text "0" means
// unbounded and leaves that entry out.
Result<ResourceRequirements> ParseResourceRequirements(std::string_view cpu_request, std::string_view mem_request,
                                                       std::string_view cpu_limit, std::string_view mem_limit);

// Reads a whole file whose path is made absolute against the working directory; errors read
// like Go's file errors ("open /x: no such file or directory"). A file longer than `max_bytes`
// is refused once that many bytes have been read ("read /x: file is larger than N bytes"), so an
// endless file such as /dev/zero ends the read too.
Result<std::string> ReadFileAbsolute(std::string_view path,
                                     std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace kl::installer
