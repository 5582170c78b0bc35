// Helpers that combine reads and writes on one object: create-or-update, create-or-patch,
// finalizer removal and a merge patch against a saved copy.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kube/client.h"

namespace kl::kube {

enum class OperationResult { kUnchanged, kCreated, kUpdated };
// "unchanged", "created", "updated".
const char* ToString(OperationResult r);

// Edits an object in place; must not change its name or namespace.
using MutateFn = std::function<Result<void>(nlohmann::json&)>;

// Reads the object named by `obj` (apiVersion, kind, namespace, name). Absent: applies `mutate` and
// creates it. Present: applies `mutate` to the read object and replaces it only when that changed
// something. `obj` ends up as the server's latest copy.
Result<OperationResult> CreateOrUpdate(const Client& client, nlohmann::json& obj, const MutateFn& mutate);
// As CreateOrUpdate, but an existing object is changed with a merge patch of what `mutate` changed
// (the status, if it changed, goes through the status subresource).
Result<OperationResult> CreateOrPatch(const Client& client, nlohmann::json& obj, const MutateFn& mutate);

// Sends the merge patch from `saved` to `obj` for the object and refreshes `obj` from the answer.
Result<void> PatchFrom(const Client& client, nlohmann::json& obj, const nlohmann::json& saved);

// Drops a finalizer from the object (locally); true when it was there.
bool RemoveFinalizer(nlohmann::json& obj, std::string_view finalizer);
bool AddFinalizer(nlohmann::json& obj, std::string_view finalizer);

}  // namespace kl::kube
