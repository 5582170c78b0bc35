/*
 * Brings one server object to a wanted state by reading it, running the caller's edit and writing
 * only if the edit changed something. CreateOrUpdate and CreateOrPatch share the read, the edit
 * and the create case; they differ in writing an existing object back, whole or as merge patches.
 * For an existing object, the caller's copy is replaced only after the writes have succeeded.
 */
#include "kube/object_functions.h"

#include "kube/go_json.h"
#include "kube/object.h"
#include "kube/patch.h"

namespace kl::kube {
namespace {

// `ns` and `name` must be copies taken before the edit, which works on `obj` in place. An empty
// `mutate` skips the edit but not the check.
Result<void> Mutate(const MutateFn& mutate, nlohmann::json& obj, const std::string& ns, const std::string& name) {
  if (mutate) {
    auto r = mutate(obj);
    if (!r) return r;
  }
  ConstObject o(obj);
  if (o.Name() != name || o.Namespace() != ns) {
    return Fail("MutateFn cannot mutate object name and/or object namespace");
  }
  return {};
}

// What ReadOrCreate found: nothing (so it created the object), or the object as read and as mutated.
struct Existing {
  bool created = false;
  nlohmann::json before;
  nlohmann::json after;
};

// Reads the object named by `obj`. Absent: applies `mutate` to `obj` and creates it. Present: applies
// `mutate` to a copy of what was read; `obj` is left to the caller.
Result<Existing> ReadOrCreate(const Client& client, nlohmann::json& obj, const MutateFn& mutate) {
  ConstObject o(obj);
  std::string ns = o.Namespace();
  std::string name = o.Name();
  Existing e;
  // Gives Get the apiVersion and kind to read, and keeps `obj` as the caller passed it in case it
  // has to be created.
  e.before = obj;
  auto got = client.Get(ns, name, e.before);
  if (!got) {
    // Other errors do not show that the object is absent, so they must not lead to a create.
    if (!IsNotFound(got.error())) return Fail(got.error());
    KL_TRY(Mutate(mutate, obj, ns, name));
    KL_TRY(client.Create(obj));
    e.created = true;
    return e;
  }
  e.after = e.before;
  KL_TRY(Mutate(mutate, e.after, ns, name));
  return e;
}

}  // namespace

const char* ToString(OperationResult r) {
  switch (r) {
    case OperationResult::kUnchanged:
      return "unchanged";
    case OperationResult::kCreated:
      return "created";
    case OperationResult::kUpdated:
      return "updated";
  }
  return "unchanged";
}

Result<OperationResult> CreateOrUpdate(const Client& client, nlohmann::json& obj, const MutateFn& mutate) {
  auto e = ReadOrCreate(client, obj, mutate);
  if (!e) return Fail(e.error());
  if (e->created) return OperationResult::kCreated;
  nlohmann::json current = std::move(e->after);
  if (JsonEqual(e->before, current)) {
    obj = std::move(current);
    return OperationResult::kUnchanged;
  }
  // Carries the resourceVersion that was read, unless the edit changed it, so the server can
  // refuse the write when another client wrote in between.
  KL_TRY(client.Update(current));
  obj = std::move(current);
  return OperationResult::kUpdated;
}

Result<OperationResult> CreateOrPatch(const Client& client, nlohmann::json& obj, const MutateFn& mutate) {
  auto e = ReadOrCreate(client, obj, mutate);
  if (!e) return Fail(e.error());
  if (e->created) return OperationResult::kCreated;
  const nlohmann::json& before = e->before;
  nlohmann::json current = std::move(e->after);
  if (JsonEqual(before, current)) {
    obj = std::move(current);
    return OperationResult::kUnchanged;
  }
  // Moves status into its own value, left null when the field is absent. An edit of status alone
  // then sends no patch to the main resource.
  auto split = [](const nlohmann::json& j, nlohmann::json& status) {
    nlohmann::json rest = j;
    if (rest.is_object() && rest.contains("status")) {
      status = rest["status"];
      rest.erase("status");
    }
    return rest;
  };
  nlohmann::json before_status;
  nlohmann::json after_status;
  nlohmann::json before_rest = split(before, before_status);
  nlohmann::json after_rest = split(current, after_status);
  // Taken before the first patch, which may refresh `current` with a status that lacks the edit.
  nlohmann::json wanted_status = after_status;
  if (!JsonEqual(before_rest, after_rest)) {
    auto patch = CreateMergePatch(before_rest, after_rest);
    if (!patch) return Fail(patch.error());
    KL_TRY(client.Patch(current, PatchType::kMerge, GoMarshal(*patch)));
  }
  if (!JsonEqual(before_status, wanted_status)) {
    // Wrapped in an object because the patch must name the field and CreateMergePatch rejects a
    // bare null. Going from no status to {"ready":true} sends {"status":{"ready":true}}; dropping
    // it sends {"status":null}.
    auto patch = CreateMergePatch(nlohmann::json{{"status", before_status}}, nlohmann::json{{"status", wanted_status}});
    if (!patch) return Fail(patch.error());
    KL_TRY(client.Patch(current, PatchType::kMerge, GoMarshal(*patch), {}, "status"));
  }
  obj = std::move(current);
  return OperationResult::kUpdated;
}

// Sends the patch even when it is empty; CreateOrPatch, by contrast, compares first.
Result<void> PatchFrom(const Client& client, nlohmann::json& obj, const nlohmann::json& saved) {
  auto patch = CreateMergePatch(saved, obj);
  if (!patch) return Fail(patch.error());
  return client.Patch(obj, PatchType::kMerge, GoMarshal(*patch));
}

bool RemoveFinalizer(nlohmann::json& obj, std::string_view finalizer) { return Object(obj).RemoveFinalizer(finalizer); }
bool AddFinalizer(nlohmann::json& obj, std::string_view finalizer) { return Object(obj).AddFinalizer(finalizer); }

}  // namespace kl::kube
