// Kubernetes resource quantities ("500m", "128Mi", "1e3"): parsing with the API's grammar, exact
// comparison, and the text a Go client writes for them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl::installer {

class Quantity {
 public:
  enum class Format : std::uint8_t { kDecimalSI, kBinarySI, kDecimalExponent };

  // The zero quantity ("0", DecimalSI), as if parsed from no text.
  Quantity() = default;

  // Parses <sign><number><suffix>; the error texts are the API machinery's.
  static Result<Quantity> Parse(std::string_view text);

  // The serialised text: the input itself when it already looked canonical, else the canonical
  // form of the value in its format ("1000m" -> "1", "1024Mi" -> "1Gi", "0.5" -> "500m").
  [[nodiscard]] std::string String() const;
  // The canonical form, ignoring the remembered input.
  [[nodiscard]] std::string Canonical() const;

  // -1, 0 or 1 by numeric value only.
  [[nodiscard]] int Cmp(const Quantity& other) const;
  [[nodiscard]] bool IsZero() const { return digits_ == "0"; }
  [[nodiscard]] Format format() const { return format_; }
  // The text this quantity was parsed from (empty for a default-constructed one).
  [[nodiscard]] const std::string& source() const { return source_; }
  // Equal in value, scale, format and remembered text: only the same parse gives the same thing.
  [[nodiscard]] bool Identical(const Quantity& other) const;

 private:
  bool negative_ = false;
  std::string digits_ = "0";   // magnitude digits, no leading zeros
  std::int64_t exponent_ = 0;  // value = digits_ * 10^exponent_
  Format format_ = Format::kDecimalSI;
  std::string cached_;  // the input text when it was accepted as already canonical
  std::string source_;
};

}  // namespace kl::installer
