// The command-line tool's plain text log on standard error, in the usual text-formatter layout:
//   time="2024-05-01T10:00:00Z" level=warning msg="Warning: Using unqualified kessaro version: v1.16.0. ..."
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kl::textlog {

void Warn(std::string_view msg);

// Formats one entry; exposed for tests.
std::string FormatEntry(std::string_view time, std::string_view level, std::string_view msg);

// Redirects the log (tests); an empty function restores standard error.
void SetWriterForTest(std::function<void(std::string_view)> writer);

}  // namespace kl::textlog
