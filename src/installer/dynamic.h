// What the installer needs from a cluster: dynamic resource clients for generic objects, and
// reads of CustomResourceDefinitions. The Kubernetes client layer is adapted to these.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kube/options.h"
#include "kube/watch_event.h"

namespace kl::installer {

struct GetOptions {
  std::string resource_version;
};

// Call options, patch types and watch events are the Kubernetes vocabulary's own.
using kube::DeleteOptions;
using kube::ListOptions;
using kube::PatchType;
using kube::WatchEvent;
using kube::WatchEventType;
using kube::WatchOptions;
// An update's options: the field manager (and dry run).
using UpdateOptions = kube::WriteOptions;

class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // The next event; nullopt once the stream has ended.
  virtual Result<std::optional<WatchEvent>> Next() = 0;
  virtual void Stop() = 0;
};

// A client bound to one resource of one group/version and, for namespaced resources, one
// namespace.
class Dynamic {
 public:
  virtual ~Dynamic() = default;
  virtual Result<nlohmann::json> Create(const nlohmann::json& object) = 0;
  virtual Result<void> Delete(std::string_view name, const DeleteOptions& options) = 0;
  virtual Result<nlohmann::json> Get(std::string_view name, const GetOptions& options) = 0;
  virtual Result<nlohmann::json> List(const ListOptions& options) = 0;
  virtual Result<nlohmann::json> Patch(std::string_view name, PatchType type, std::string_view patch) = 0;
  virtual Result<nlohmann::json> UpdateStatus(const nlohmann::json& object, const UpdateOptions& options) = 0;
  virtual Result<std::unique_ptr<WatchStream>> Watch(const WatchOptions& options) = 0;
};

// Description of an API resource. The installer fills only the name and the scope.
struct ApiResource {
  std::string name;
  std::string singularName;
  bool namespaced = false;
  std::string group;
  std::string version;
  std::string kind;
};

// Opaque to the installer, which never uses it.
class DynamicInformerFactory {
 public:
  virtual ~DynamicInformerFactory() = default;
};

class DynamicFactory {
 public:
  virtual ~DynamicFactory() = default;
  virtual Result<std::unique_ptr<Dynamic>> ClientForGroupVersionResource(std::string_view group,
                                                                         std::string_view version,
                                                                         const ApiResource& resource,
                                                                         std::string_view ns) = 0;
  virtual std::shared_ptr<DynamicInformerFactory> DynamicSharedInformerFactory() = 0;
};

// Reads of CustomResourceDefinitions through the cluster client.
class CrdGetter {
 public:
  virtual ~CrdGetter() = default;
  // version is "v1" or "v1beta1" of apiextensions.k8s.io; API errors keep their status.
  virtual Result<nlohmann::json> Get(std::string_view version, std::string_view name) = 0;
};

}  // namespace kl::installer
