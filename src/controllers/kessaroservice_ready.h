// The "Ready" condition of a KessaroService: a standard condition that mirrors the install phase,
// so that generic tools (`kubectl wait --for=condition=Ready`) can tell when an installation is done.
// It travels in the status writes the reconciler makes anyway.
#pragma once

#include <optional>
#include <string_view>

#include "api/conditions.h"
#include "api/kessaroservice_types.h"

namespace kl::controllers {

inline constexpr std::string_view ReadyConditionType = "Ready";

// The Ready condition for the object's status as it stands (transition time left empty), with
// observedGeneration = metadata.generation. None for an object that has not been through
// initialization: there is nothing to report yet, and a write that adds only a condition would start
// a pass of its own.
std::optional<api::Condition> ReadyConditionFor(const api::KessaroService& service);

// Brings the Ready condition in service.Status up to date; its transition time becomes `now` (RFC
// 3339) only when the condition is new or its status changes. Answers whether anything changed.
bool SetReadyCondition(api::KessaroService& service, std::string_view now);

}  // namespace kl::controllers
