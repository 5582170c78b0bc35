#include "controllers/kessaroservice_ready.h"

#include <string>

namespace kl::controllers {
namespace {

std::string S(std::string_view v) { return std::string(v); }

// The reconciler's own message when it wrote one (the failed phases), else a sentence of ours.
std::string MessageOr(const api::KessaroService& service, const char* fallback) {
  return service.Status.InstallMessage.empty() ? std::string(fallback) : service.Status.InstallMessage;
}

}  // namespace

std::optional<api::Condition> ReadyConditionFor(const api::KessaroService& service) {
  const auto& status = service.Status;
  api::Condition ready;
  ready.Type = S(ReadyConditionType);
  ready.ObservedGeneration = service.Generation();
  const std::string& phase = status.InstallPhase;
  if (phase.empty() && !status.Enabled) return std::nullopt;
  // What each phase the reconciler writes means for readiness; an empty phase on an enabled service
  // is an engine installed whose plugin is not hooked up yet.
  struct PhaseReadiness {
    std::string_view phase;
    std::string_view status;
    const char* reason;
    const char* fallback_message;
  };
  static constexpr PhaseReadiness kTable[] = {
      {api::InstallPhaseCompleted, api::ConditionTrue, "Completed", "The backup engine and its plugin are installed"},
      {api::InstallPhaseInProgress, api::ConditionFalse, "InProgress",
       "The plugin is hooked up with the operator; the token secret is pending"},
      {api::InstallPhaseFailed, api::ConditionFalse, "Failed", "The installation failed"},
      {api::InstallPhasePartiallyFailed, api::ConditionFalse, "PartiallyFailed",
       "The installation is not fully complete"},
      {"", api::ConditionFalse, "Pending", "The backup engine is installed; the plugin hook-up is pending"},
  };
  for (const auto& row : kTable) {
    if (phase != row.phase) continue;
    ready.Status = S(row.status);
    ready.Reason = row.reason;
    ready.Message = MessageOr(service, row.fallback_message);
    return ready;
  }
  // A phase this operator never writes: say so rather than guess.
  ready.Status = S(api::ConditionUnknown);
  ready.Reason = "UnknownPhase";
  ready.Message = "The install phase \"" + phase + "\" is not known";
  return ready;
}

bool SetReadyCondition(api::KessaroService& service, std::string_view now) {
  auto ready = ReadyConditionFor(service);
  if (!ready) return false;
  return api::SetStatusCondition(service.Status.Conditions, *ready, now);
}

}  // namespace kl::controllers
