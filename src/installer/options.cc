/*
 * Turns the install options a caller fills into the record the resource set is generated from.
 * NewInstallOptions supplies the defaults; AsKessaroOptions later reads the named files, parses
 * the quantity texts and carries the rest over. Maps and the plugin list are handed on as shared
 * storage, so a later change to their entries through either record shows in the other. Failures
 * travel back as Result errors, and the first one ends the conversion.
 */
#include "installer/options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/filepath.h"
#include "installer/constants.h"

#ifndef KL_ENGINE_IMAGE_REGISTRY
#define KL_ENGINE_IMAGE_REGISTRY ""
#endif
#ifndef KL_ENGINE_IMAGE_VERSION
#define KL_ENGINE_IMAGE_VERSION ""
#endif

namespace kl::installer {
namespace {

// Returns one item more than there are separators: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty item, not an empty list.
std::vector<std::string> SplitKeepEmpty(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    // After a trailing separator, start equals the text's size; substr still accepts that and
    // yields the last, empty item.
    start = at + 1;
  }
}

// The Go text of an errno: the C library's message with a lower-case first letter.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// `what` goes into the message so that the four quantities parsed by ParseResourceRequirements can
// be told apart.
Result<Quantity> ParseNamed(std::string_view text, std::string_view what) {
  auto q = Quantity::Parse(text);
  if (!q) return Fail(q.error().Wrap("couldn't parse " + std::string(what) + " \"" + std::string(text) + "\""));
  return q;
}

}  // namespace

// Assigns through the shared pointer instead of replacing it, so copies made earlier see the new
// list too.
Result<void> StringArray::Set(std::string_view text) {
  *items_ = SplitKeepEmpty(text, ',');
  return {};
}

std::string StringArray::String() const {
  std::string out;
  for (size_t i = 0; i < items_->size(); ++i) {
    if (i > 0) out += ',';
    out += (*items_)[i];
  }
  return out;
}

std::string DefaultKessaroImage() {
  std::string registry = KL_ENGINE_IMAGE_REGISTRY;
  std::string version = KL_ENGINE_IMAGE_VERSION;
  // Each part falls back on its own: a build that sets only the version to "v1" gets
  // "kessaro/kessaro:v1".
  if (registry.empty()) registry = "kessaro";
  if (version.empty()) version = "latest";
  return registry + "/kessaro:" + version;
}

Options NewInstallOptions() {
  Options o;
  o.Namespace = std::string(kDefaultKessaroNamespace);
  o.Image = DefaultKessaroImage();
  o.PodAnnotations = NewMap();
  o.PodLabels = NewMap();
  o.ServiceAccountAnnotations = NewMap();
  // Quantities stay as text here; a malformed one is reported only when AsKessaroOptions parses
  // it.
  o.KessaroPodCPURequest = std::string(kDefaultKessaroPodCPURequest);
  o.KessaroPodMemRequest = std::string(kDefaultKessaroPodMemRequest);
  o.KessaroPodCPULimit = std::string(kDefaultKessaroPodCPULimit);
  o.KessaroPodMemLimit = std::string(kDefaultKessaroPodMemLimit);
  o.NodeAgentPodCPURequest = std::string(kDefaultNodeAgentPodCPURequest);
  o.NodeAgentPodMemRequest = std::string(kDefaultNodeAgentPodMemRequest);
  o.NodeAgentPodCPULimit = std::string(kDefaultNodeAgentPodCPULimit);
  o.NodeAgentPodMemLimit = std::string(kDefaultNodeAgentPodMemLimit);
  o.BackupStorageConfig = NewMap();
  o.VolumeSnapshotConfig = NewMap();
  o.UseVolumeSnapshots = true;
  o.UploaderType = std::string(kDefaultUploaderType);
  return o;
}

