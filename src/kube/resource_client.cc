/*
 * Turns the verbs of one resource into HTTP requests: each operation builds a path, adds the
 * query, body and media types it needs, and hands the request to the shared RestClient. Answers
 * that carry an object pass through Call and Decode, deletes discard the answer's body, and a
 * watch keeps its stream open in a Watcher. The methods are const and change no member, so
 * narrowing to a namespace yields a new client on the same RestClient, with the same connections
 * and rate limit.
 */
#include "kube/resource_client.h"

#include "base/gofmt.h"
#include "kube/go_json.h"
#include "kube/object.h"
#include "net/url.h"

namespace kl::kube {
namespace {

// Replaces the parser's own error with a kDecode one, so a caller can tell an unreadable answer
// from a transport failure.
Result<nlohmann::json> Decode(const std::string& body) {
  auto j = ParseJson(body);
  if (!j) return Fail(Error::OfKind(ErrorKind::kDecode, "unable to decode the server's answer as JSON"));
  return std::move(*j);
}

}  // namespace

ResourceClient::ResourceClient(std::shared_ptr<RestClient> rest, GroupVersionResource gvr, std::string ns)
    : rest_(std::move(rest)), gvr_(std::move(gvr)), ns_(std::move(ns)) {}

ResourceClient ResourceClient::Namespace(std::string ns) const { return {rest_, gvr_, std::move(ns)}; }

// The empty group is the core API, which lives under /api: version v1, namespace a, resource pods
// and name x give /api/v1/namespaces/a/pods/x. Namespace and name are percent-encoded; the other
// parts go in as given and must already be fit for a URL.
std::string ResourceClient::Path(const std::string& name, const std::string& subresource) const {
  std::string p = gvr_.group.empty() ? "/api/" + gvr_.version : "/apis/" + gvr_.group + "/" + gvr_.version;
  if (!ns_.empty()) p += "/namespaces/" + net::PercentEncode(ns_);
  p += "/" + gvr_.resource;
  if (!name.empty()) p += "/" + net::PercentEncode(name);
  if (!subresource.empty()) p += "/" + subresource;
  return p;
}

// The path in req must be complete by now; name goes into the RequestInfo and does not alter the
// request.
Result<nlohmann::json> ResourceClient::Call(HttpRequest req, const std::string& name) const {
  RequestInfo info{req.method, gvr_.group, gvr_.resource, name};
  auto body = rest_->Do(req, info);
  if (!body) return Fail(body.error());
  return Decode(*body);
}

Result<nlohmann::json> ResourceClient::Get(const std::string& name, const std::string& subresource) const {
  // With an empty name Path() would yield the collection, turning the get into a list.
  if (name.empty()) return Fail("resource name may not be empty");
  HttpRequest req;
  req.path = Path(name, subresource);
  return Call(std::move(req), name);
}

Result<nlohmann::json> ResourceClient::List(const ListOptions& options) const {
  HttpRequest req;
  req.path = Path();
  req.query = ToQuery(options);
  if (options.metadata_only) req.accept = kAcceptPartialObjectMetadataList;
  auto list = Call(std::move(req), "");
  if (!list) return list;
  if (options.metadata_only) {
    // A server without the conversion sent whole objects.
    if (auto it = list->find("items"); it != list->end() && it->is_array()) {
      for (auto& item : *it) ToPartialObjectMetadata(item);
    }
  }
  return list;
}

// Posts to the collection of this client's namespace, whatever namespace the object itself names.
Result<nlohmann::json> ResourceClient::Create(const nlohmann::json& object, const WriteOptions& options) const {
  HttpRequest req;
  req.method = "POST";
  req.path = Path();
  req.query = ToQuery(options);
  req.content_type = "application/json";
  req.body = object.dump();
  return Call(std::move(req), ConstObject(object).Name());
}

// The name comes from the object, so the path and the body cannot disagree about it.
Result<nlohmann::json> ResourceClient::Put(const nlohmann::json& object, const WriteOptions& options,
                                           const std::string& subresource) const {
  std::string name = ConstObject(object).Name();
  if (name.empty()) return Fail("resource name may not be empty");
  HttpRequest req;
  req.method = "PUT";
  req.path = Path(name, subresource);
  req.query = ToQuery(options);
  req.content_type = "application/json";
  req.body = object.dump();
  return Call(std::move(req), name);
}

Result<nlohmann::json> ResourceClient::Update(const nlohmann::json& object, const WriteOptions& options) const {
  return Put(object, options, "");
}

Result<nlohmann::json> ResourceClient::UpdateStatus(const nlohmann::json& object, const WriteOptions& options) const {
  return Put(object, options, "status");
}

Result<nlohmann::json> ResourceClient::Patch(const std::string& name, PatchType type, const std::string& data,
                                             const WriteOptions& options, const std::string& subresource) const {
  if (name.empty()) return Fail("resource name may not be empty");
  HttpRequest req;
  req.method = "PATCH";
  req.path = Path(name, subresource);
  req.query = ToQuery(options);
  // The patch type decides just the Content-Type; data is sent unchanged and must already be in
  // that format.
  req.content_type = ContentType(type);
  req.body = data;
  return Call(std::move(req), name);
}

Result<void> ResourceClient::Delete(const std::string& name, const DeleteOptions& options) const {
  // Without this check an empty name would address the collection and delete far more than one
  // object.
  if (name.empty()) return Fail("resource name may not be empty");
  HttpRequest req;
  req.method = "DELETE";
  req.path = Path(name);
  req.body = DeleteBody(options);
  if (!req.body.empty()) req.content_type = "application/json";
  auto r = rest_->Do(req, RequestInfo{"DELETE", gvr_.group, gvr_.resource, name});
  if (!r) return Fail(r.error());
  return {};
}

// Within the client's scope, what gets deleted is narrowed by nothing but the query built from
// list_options.
Result<void> ResourceClient::DeleteCollection(const DeleteOptions& options, const ListOptions& list_options) const {
  HttpRequest req;
  req.method = "DELETE";
  req.path = Path();
  req.query = ToQuery(list_options);
  req.body = DeleteBody(options);
  if (!req.body.empty()) req.content_type = "application/json";
  auto r = rest_->Do(req, RequestInfo{"DELETE", gvr_.group, gvr_.resource, ""});
  if (!r) return Fail(r.error());
  return {};
}

Result<std::unique_ptr<Watcher>> ResourceClient::Watch(const WatchOptions& options) const {
  HttpRequest req;
  req.path = Path();
  req.query = ToQuery(options);
  // Each watch event carries a single object, hence the media type for one object and not the list
  // form used by List.
  if (options.metadata_only) req.accept = kAcceptPartialObjectMetadata;
  RequestInfo info{"GET", gvr_.group, gvr_.resource, ""};
  auto stream = rest_->Stream(req, info);
  if (!stream) return Fail(stream.error());
  return std::make_unique<Watcher>(std::move(*stream), options.metadata_only);
}

Result<DynamicClient> DynamicClient::New(RestConfig config) {
  auto rest = RestClient::New(std::move(config));
  if (!rest) return Fail(rest.error());
  return DynamicClient(std::move(*rest));
}

}  // namespace kl::kube
