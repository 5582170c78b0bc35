// The slice of a Kubernetes API client that the runtime needs, in roles: reads (Reader), writes
// (Writer), writes of the status subresource (StatusWriter) and watches (WatchSource) of generic JSON
// objects addressed by group/version/kind. A component takes the roles it uses: the cache serves
// reads only, a reconciler that only reports progress gets a StatusWriter. The operator adapts its
// real client onto all four (ApiClient); tests use fakes or the simulator.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "kube/options.h"
#include "kube/scheme.h"
#include "kube/watch_event.h"

namespace kl::runtime {

using Json = nlohmann::json;
using kube::GroupVersionKind;

// Call options, watch events and patch types are the client's own vocabulary.
using kube::ListOptions;
using kube::PatchType;
using kube::WatchEvent;
using kube::WatchEventType;
using kube::WatchOptions;

struct ObjectList {
  std::vector<Json> items;
  std::string resource_version;
  std::string continue_token;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<Json> Get(const GroupVersionKind& gvk, const std::string& namespace_name,
                           const std::string& name) = 0;
  // An empty namespace lists all namespaces (or a cluster-scoped kind).
  virtual Result<ObjectList> List(const GroupVersionKind& gvk, const std::string& namespace_name,
                                  const ListOptions& options) = 0;
};

// Writes of whole objects. Where the kind has a status subresource the API server keeps the stored
// status on these writes, whatever the object carries: status goes through a StatusWriter.
class Writer {
 public:
  virtual ~Writer() = default;
  // The namespace comes from the object's metadata.
  virtual Result<Json> Create(const GroupVersionKind& gvk, const Json& object) = 0;
  virtual Result<Json> Update(const GroupVersionKind& gvk, const Json& object) = 0;
  virtual Result<Json> Patch(const GroupVersionKind& gvk, const std::string& namespace_name, const std::string& name,
                             PatchType type, const Json& patch) = 0;
  virtual Result<void> Delete(const GroupVersionKind& gvk, const std::string& namespace_name,
                              const std::string& name) = 0;
};

// Writes through the status subresource (PUT and PATCH of .../status): the API server takes the
// object's status and keeps everything else as stored.
class StatusWriter {
 public:
  virtual ~StatusWriter() = default;
  // The namespace and name come from the object's metadata; answers the object as stored.
  virtual Result<Json> UpdateStatus(const GroupVersionKind& gvk, const Json& object) = 0;
  virtual Result<Json> PatchStatus(const GroupVersionKind& gvk, const std::string& namespace_name,
                                   const std::string& name, PatchType type, const Json& patch) = 0;
};

class WatchSource {
 public:
  virtual ~WatchSource() = default;
  // Streams events to `on_event` until the server ends the stream (success), `on_event` returns
  // false or `stop` is requested (success), or the stream fails (error; an HTTP error status is an
  // API error, so a 410 is seen by IsGone). The handler may move the event's object.
  virtual Result<void> Watch(const GroupVersionKind& gvk, const std::string& namespace_name,
                             const WatchOptions& options, const std::function<bool(WatchEvent&)>& on_event,
                             std::stop_token stop) = 0;
};

// The whole client: every role.
class ApiClient : public Reader, public Writer, public StatusWriter, public WatchSource {};

}  // namespace kl::runtime