Result<std::string> ReadFileAbsolute(std::string_view path, std::size_t max_bytes) {
  std::string absolute;
  if (!path.empty() && path[0] == '/') {
    absolute = filepath::Clean(path);
  } else {
    std::string cwd(4096, '\0');
    // A working directory too long for the buffer makes getcwd fail, and that error is returned
    // instead of a cut path.
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Fail("getwd: " + ErrnoText(errno));
    // Drops the NUL bytes after the path. Left in, they would sit before the appended part, and
    // c_str() would end at the directory.
    cwd.resize(std::strlen(cwd.c_str()));
    absolute = filepath::Clean(cwd + "/" + std::string(path));
  }
  int fd = ::open(absolute.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + absolute + ": " + ErrnoText(errno));
  std::string data;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail("read " + absolute + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    // Subtracting avoids overflow: data never grows past max_bytes, so the difference cannot wrap,
    // while a sum could near the default maximum. With a limit of 10 and 8 bytes held, 2 more are
    // accepted and 3 are refused.
    if (static_cast<size_t>(n) > max_bytes - data.size()) {
      ::close(fd);
      return Fail("read " + absolute + ": file is larger than " + std::to_string(max_bytes) + " bytes");
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<ResourceRequirements> ParseResourceRequirements(std::string_view cpu_request, std::string_view mem_request,
                                                       std::string_view cpu_limit, std::string_view mem_limit) {
  auto cpu_req = ParseNamed(cpu_request, "CPU request");
  if (!cpu_req) return Fail(cpu_req.error());
  auto mem_req = ParseNamed(mem_request, "memory request");
  if (!mem_req) return Fail(mem_req.error());
  auto cpu_lim = ParseNamed(cpu_limit, "CPU limit");
  if (!cpu_lim) return Fail(cpu_lim.error());
  auto mem_lim = ParseNamed(mem_limit, "memory limit");
  if (!mem_lim) return Fail(mem_lim.error());

  // Stands for "no bound" in the checks and the output below.
  const Quantity unbounded = *Quantity::Parse("0");
  auto is_unbounded = [&](const Quantity& q) { return q.Identical(unbounded); };
  // An unbounded limit has to skip the comparison, or a request of "500m" with limit "0" would be
  // refused as too large. Equal values pass.
  if (!is_unbounded(*cpu_lim) && cpu_req->Cmp(*cpu_lim) > 0) {
    return Fail("CPU request \"" + std::string(cpu_request) + "\" must be less than or equal to CPU limit \"" +
                std::string(cpu_limit) + "\"");
  }
  if (!is_unbounded(*mem_lim) && mem_req->Cmp(*mem_lim) > 0) {
    return Fail("Memory request \"" + std::string(mem_request) + "\" must be less than or equal to Memory limit \"" +
                std::string(mem_limit) + "\"");
  }
  ResourceRequirements out;
  // Unbounded means no entry, not a zero entry. CPU "500m" to "1" with memory "0" to "0" gives
  // requests {cpu: 500m} and limits {cpu: 1}. Where only a limit is present, Kubernetes uses it as
  // the request too.
  if (!is_unbounded(*cpu_req)) out.requests["cpu"] = *cpu_req;
  if (!is_unbounded(*mem_req)) out.requests["memory"] = *mem_req;
  if (!is_unbounded(*cpu_lim)) out.limits["cpu"] = *cpu_lim;
  if (!is_unbounded(*mem_lim)) out.limits["memory"] = *mem_lim;
  return out;
}

Result<KessaroOptions> Options::AsKessaroOptions() const {
  KessaroOptions k;
  if (!SecretFile.empty() && !NoSecret) {
    auto data = ReadFileAbsolute(SecretFile);
    if (!data) return Fail(data.error());
    k.SecretData = std::move(*data);
  }
  // CACertData is a plain string, so an empty file and no file give the same result here, unlike
  // the secret.
  if (!CACertFile.empty()) {
    auto data = ReadFileAbsolute(CACertFile);
    if (!data) return Fail(data.error());
    k.CACertData = std::move(*data);
  }
  auto server =
      ParseResourceRequirements(KessaroPodCPURequest, KessaroPodMemRequest, KessaroPodCPULimit, KessaroPodMemLimit);
  if (!server) return Fail(server.error());
  auto agent = ParseResourceRequirements(NodeAgentPodCPURequest, NodeAgentPodMemRequest, NodeAgentPodCPULimit,
                                         NodeAgentPodMemLimit);
  if (!agent) return Fail(agent.error());

  // A field missing from this list still compiles and silently keeps its default, so a new option
  // needs a line here. DryRun, Wait and CRDsOnly have no counterpart in KessaroOptions and stay
  // behind.
  k.Namespace = Namespace;
  k.Image = Image;
  k.ProviderName = ProviderName;
  k.Bucket = BucketName;
  k.Prefix = Prefix;
  k.PodAnnotations = PodAnnotations.SharedData();
  k.PodLabels = PodLabels.SharedData();
  k.ServiceAccountAnnotations = ServiceAccountAnnotations.SharedData();
  k.ServiceAccountName = ServiceAccountName;
  k.KessaroPodResources = std::move(*server);
  k.NodeAgentPodResources = std::move(*agent);
  k.RestoreOnly = RestoreOnly;
  k.UseNodeAgent = UseNodeAgent;
  k.UseNodeAgentWindows = UseNodeAgentWindows;
  k.PrivilegedNodeAgent = PrivilegedNodeAgent;
  k.UseVolumeSnapshots = UseVolumeSnapshots;
  k.BSLConfig = BackupStorageConfig.SharedData();
  k.VSLConfig = VolumeSnapshotConfig.SharedData();
  k.DefaultRepoMaintenanceFrequency = DefaultRepoMaintenanceFrequency;
  k.GarbageCollectionFrequency = GarbageCollectionFrequency;
  k.PodVolumeOperationTimeout = PodVolumeOperationTimeout;
  k.Plugins = Plugins;
  k.NoDefaultBackupLocation = NoDefaultBackupLocation;
  // The result always holds at least one item; empty text gives a single empty one.
  k.Features = SplitKeepEmpty(Features, ',');
  k.DefaultVolumesToFsBackup = DefaultVolumesToFsBackup;
  k.UploaderType = UploaderType;
  k.DefaultSnapshotMoveData = DefaultSnapshotMoveData;
  k.DisableInformerCache = DisableInformerCache;
  k.ScheduleSkipImmediately = ScheduleSkipImmediately;
  k.PodResources = PodResources;
  k.KeepLatestMaintenanceJobs = KeepLatestMaintenanceJobs;
  k.BackupRepoConfigMap = BackupRepoConfigMap;
  k.RepoMaintenanceJobConfigMap = RepoMaintenanceJobConfigMap;
  k.NodeAgentConfigMap = NodeAgentConfigMap;
  k.ItemBlockWorkerCount = ItemBlockWorkerCount;
  return k;
}

}  // namespace kl::installer
