// What the manager command hands to each reconciler it registers in controller mode. Each Setup
// function builds its reconciler (naming its own logger and event recorder) and calls its
// SetupWithManager; an error means the controller could not be registered.
#pragma once

#include <chrono>

#include "base/logger.h"
#include "base/result.h"
#include "kube/client.h"
#include "kube/rest_config.h"
#include "runtime/manager.h"

namespace kl::controllers {

struct Components {
  runtime::Manager& manager;  // cache, cached client, event recorders, controller builder
  kube::Client client;        // direct client of the Corvel cluster (20 requests/s, burst 50)
  log::Logger log;            // the process logger; components take named children of it
  // Time-outs of the guest cluster reconciler's connections to guest clusters: the client's own,
  // unless a test shortens them.
  std::chrono::milliseconds guest_connect_timeout = kube::RestConfig{}.connect_timeout;
  std::chrono::milliseconds guest_read_timeout = kube::RestConfig{}.read_timeout;
};

Result<void> SetupKessaroServiceReconciler(const Components& components);
Result<void> SetupGuestClusterReconciler(const Components& components);

}  // namespace kl::controllers
