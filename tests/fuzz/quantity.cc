// Resource quantities: two texts (split at the first newline) parsed; an accepted one prints its
// text and canonical form, the canonical form reads back to the same value and (but for binary
// quantities printed without a suffix, below) to itself, and comparison is antisymmetric.
// Exponents are kept in 32 bits and wrap as the API machinery's do, so a canonical form whose exponent
// passes that range ("1000e2147483647" -> "10e2147483649") does not read back, there as here.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "installer/quantity.h"

using kl::installer::Quantity;

namespace {

bool ExponentFits(std::string_view canonical) {
  auto e = canonical.find('e');
  if (e == std::string_view::npos) return true;
  long long exponent = 0;
  auto [ptr, ec] = std::from_chars(canonical.data() + e + 1, canonical.data() + canonical.size(), exponent);
  return ec == std::errc() && exponent >= INT32_MIN && exponent <= INT32_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view first = in.substr(0, nl);
  std::string_view second = nl == std::string_view::npos ? std::string_view("1") : in.substr(nl + 1);
  auto a = Quantity::Parse(first);
  auto b = Quantity::Parse(second);
  if (a) {
    (void)a->String();
    auto canonical = a->Canonical();
    if (ExponentFits(canonical)) {
      auto again = Quantity::Parse(canonical);
      if (!again || again->Cmp(*a) != 0) std::abort();
      // A binary quantity that is no whole number of Ki prints as a plain number, which reads back as
      // a decimal one and so may print shorter once more ("62.5Ki" -> "64000" -> "64k"), there as here;
      // that decimal form reads back to itself.
      const bool binary_as_plain_number =
          a->format() == Quantity::Format::kBinarySI && again->format() != Quantity::Format::kBinarySI;
      if (!binary_as_plain_number && again->Canonical() != canonical) std::abort();
      if (binary_as_plain_number) {
        auto decimal = again->Canonical();
        auto third = Quantity::Parse(decimal);
        if (!third || third->Canonical() != decimal) std::abort();
      }
    }
  }
  if (a && b && a->Cmp(*b) != -b->Cmp(*a)) std::abort();
  return 0;
}
