// Reads one record of delimiter-separated values (RFC 4180 quoting) the way Go's encoding/csv
// Reader does with its defaults, including its error texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kl::installer {

// The first record of `input`, fields split at `comma`. Blank lines before it are skipped and
// anything after its end is ignored. No record at all gives the error "EOF".
Result<std::vector<std::string>> ReadCsvRecord(std::string_view input, char32_t comma);

}  // namespace kl::installer
