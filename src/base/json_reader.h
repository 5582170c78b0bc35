// The quick way to decode a JSON document into nlohmann's tree: one pass over the text, strings
// copied a run at a time, object members appended where they sort. It builds exactly the tree that
// nlohmann's parser builds (number kinds included) and takes on only what it is sure of: anything
// unusual (a syntax error, a byte-order mark, bytes that are not UTF-8, a number out of range) is left
// to nlohmann's parser, so every complaint keeps its wording.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace kl {

enum class JsonRead {
  kParsed,   // `out` holds the document
  kTooDeep,  // a container opens deeper than the bound; everything before it was well formed
  kUnsure,   // not decided here; `out` is unspecified
};

// Containers nest at most `max_depth` levels, the outermost counting as one.
JsonRead ReadJson(std::string_view text, int max_depth, nlohmann::json& out);

}  // namespace kl
