// JSON text exactly as Go's encoding/json writes it: compact, object keys sorted bytewise, "<", ">",
// "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced, numbers as float64 in Go's shortest form.
// Patches and other bodies whose bytes other tools compare go through this encoder.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl::kube {

std::string GoMarshal(const nlohmann::json& value);
// The same encodings appended to `out`, for bodies written piece by piece.
void AppendGoMarshal(std::string& out, const nlohmann::json& value);
void AppendGoString(std::string& out, std::string_view s);

// Decodes JSON text; errors read like Go's ("unexpected end of JSON input", "invalid character ...").
Result<nlohmann::json> ParseJson(std::string_view text);

// Go-style equality of decoded JSON: numbers compare as float64 (1 == 1.0).
bool JsonEqual(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace kl::kube
