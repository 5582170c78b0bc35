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
  if (phase == api::InstallPhaseCompleted) {
    ready.Status = S(api::ConditionTrue);
    ready.Reason = "Completed";
    ready.Message = MessageOr(service, "The backup engine and its plugin are installed");
  } else if (phase == api::InstallPhaseInProgress) {
    ready.Status = S(api::ConditionFalse);
    ready.Reason = "InProgress";
    ready.Message = MessageOr(service, "The plugin is hooked up with the operator; the token secret is pending");
  } else if (phase == api::InstallPhaseFailed) {
    ready.Status = S(api::ConditionFalse);
    ready.Reason = "Failed";
    ready.Message = MessageOr(service, "The installation failed");
  } else if (phase == api::InstallPhasePartiallyFailed) {
    ready.Status = S(api::ConditionFalse);
    ready.Reason = "PartiallyFailed";
    ready.Message = MessageOr(service, "The installation is not fully complete");
  } else if (phase.empty()) {
    if (!status.Enabled) return std::nullopt;
    ready.Status = S(api::ConditionFalse);
    ready.Reason = "Pending";
    ready.Message = MessageOr(service, "The backup engine is installed; the plugin hook-up is pending");
  } else {
    // A phase this operator never writes: say so rather than guess.
    ready.Status = S(api::ConditionUnknown);
    ready.Reason = "UnknownPhase";
    ready.Message = "The install phase \"" + phase + "\" is not known";
  }
  return ready;
}

bool SetReadyCondition(api::KessaroService& service, std::string_view now) {
  auto ready = ReadyConditionFor(service);
  if (!ready) return false;
  return api::SetStatusCondition(service.Status.Conditions, *ready, now);
}

}  // namespace kl::controllers
