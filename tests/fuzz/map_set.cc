// The "k1=v1,k2=v2" flag value: the first byte picks the delimiters, the rest is given to Set; a map
// Set accepted prints as a text that Set reads back into the same entries, but for a carriage return
// before a newline: the record reader drops it even inside quotes and the writer does not protect
// it, as Go's csv reader and writer do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "installer/map.h"

using kl::installer::Map;

namespace {

std::string WithoutCrBeforeLf(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr char32_t kEntry[] = {U',', U';', U'|', U'\u00a7'};
  static constexpr char32_t kKeyValue[] = {U'=', U':', U'=', U'\u2192'};
  Map map = Map().WithEntryDelimiter(kEntry[data[0] & 3]).WithKeyValueDelimiter(kKeyValue[(data[0] >> 2) & 3]);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!map.Set(text)) return 0;
  auto printed = map.String();
  Map back = Map().WithEntryDelimiter(kEntry[data[0] & 3]).WithKeyValueDelimiter(kKeyValue[(data[0] >> 2) & 3]);
  if (!printed.empty() && !back.Set(printed)) std::abort();
  kl::installer::StringMap expected;
  for (const auto& [key, value] : map.Data()) expected[WithoutCrBeforeLf(key)] = WithoutCrBeforeLf(value);
  if (back.Data() != expected) std::abort();
  return 0;
}
