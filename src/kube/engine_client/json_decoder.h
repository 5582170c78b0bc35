// Decoding one JSON value from a stream the way Go's json.Decoder.Decode does into an interface
// value: the same syntax rules and error texts ("invalid character '1' after object key",
// "unexpected EOF", "EOF"), only as much input read as the value needs, and text that is not valid
// UTF-8 (or an unpaired surrogate escape) read as U+FFFD.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace kl::kube::engine {

// Reads up to `size` bytes into `buffer`; returns how many (0 at the end of the input) or an error,
// which the decoder returns unchanged.
using ReadFunction = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// The first JSON value of the input. What follows the value is not read. Empty or white-space-only
// input gives "EOF"; input that ends inside the value gives "unexpected EOF"; a number beyond
// float64 gives "json: cannot unmarshal number <text> into Go value of type float64".
Result<nlohmann::json> DecodeJsonValue(const ReadFunction& read);

}  // namespace kl::kube::engine
