// The process's stop signal: the first SIGINT or SIGTERM requests a stop of the returned token; a
// second one ends the process at once with exit code 1. Set up once per process.
#pragma once

#include <stop_token>

namespace kl::runtime {

std::stop_token SetupSignalHandler();

}  // namespace kl::runtime
