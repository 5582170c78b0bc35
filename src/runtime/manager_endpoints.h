// What the manager's metrics and health-probe servers answer, as pure functions of the request, so the
// routing is tested without a socket.
#pragma once

#include "net/http_server.h"
#include "runtime/health.h"
#include "runtime/metrics.h"

namespace kl::runtime {

// GET /metrics in the text exposition format; any other path is a 404.
net::Response ServeMetrics(const metrics::Registry& registry, const net::Request& request);

// /healthz and /readyz, each with an optional "/<check>" below it, `?verbose` and repeated
// `?exclude=<check>`; any other path is a 404.
net::Response ServeHealthProbes(const HealthChecks& healthz, const HealthChecks& readyz, const net::Request& request);

}  // namespace kl::runtime
