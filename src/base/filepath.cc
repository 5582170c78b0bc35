/*
 * Normalises paths purely as text, without consulting the file system: Clean keeps the surviving
 * elements on a stack and rejoins them, and Join passes its result through Clean.
 */
#include "base/filepath.h"

#include <vector>

namespace kl::filepath {

std::string Clean(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(i, next - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // "a/../../b" pops "a", then keeps the second "..", giving "../b"; "/../b" has nothing to
      // pop and becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = next + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // Clean would turn an empty string into ".".
  return any ? Clean(joined) : "";
}

}  // namespace kl::filepath
