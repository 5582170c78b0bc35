// Writes: create, update, delete and what follows deletions (garbage collection, foreground
// deletion, namespace termination, CRD clean-up and establishment).
#include <algorithm>

#include "kubesim/object_meta.h"
#include "kubesim/store.h"

namespace kl::kubesim {
namespace {

// Type keys read "group/resource", so kNsKey starts with a slash because the core group is empty.
// They are compared with ResourceType::Key() and used as the first argument of Find, so all three
// must share one format.
const char* kCrdKey = "apiextensions.k8s.io/customresourcedefinitions";
const char* kNsKey = "/namespaces";
const char* kCrdCleanup = "customresourcecleanup.apiextensions.k8s.io";

// Works on a copy without the two metadata fields that can differ while the content is the same.
// UpdateLocked compares two such copies to recognise an update that changes nothing.
json Stripped(json o) {
  if (o.contains("metadata")) {
    o["metadata"].erase("resourceVersion");
    o["metadata"].erase("managedFields");
  }
  return o;
}

// Picks the part of an object whose change raises metadata.generation. For custom types that is
// everything outside metadata, less status when status is a subresource; without the subresource,
// a status change counts too. For other types only spec counts, and a missing spec becomes null,
// so two objects without one compare equal.
json GenerationView(const json& o, const ResourceType& type) {
  if (type.custom) {
    json v = o;
    v.erase("metadata");
    if (type.status_subresource) v.erase("status");
    return v;
  }
  return o.value("spec", json());
}

}  // namespace

Outcome<json> Store::Create(const ResourceType& type, const std::string& ns, json object, bool dry_run) {
  std::lock_guard lock(mu_);
  auto out = CreateLocked(type, ns, std::move(object), dry_run);
  // CreateLocked may have queued a CRD with a new deadline, so whoever waits on timer_cv_ has to
  // look at the queue again. The wake-up is sent after every create, including failed ones, so
  // waiters must tolerate finding nothing new.
  timer_cv_.notify_all();
  return out;
}

Outcome<json> Store::Update(const ResourceType& type, const std::string& ns, const std::string& name, json object,
                            bool status, bool dry_run) {
  std::lock_guard lock(mu_);
  return UpdateLocked(type, ns, name, std::move(object), status, dry_run);
}

Outcome<json> Store::Delete(const ResourceType& type, const std::string& ns, const std::string& name,
                            const DeleteOptions& options) {
  std::lock_guard lock(mu_);
  // The namespace is blanked here for cluster-scoped types because DeleteLocked uses its argument
  // as given. UpdateLocked does the same blanking itself, so Update passes the namespace straight
  // through.
  return DeleteLocked(type, type.namespaced ? ns : "", name, options);
}

// The caller holds mu_. Every check comes before the first store change, so an error leaves the
// store as it was, and a dry run can return the fully prepared object just before Commit.
Outcome<json> Store::CreateLocked(const ResourceType& type, const std::string& url_ns, json object, bool dry_run) {
  if (!object.is_object()) return Err(BadRequest("the body of the request must be a JSON object"));
  if (!object.contains("metadata") || !object["metadata"].is_object()) object["metadata"] = json::object();
  auto& md = object["metadata"];
  std::string ns;
  if (type.namespaced) {
    std::string body_ns = md.value("namespace", "");
    // Only two non-empty, different namespaces are an error. Otherwise the URL's namespace is
    // used, then the body's, then "default": an empty URL namespace with "team-a" in the body
    // gives "team-a". The result is written back to the object, so a stored namespaced object
    // carries its namespace.
    if (!body_ns.empty() && !url_ns.empty() && body_ns != url_ns) {
      return Err(BadRequest("the namespace of the provided object does not match the namespace sent on the request"));
    }
    ns = url_ns.empty() ? body_ns : url_ns;
    if (ns.empty()) ns = "default";
    md["namespace"] = ns;
  } else {
    md.erase("namespace");
  }
  if (!md.value("resourceVersion", "").empty()) {
    return Err(ApiError{500, "", "resourceVersion should not be set on objects to be created", nullptr});
  }
  std::string name = md.value("name", "");
  if (name.empty()) {
    std::string prefix = md.value("generateName", "");
    if (prefix.empty()) {
      return Err(Invalid(type.kind, type.group, "", "metadata.name", "FieldValueRequired",
                         "Required value: name or generateName is required"));
    }
    // The cut is made before the suffix is added, so the random part is kept whole: a 70-character
    // generateName loses its last 12 characters.
    if (prefix.size() > 58) prefix.resize(58);
    // Tries at most eight suffixes. If all of them are taken, the last candidate stays in name and
    // the existence check further down answers AlreadyExists.
    for (int attempt = 0; attempt < 8; ++attempt) {
      name = prefix + RandomSuffix();
      if (!Find(type.Key(), ns, name)) break;
    }
    md["name"] = name;
  }
  // The namespace must exist and must not be terminating. Refusing new content here lets a
  // namespace deletion finish: DeleteLocked gathers the content once, and after that the number of
  // objects can only fall.
  if (type.namespaced) {
    auto nso = Find(kNsKey, "", ns);
    if (!nso) return Err(NotFound("namespaces", "", ns));
    if ((*nso)["metadata"].contains("deletionTimestamp")) {
      ApiError e = Forbidden(type.resource, type.group, name,
                             "unable to create new content in namespace " + ns + " because it is being terminated");
      e.details["causes"] = json::array({{{"reason", "NamespaceTerminating"},
                                          {"message", "namespace " + ns + " is being terminated"},
                                          {"field", "metadata.namespace"}}});
      return Err(e);
    }
  }
  if (Find(type.Key(), ns, name)) return Err(AlreadyExists(type.resource, type.group, name));
  if (type.custom) {
    // New instances are refused once their CRD is being deleted, for the same reason as in a
    // terminating namespace: CheckCrdCleanup waits for the type's bucket to become empty.
    auto crd = Find(kCrdKey, "", type.resource + "." + type.group);
    if (crd && (*crd)["metadata"].contains("deletionTimestamp")) {
      return Err(MethodNotSupported("create", type.resource, type.group));
    }
  }
  if (type.Key() == kCrdKey) {
    // The name has to be plural plus group, for example "widgets.example.com" for plural "widgets"
    // in group "example.com". The instance check above and AfterRemoval rebuild this name from the
    // type to find the CRD, so any other name would break those lookups.
    auto t = TypeFromCrd(object);
    if (!t || name != t->resource + "." + t->group) {
      return Err(Invalid(type.kind, type.group, name, "metadata.name", "FieldValueInvalid",
                         "Invalid value: \"" + name + "\": must be spec.names.plural+\".\"+spec.group"));
    }
  }

  object["apiVersion"] = type.ApiVersion();
  object["kind"] = type.kind;
  // From here on server-set fields replace whatever the client sent. Erasing deletionTimestamp
  // means that no object starts its life already being deleted. Finalizers and owner references
  // from the request are kept.
  md["uid"] = NewUid();
  md["creationTimestamp"] = NowRfc3339();
  md.erase("deletionTimestamp");
  md.erase("deletionGracePeriodSeconds");
  if (type.tracks_generation) {
    md["generation"] = 1;
  } else {
    md.erase("generation");
  }
  // This has to run before the namespace and CRD branches below, which fill in an initial status
  // of their own that would otherwise be erased.
  if (type.status_subresource) object.erase("status");
  if (type.resource == "namespaces" && type.group.empty()) {
    md["labels"]["kubernetes.io/metadata.name"] = name;
    // This is the namespace's spec.finalizers list, separate from metadata.finalizers.
    // CheckNamespace empties it once the last object in a terminating namespace is gone.
    object["spec"]["finalizers"] = json::array({"kubernetes"});
    object["status"] = {{"phase", "Active"}};
  }
  if (type.resource == "secrets" && type.group.empty() && object.contains("stringData")) {
    // Entries of stringData overwrite entries of data with the same key. A value that is not a
    // string is encoded as its JSON text, so the number 5 is stored as "NQ==".
    for (auto& [k, v] : object["stringData"].items()) {
      object["data"][k] = Base64Encode(v.is_string() ? v.get<std::string>() : v.dump());
    }
    object.erase("stringData");
    if (!object.contains("type")) object["type"] = "Opaque";
  }
  if (type.resource == "secrets" && type.group.empty() && !object.contains("type")) object["type"] = "Opaque";
  if (type.Key() == kCrdKey) {
    auto t = TypeFromCrd(object);
    json stored_versions = json::array();
    for (const auto& v : object["spec"].value("versions", json::array())) {
      if (v.value("storage", false)) stored_versions.push_back(v.value("name", ""));
    }
    // Replaces any status the client sent. Names stay blank and conditions empty until
    // EstablishCrd fills them in, while storedVersions already lists each version marked as
    // storage.
    object["status"] = {{"acceptedNames", {{"plural", ""}, {"kind", ""}}},
                        {"conditions", json::array()},
                        {"storedVersions", stored_versions}};
  }
  if (dry_run) return object;
  Commit(type, ns, name, nullptr, &object, "ADDED");
  if (type.Key() == kCrdKey) {
    RegisterCrdType(object);
    // A zero delay establishes the CRD within this call, giving an ADDED write followed by a
    // MODIFIED one, and the object is read again so that the caller sees the established state. A
    // positive delay queues the name, and a negative one leaves the CRD unestablished.
    if (options_.crd_establish_delay.count() == 0) {
      EstablishCrd(name);
      object = *Find(kCrdKey, "", name);
    } else if (options_.crd_establish_delay.count() > 0) {
      establish_queue_.emplace(std::chrono::steady_clock::now() + options_.crd_establish_delay, name);
    }
  }
  return object;
}

// Builds the object to store in next, either from the stored object (status update) or from the
// request with server-owned fields put back. The order at the end matters: an unchanged object
// returns first, then a dry run, then an update that completes a pending deletion, and only then a
// normal write.
Outcome<json> Store::UpdateLocked(const ResourceType& type, const std::string& url_ns, const std::string& name,
                                  json object, bool status, bool dry_run) {
  std::string ns = type.namespaced ? url_ns : "";
  auto old = Find(type.Key(), ns, name);
  if (!old) return Err(NotFound(type.resource, type.group, name));
  if (!object.is_object()) return Err(BadRequest("the body of the request must be a JSON object"));
  if (!object.contains("metadata") || !object["metadata"].is_object()) object["metadata"] = json::object();
  auto& md = object["metadata"];
  std::string body_name = md.value("name", "");
  if (!body_name.empty() && body_name != name) {
    return Err(BadRequest("the name of the object (" + body_name + ") does not match the name on the URL (" + name + ")"));
  }
  if (type.namespaced) {
    std::string body_ns = md.value("namespace", "");
    if (!body_ns.empty() && body_ns != ns) {
      return Err(BadRequest("the namespace of the provided object does not match the namespace sent on the request"));
    }
  }
  const json& old_md = (*old)["metadata"];
  std::string rv = md.value("resourceVersion", "");
  // A resourceVersion in the request must equal the stored one, otherwise the writer worked from a
  // stale copy and gets a Conflict. Leaving it empty makes the update unconditional, except for
  // custom objects and CRDs, which must send one.
  if (!rv.empty() && rv != old_md.value("resourceVersion", "")) return Err(Conflict(type.resource, type.group, name));
  if (rv.empty() && (type.custom || type.Key() == kCrdKey)) {
    return Err(Invalid(type.kind, type.group, name, "metadata.resourceVersion", "FieldValueInvalid",
                       "Invalid value: 0x0: must be specified for an update"));
  }
  std::string body_uid = md.value("uid", "");
  // Catches an object that was deleted and created again under the same name: the name matches but
  // the uid does not.
  if (!body_uid.empty() && body_uid != old_md.value("uid", "")) {
    return Err(Conflict(type.resource, type.group, name,
                        "Precondition failed: UID in precondition: " + body_uid + ", UID in object meta: " +
                            old_md.value("uid", "")));
  }

  json next;
  if (status) {
    // A status update takes nothing but status from the request, so changes to spec, labels or
    // finalizers in the same body are ignored. A body without status removes the stored one.
    next = *old;
    if (object.contains("status")) {
      next["status"] = object["status"];
    } else {
      next.erase("status");
    }
  } else {
    next = std::move(object);
    // The counterpart of the branch above: for types with a status subresource, a plain update
    // keeps the stored status whatever the body says.
    if (type.status_subresource) {
      if (old->contains("status")) {
        next["status"] = (*old)["status"];
      } else {
        next.erase("status");
      }
    }
    auto& nmd = next["metadata"];
    // Each of these fields is copied from the stored object, or erased when the stored object
    // lacks it. A client can therefore neither start nor cancel a deletion through an update, nor
    // choose its own generation.
    for (const char* keep : {"uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds", "generation"}) {
      if (old_md.contains(keep)) {
        nmd[keep] = old_md[keep];
      } else {
        nmd.erase(keep);
      }
    }
    nmd["name"] = name;
    if (type.namespaced) nmd["namespace"] = ns;
    // During deletion finalizers may be removed but not added. With "a" and "b" stored, a request
    // with just "a" passes, while one with "a" and "c" is rejected because of "c".
    if (old_md.contains("deletionTimestamp")) {
      auto before = Finalizers(*old);
      for (const auto& f : Finalizers(next)) {
        if (std::find(before.begin(), before.end(), f) == before.end()) {
          return Err(Invalid(type.kind, type.group, name, "metadata.finalizers", "FieldValueForbidden",
                             "Forbidden: no new finalizers can be added if the object is being deleted, found new "
                             "finalizers []string{\"" + f + "\"}"));
        }
      }
    }
    // Runs after the stored generation was put back, so the step is always one from the stored
    // value. For a built-in type at generation 3, a spec change gives 4 and a label change leaves
    // 3.
    if (type.tracks_generation && GenerationView(next, type) != GenerationView(*old, type)) {
      nmd["generation"] = old_md.value("generation", 0) + 1;
    }
  }
  next["apiVersion"] = type.ApiVersion();
  next["kind"] = type.kind;
  // An update that changes nothing skips Commit, so it records no write and no watch event.
  // apiVersion and kind are set just before so that both sides are compared at the same served
  // version.
  if (Stripped(next) == Stripped(WithVersion(*old, type))) return WithVersion(*old, type);
  if (dry_run) return next;
  // Taking away the last finalizer of an object marked for deletion completes that deletion, so
  // the object is removed and not written. The answer gets the stored resourceVersion because next
  // itself is never committed and the request may have left the field empty.
  if (next["metadata"].contains("deletionTimestamp") && Finalizers(next).empty()) {
    next["metadata"]["resourceVersion"] = old_md.value("resourceVersion", "");
    RemoveLocked(type, ns, name);
    return next;
  }
  Commit(type, ns, name, old, &next, "MODIFIED");
  if (type.Key() == kCrdKey) RegisterCrdType(next);
  // Dependents that dropped a blocking owner reference may release a foreground deletion.
  for (const auto& owner : old_md.value("ownerReferences", json::array())) CheckForeground(owner.value("uid", ""));
  return next;
}

// Either removes the object at once or, when something must happen first, marks it with
// deletionTimestamp and leaves the removal to a later step. It calls itself for namespace content,
// custom objects and dependents. The recursion ends because an object already marked returns early
// and one already removed gives NotFound.
Outcome<json> Store::DeleteLocked(const ResourceType& type, const std::string& ns, const std::string& name,
                                  const DeleteOptions& options) {
  auto old = Find(type.Key(), ns, name);
  if (!old) return Err(NotFound(type.resource, type.group, name));
  const json& old_md = (*old)["metadata"];
  if (options.precondition_uid && *options.precondition_uid != old_md.value("uid", "")) {
    return Err(Conflict(type.resource, type.group, name,
                        "Precondition failed: UID in precondition: " + *options.precondition_uid +
                            ", UID in object meta: " + old_md.value("uid", "")));
  }
  if (options.precondition_resource_version &&
      *options.precondition_resource_version != old_md.value("resourceVersion", "")) {
    return Err(Conflict(type.resource, type.group, name,
                        "Precondition failed: ResourceVersion in precondition: " +
                            *options.precondition_resource_version +
                            ", ResourceVersion in object meta: " + old_md.value("resourceVersion", "")));
  }
  bool is_namespace = type.Key() == kNsKey;
  if (is_namespace) {
    if (name == "default" || name == "kube-system" || name == "kube-public") {
      return Err(Forbidden("namespaces", "", name, "this namespace may not be deleted"));
    }
    if (old_md.contains("deletionTimestamp")) {
      return Err(Conflict("namespaces", "", name,
                          "The system is ensuring all content is removed from this namespace.  Upon completion, this "
                          "namespace will automatically be purged by the system."));
    }
  }
  // A repeated delete returns the object unchanged, so a different propagation policy in the
  // second request has no effect. The dry-run return follows the precondition and
  // protected-namespace checks, so those errors still show.
  if (old_md.contains("deletionTimestamp")) return WithVersion(*old, type);
  if (options.dry_run) return WithVersion(*old, type);

  json next = *old;
  auto& md = next["metadata"];
  auto finalizers = Finalizers(next);
  auto add = [&](const std::string& f) {
    if (std::find(finalizers.begin(), finalizers.end(), f) == finalizers.end()) finalizers.push_back(f);
  };
  if (options.propagation_policy == "Foreground") add("foregroundDeletion");
  if (options.propagation_policy == "Orphan") add("orphan");
  if (type.Key() == kCrdKey) add(kCrdCleanup);

  // With no finalizers the object goes now, and AfterRemoval takes care of its dependents, which
  // is the Background behaviour. Namespaces never take this path, because their content has to be
  // cleared first. The old pointer keeps the removed object alive, so old_md can still be read for
  // the answer.
  if (finalizers.empty() && !is_namespace) {
    RemoveLocked(type, ns, name);
    if (type.delete_returns_object) return WithVersion(*old, type);
    json details = {{"name", name}, {"kind", type.resource}, {"uid", old_md.value("uid", "")}};
    if (!type.group.empty()) details["group"] = type.group;
    return SuccessStatus(details);
  }

  md["finalizers"] = finalizers;
  // Only a namespace can get here with an empty list, and it is stored without the field.
  if (finalizers.empty()) md.erase("finalizers");
  md["deletionTimestamp"] = NowRfc3339();
  md["deletionGracePeriodSeconds"] = 0;
  if (md.value("generation", 0) > 0) md["generation"] = md.value("generation", 0) + 1;
  if (is_namespace) next["status"]["phase"] = "Terminating";
  if (type.Key() == kCrdKey) SetCondition(next, "Terminating", "True", "InstanceDeletionInProgress", "CustomResource deletion is in progress");
  Commit(type, ns, name, old, &next, "MODIFIED");
  // The answer is taken before the cascades below, which may change this object again or remove it
  // altogether. The caller sees it as it was when marked.
  json answer = WithVersion(next, type);
  std::string uid = old_md.value("uid", "");

  if (is_namespace) {
    // The content is collected first and deleted afterwards, because DeleteLocked changes the very
    // maps this loop walks.
    std::vector<std::pair<ResourceType, std::string>> content;
    for (const auto& [key, bucket] : objects_) {
      auto t = TypeForKey(key);
      if (!t || !t->namespaced) continue;
      for (const auto& [k, obj] : bucket) {
        if ((*obj)["metadata"].value("namespace", "") == name) content.emplace_back(*t, (*obj)["metadata"].value("name", ""));
      }
    }
    for (const auto& [t, n] : content) (void)DeleteLocked(t, name, n, {});
    // Removals already trigger this check through AfterRemoval, but a namespace that was empty
    // from the start has none, so it must be checked here too. If the namespace is already gone,
    // the call does nothing.
    CheckNamespace(name);
  } else if (type.Key() == kCrdKey) {
    auto t = TypeFromCrd(*old);
    if (t) {
      std::vector<std::pair<std::string, std::string>> crs;
      for (const auto& [k, obj] : objects_[t->Key()]) {
        crs.emplace_back((*obj)["metadata"].value("namespace", ""), (*obj)["metadata"].value("name", ""));
      }
      for (const auto& [cns, cname] : crs) (void)DeleteLocked(*t, cns, cname, {});
    }
    // Covers a CRD without instances, where no removal would lead to this check.
    CheckCrdCleanup(name);
  }
  // Dependents are deleted while the owner stays, held by its foregroundDeletion finalizer. One
  // with finalizers of its own remains for now, and if its reference sets blockOwnerDeletion the
  // owner waits for it. The closing CheckForeground releases the owner when nothing blocks,
  // including when it has no dependents.
  if (options.propagation_policy == "Foreground") {
    auto deps = dependents_.count(uid) ? dependents_[uid] : std::set<Ref>{};
    for (const auto& dep : deps) {
      if (auto t = TypeForKey(dep.key)) (void)DeleteLocked(*t, dep.ns, dep.name, {});
    }
    CheckForeground(uid);
  } else if (options.propagation_policy == "Orphan") {
    // Works on a copy of the set, so that writing the dependents inside the loop cannot disturb
    // the iteration. Only references to this uid are taken out; other owners stay.
    auto deps = dependents_.count(uid) ? dependents_[uid] : std::set<Ref>{};
    for (const auto& dep : deps) {
      auto obj = Find(dep.key, dep.ns, dep.name);
      auto t = TypeForKey(dep.key);
      if (!obj || !t) continue;
      json changed = *obj;
      json refs = json::array();
      for (const auto& r : changed["metadata"]["ownerReferences"]) {
        if (r.value("uid", "") != uid) refs.push_back(r);
      }
      changed["metadata"]["ownerReferences"] = refs;
      if (refs.empty()) changed["metadata"].erase("ownerReferences");
      Commit(*t, dep.ns, dep.name, obj, &changed, "MODIFIED");
    }
    // Must come after the loop. Dropping the finalizer can remove the owner and run AfterRemoval,
    // which deletes dependents that have no owner left, so they have to be detached before that.
    DropFinalizer({type.Key(), ns, name}, "orphan");
  }
  return answer;
}

// A missing object is ignored, since a cascade may have removed it already. The local pointer
// keeps the removed object valid for AfterRemoval, which reads its uid and owner references.
void Store::RemoveLocked(const ResourceType& type, const std::string& ns, const std::string& name) {
  auto old = Find(type.Key(), ns, name);
  if (!old) return;
  Commit(type, ns, name, old, nullptr, "DELETED");
  AfterRemoval(type, ns, *old);
}

void Store::AfterRemoval(const ResourceType& type, const std::string& ns, const json& removed) {
  std::string uid = Uid(removed);
  auto deps_it = dependents_.find(uid);
  if (deps_it != dependents_.end()) {
    // A copy, because deleting a dependent can change dependents_ and run this method again for
    // that dependent's own dependents.
    auto deps = deps_it->second;
    for (const auto& dep : deps) {
      auto obj = Find(dep.key, dep.ns, dep.name);
      auto t = TypeForKey(dep.key);
      if (!obj || !t) continue;
      bool owner_left = false;
      for (const auto& r : (*obj)["metadata"].value("ownerReferences", json::array())) {
        // An owner counts as present while its uid is in by_uid_, so the removed object's uid must
        // be out of that index by now. A dependent of A and B survives the removal of A and is
        // deleted when B goes too.
        if (by_uid_.count(r.value("uid", "")) != 0) owner_left = true;
      }
      if (!owner_left) (void)DeleteLocked(*t, dep.ns, dep.name, {});
    }
  }
  for (const auto& owner : removed["metadata"].value("ownerReferences", json::array())) {
    CheckForeground(owner.value("uid", ""));
  }
  // This may have been the last object that a terminating namespace, or a CRD being deleted, was
  // waiting for. Both checks return at once if no such deletion is under way.
  if (type.namespaced) CheckNamespace(ns);
  if (type.custom) CheckCrdCleanup(type.resource + "." + type.group);
  if (type.Key() == kCrdKey) {
    if (auto t = TypeFromCrd(removed)) {
      objects_.erase(t->Key());
      types_by_key_.erase(t->Key());
    }
  }
}

// Takes one finalizer off and finishes the deletion if it was the last one on a marked object;
// otherwise the shorter list is written. If the object or the finalizer is not there nothing
// happens, so the callers can repeat their checks freely.
void Store::DropFinalizer(const Ref& ref, const std::string& finalizer) {
  auto obj = Find(ref.key, ref.ns, ref.name);
  auto t = TypeForKey(ref.key);
  if (!obj || !t) return;
  auto finalizers = Finalizers(*obj);
  auto it = std::find(finalizers.begin(), finalizers.end(), finalizer);
  if (it == finalizers.end()) return;
  finalizers.erase(it);
  if (finalizers.empty() && (*obj)["metadata"].contains("deletionTimestamp")) {
    RemoveLocked(*t, ref.ns, ref.name);
    return;
  }
  json next = *obj;
  next["metadata"]["finalizers"] = finalizers;
  Commit(*t, ref.ns, ref.name, obj, &next, "MODIFIED");
}

void Store::CheckForeground(const std::string& owner_uid) {
  auto ref_it = by_uid_.find(owner_uid);
  if (ref_it == by_uid_.end()) return;
  // Copied out of the index because DropFinalizer may remove the owner, and with it the entry that
  // the iterator points to.
  Ref ref = ref_it->second;
  auto owner = Find(ref.key, ref.ns, ref.name);
  if (!owner || !(*owner)["metadata"].contains("deletionTimestamp")) return;
  auto f = Finalizers(*owner);
  if (std::find(f.begin(), f.end(), "foregroundDeletion") == f.end()) return;
  auto deps = dependents_.find(owner_uid);
  if (deps != dependents_.end()) {
    for (const auto& dep : deps->second) {
      auto obj = Find(dep.key, dep.ns, dep.name);
      if (!obj) continue;
      for (const auto& r : (*obj)["metadata"].value("ownerReferences", json::array())) {
        // One dependent that still refers to this owner with blockOwnerDeletion set to true is
        // enough to keep it. A reference without that flag counts as false and does not hold the
        // owner back.
        if (r.value("uid", "") == owner_uid && r.value("blockOwnerDeletion", false)) return;
      }
    }
  }
  DropFinalizer(ref, "foregroundDeletion");
}

void Store::CheckNamespace(const std::string& ns) {
  auto nso = Find(kNsKey, "", ns);
  if (!nso || !(*nso)["metadata"].contains("deletionTimestamp")) return;
  for (const auto& [key, bucket] : objects_) {
    auto t = TypeForKey(key);
    if (!t || !t->namespaced) continue;
    for (const auto& [k, obj] : bucket) {
      // A single remaining object of any namespaced type keeps the namespace terminating.
      // AfterRemoval calls this method again when a namespaced object goes.
      if ((*obj)["metadata"].value("namespace", "") == ns) return;
    }
  }
  json next = *nso;
  next["spec"]["finalizers"] = json::array();
  auto t = TypeForKey(kNsKey);
  // Looks at metadata.finalizers, not the spec list just emptied. If a client's finalizer is still
  // there the namespace is only written, and the removal follows in UpdateLocked when the last one
  // is taken off.
  if (Finalizers(next).empty()) {
    RemoveLocked(*t, "", ns);
  } else {
    Commit(*t, "", ns, nso, &next, "MODIFIED");
  }
}

void Store::CheckCrdCleanup(const std::string& crd_name) {
  auto crd = Find(kCrdKey, "", crd_name);
  if (!crd || !(*crd)["metadata"].contains("deletionTimestamp")) return;
  auto t = TypeFromCrd(*crd);
  // A CRD whose definition yields no type has no bucket to wait for, so its clean-up finalizer is
  // dropped straight away.
  if (t) {
    auto bucket = objects_.find(t->Key());
    if (bucket != objects_.end() && !bucket->second.empty()) return;
  }
  DropFinalizer({kCrdKey, "", crd_name}, kCrdCleanup);
}

void Store::EstablishCrd(const std::string& name) {
  auto crd = Find(kCrdKey, "", name);
  auto t = TypeForKey(kCrdKey);
  // With a delay the CRD may have been deleted, or marked for deletion, between its creation and
  // this call, so its state is checked again here.
  if (!crd || (*crd)["metadata"].contains("deletionTimestamp")) return;
  auto ct = TypeFromCrd(*crd);
  if (!ct) return;
  json next = *crd;
  // The accepted names start as a copy of spec.names. The singular and list kind come from the
  // parsed type, so the status has both even where the spec leaves them out.
  json accepted = next["spec"]["names"];
  accepted["singular"] = ct->singular;
  accepted["listKind"] = ct->list_kind;
  next["status"]["acceptedNames"] = accepted;
  SetCondition(next, "NamesAccepted", "True", "NoConflicts", "no conflicts found");
  SetCondition(next, "Established", "True", "InitialNamesAccepted", "the initial names have been accepted");
  Commit(*t, "", name, crd, &next, "MODIFIED");
}

// Adds the type or replaces the entry under the same key, so an updated CRD takes effect for later
// lookups. A CRD that yields no type leaves the map as it is.
void Store::RegisterCrdType(const json& crd) {
  if (auto t = TypeFromCrd(crd)) types_by_key_[t->Key()] = *t;
}

}  // namespace kl::kubesim
