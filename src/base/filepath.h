// Lexical path handling as Go's path/filepath does it on Unix.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kl::filepath {

// filepath.Clean: one "/" between elements, no "." elements, ".." resolved lexically (kept at the
// start of a relative path, dropped at the root); "." for an empty result.
std::string Clean(std::string_view path);

// filepath.Join: the non-empty elements joined by "/" and cleaned; "" when every element is empty.
std::string Join(std::initializer_list<std::string_view> elements);

}  // namespace kl::filepath
