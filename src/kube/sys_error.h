// Operating-system error texts in the lower-case form Go programs print ("no such file or directory").
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace kl::kube {

inline std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace kl::kube
