// The one rule by which a command's error ends the process.
#pragma once

#include "base/result.h"

namespace kl {

// No error: returns. The bare cancellation error: ends the process with exit code 1 and writes
// nothing. Any other error: writes "An error occurred: <message>\n" to standard error and ends the
// process with exit code 1.
void CheckError(const Result<>& result);
void CheckError(const Error& error);

}  // namespace kl
