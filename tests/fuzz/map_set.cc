// The "k1=v1,k2=v2" flag value: the first byte picks the delimiters, the rest is given to Set; a map
// Set accepted prints as a text that Set reads back into the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "installer/map.h"

using kl::installer::Map;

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
  if (back.Data() != map.Data()) std::abort();
  return 0;
}
