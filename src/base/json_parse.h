// Decoding JSON that comes from outside the process (request bodies, server answers, plugin output,
// files). Never throws, and refuses documents nested deeper than a bound, so a hostile input can
// neither abort the process nor exhaust its stack in the recursive code that later copies, compares
// or prints the tree.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "base/result.h"

namespace kl {

// Real Kubernetes objects stay below a few dozen levels; a thousand leaves room for any honest
// document while keeping every recursive walk of the tree far from the stack limit.
inline constexpr int kMaxJsonDepth = 1000;

// The parsed document, or an error saying what is wrong (syntax, a number out of range, nesting
// deeper than `max_depth`).
Result<nlohmann::json> ParseJson(std::string_view text, int max_depth = kMaxJsonDepth);

// The same parse for callers that word the parser's complaints themselves: nlohmann's exceptions pass
// through; false (and `out` unspecified) when the document nests deeper than `max_depth`.
bool ParseJsonWithin(std::string_view text, int max_depth, nlohmann::json& out);

// The string member `key` of `object`: empty when absent or null; an error naming the member (as
// `where`.`key`) when it holds a number, bool, array or object. nlohmann's value() would throw there.
Result<std::string> StringMember(const nlohmann::json& object, std::string_view key, std::string_view where);

// Lenient form for documents we only glance at (error bodies): anything but a string reads as empty.
std::string StringOr(const nlohmann::json& object, std::string_view key);

}  // namespace kl
