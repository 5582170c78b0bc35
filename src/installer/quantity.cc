/*
 * Turns Kubernetes quantity text into an exact number and back into the text a Go client would
 * write. Parse splits the input with Scan, looks the suffix up with InterpretSuffix, and stores a
 * sign, a string of digits and a power of ten, so nothing passes through floating point. It also
 * decides whether the input text may be kept for String; otherwise Canonical rebuilds the text
 * from the digits. The helpers calculate on digit strings and rely on these having no leading
 * zeros.
 */
#include "installer/quantity.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

namespace kl::installer {
namespace {

constexpr std::string_view kErrFormatWrong =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
constexpr std::string_view kErrSuffix = "unable to parse quantity's suffix";
constexpr std::string_view kErrNumeric = "unable to parse numeric part of quantity";
constexpr std::string_view kMaxInt64 = "9223372036854775807";
constexpr std::int64_t kNanoExponent = -9;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The pieces of "<sign><num>.<denom><suffix>" as the API's scanner splits them.
struct Scanned {
  bool positive = true;
  // The views point into the scanned text or at literals, so they must not outlive that text.
  std::string_view value;  // sign and number as typed
  std::string_view num;    // integer digits without leading zeros ("0" when none)
  std::string_view denom;  // fraction digits
  std::string_view suffix;
};

// False means that characters are left over after the suffix. Whether the suffix exists is decided
// later: "1 k" fails here, while "1kk" passes and is refused by InterpretSuffix. Parts that are
// absent are not cleared, so `out` must be fresh.
bool Scan(std::string_view s, Scanned& out) {
  size_t pos = 0;
  const size_t end = s.size();
  if (pos < end && (s[0] == '-' || s[0] == '+')) {
    out.positive = s[0] != '-';
    ++pos;
  }
  while (pos < end && s[pos] == '0') ++pos;
  if (pos >= end) {
    out.num = "0";
    out.value = "0";
    return true;
  }
  size_t i = pos;
  while (i < end && IsDigit(s[i])) ++i;
  out.num = s.substr(pos, i - pos);
  if (i >= end) {
    out.value = s;
    return true;
  }
  pos = i;
  // The zeros of "0.5" were skipped above, so the integer part gets its "0" back here.
  if (out.num.empty()) out.num = "0";
  if (s[pos] == '.') {
    ++pos;
    i = pos;
    while (i < end && IsDigit(s[i])) ++i;
    out.denom = s.substr(pos, i - pos);
    if (i >= end) {
      out.value = s;
      return true;
    }
    pos = i;
  }
  out.value = s.substr(0, pos);
  const size_t suffix_start = pos;
  while (pos < end && std::string_view("eEinumkKMGTP").find(s[pos]) != std::string_view::npos) ++pos;
  if (pos < end && (s[pos] == '-' || s[pos] == '+')) ++pos;
  while (pos < end && IsDigit(s[pos])) ++pos;
  if (pos < end) return false;
  out.suffix = s.substr(suffix_start);
  return true;
}

struct SuffixInfo {
  int base = 10;
  std::int64_t exponent = 0;
  Quantity::Format format = Quantity::Format::kDecimalSI;
};

// Read in both directions: InterpretSuffix goes from text to power, DecimalSuffix from power to
// text.
constexpr std::array<std::pair<std::string_view, int>, 10> kDecimalSuffixes{{
    {"n", -9},
    {"u", -6},
    {"m", -3},
    {"", 0},
    {"k", 3},
    {"M", 6},
    {"G", 9},
    {"T", 12},
    {"P", 15},
    {"E", 18},
}};
// Canonical indexes this table by the number of divisions by 1024, so the order matters and entry
// 0 must be the empty suffix.
constexpr std::array<std::pair<std::string_view, int>, 7> kBinarySuffixes{{
    {"", 0},
    {"Ki", 10},
    {"Mi", 20},
    {"Gi", 30},
    {"Ti", 40},
    {"Pi", 50},
    {"Ei", 60},
}};

// The tables are tried before the exponent form, so a lone "E" means 10^18 while "E3" means 10^3.
bool InterpretSuffix(std::string_view suffix, SuffixInfo& out) {
  for (const auto& [text, exp] : kDecimalSuffixes) {
    if (text == suffix) {
      out = {10, exp, Quantity::Format::kDecimalSI};
      return true;
    }
  }
  for (const auto& [text, exp] : kBinarySuffixes) {
    if (!text.empty() && text == suffix) {
      out = {2, exp, Quantity::Format::kBinarySI};
      return true;
    }
  }
  if (suffix.size() > 1 && (suffix[0] == 'e' || suffix[0] == 'E')) {
    std::string_view digits = suffix.substr(1);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);  // strconv.ParseInt allows "+"
    std::int64_t parsed = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty() ||
        (suffix[1] == '+' && digits[0] == '-')) {
      return false;
    }
    // The exponent is kept in 32 bits, wrapping like the Go conversion does.
    out = {10, static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(parsed))),
           Quantity::Format::kDecimalExponent};
    return true;
  }
  return false;
}

// Empty or all-zero input gives "0", the single form of zero that CompareMagnitude and IsZero test
// for.
std::string StripLeadingZeros(std::string digits) {
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  return digits;
}

// Multiplies from the last digit upwards. A 32-bit factor keeps each step within 64 bits and adds
// at most ten digits, hence the extra reserve.
void MulSmall(std::string& digits, std::uint32_t factor) {
  std::string reversed;
  reversed.reserve(digits.size() + 10);
  std::uint64_t carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    std::uint64_t v = static_cast<std::uint64_t>(*it - '0') * factor + carry;
    reversed.push_back(static_cast<char>('0' + v % 10));
    carry = v / 10;
  }
  for (; carry > 0; carry /= 10) reversed.push_back(static_cast<char>('0' + carry % 10));
  digits.assign(reversed.rbegin(), reversed.rend());
  digits = StripLeadingZeros(std::move(digits));
}

// Divides in place and returns the remainder.
std::uint32_t DivSmall(std::string& digits, std::uint32_t divisor) {
  std::string quotient;
  std::uint64_t rem = 0;
  for (char c : digits) {
    rem = rem * 10 + static_cast<std::uint64_t>(c - '0');
    // The remainder is below the divisor before each step, so this quotient is a single digit.
    quotient += static_cast<char>('0' + rem / divisor);
    rem %= divisor;
  }
  digits = StripLeadingZeros(std::move(quotient));
  return static_cast<std::uint32_t>(rem);
}

void AddOne(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return;
    }
    *it = '0';
  }
  // Reached only when every digit was 9: "99" becomes "100".
  digits.assign(digits.size() + 1, '0');
  digits[0] = '1';
}

// Compares two magnitudes a*10^ea and b*10^eb.
int CompareMagnitude(const std::string& a, std::int64_t ea, const std::string& b, std::int64_t eb) {
  const bool a_zero = a == "0";
  const bool b_zero = b == "0";
  if (a_zero || b_zero) return a_zero == b_zero ? 0 : (a_zero ? -1 : 1);
  // Digit count plus exponent gives the position of the leading digit, which only works without
  // leading zeros. 1500*10^-3 and 15*10^-1 both give 1, so the digits decide, with the shorter
  // string padded by zeros: equal.
  const std::int64_t la = static_cast<std::int64_t>(a.size()) + ea;
  const std::int64_t lb = static_cast<std::int64_t>(b.size()) + eb;
  if (la != lb) return la < lb ? -1 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char ca = i < a.size() ? a[i] : '0';
    char cb = i < b.size() ? b[i] : '0';
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

bool HasDigit(std::string_view s) { return std::any_of(s.begin(), s.end(), IsDigit); }

std::string DecimalSuffix(std::int64_t exponent, Quantity::Format format) {
  if (format == Quantity::Format::kDecimalSI) {
    for (const auto& [text, exp] : kDecimalSuffixes) {
      if (exp == exponent) return std::string(text);
    }
    // Beyond exa there is no SI suffix; fall back to the exponent form rather than lose magnitude.
  }
  if (exponent == 0) return "";
  std::string text(1, 'e');
  text += std::to_string(exponent);
  return text;
}

}  // namespace

Result<Quantity> Quantity::Parse(std::string_view text) {
  if (text.empty()) return Fail(std::string(kErrFormatWrong));
  Quantity q;
  q.source_ = std::string(text);
  if (text == "0") {
    q.cached_ = q.source_;
    return q;
  }
  Scanned sc;
  if (!Scan(text, sc)) return Fail(std::string(kErrFormatWrong));
  SuffixInfo suffix;
  if (!InterpretSuffix(sc.suffix, suffix)) return Fail(std::string(kErrSuffix));
  q.format_ = suffix.format;

  const auto denom_len = static_cast<std::int64_t>(sc.denom.size());
  // Joining both digit parts drops the point, and the fraction length becomes a negative power:
  // "1.5" is 15*10^-1.
  const std::string shifted = std::string(sc.num) + std::string(sc.denom);
  bool fast = false;
  if (suffix.base == 10) {
    const std::int64_t scale = suffix.exponent - denom_len;
    // Up to 18 digits fit a signed 64-bit integer, and a scale of -9 or more needs no rounding.
    if (shifted.size() <= 18 && scale >= kNanoExponent) {
      fast = true;
      // "500m" has scale -3 and is kept as typed. "1000m" ends in a whole thousand and "0.5" has
      // scale -1, so Canonical writes both.
      if (scale % 3 == 0 && !shifted.ends_with("000") && shifted[0] != '0') q.cached_ = q.source_;
    }
  } else if (sc.denom.empty()) {
    // A digit budget that counts three digits for each factor of 1024: "128Mi" leaves 15-3-6-1 =
    // 5. A negative result only means that the text is not kept; the value is still computed
    // exactly below.
    const auto precision = 15 - static_cast<std::int64_t>(sc.num.size()) - suffix.exponent * 3 / 10 - 1;
    if (precision >= 0) {
      std::string product = shifted;
      for (std::int64_t i = 0; i < suffix.exponent; i += 10) MulSmall(product, 1024);
      if (CompareMagnitude(product, 0, std::string(kMaxInt64), 0) <= 0) {
        fast = true;
        std::uint64_t typed = 0;
        std::from_chars(sc.num.data(), sc.num.data() + sc.num.size(), typed);
        // A number with one of its low three bits set is not divisible by 8, hence not by 1024,
        // and cannot move to a larger suffix. "100Mi" is kept, while "1024Mi" is left to Canonical
        // and becomes "1Gi".
        if ((typed & 0x07) != 0) q.cached_ = q.source_;
      }
    }
  }
  // "e-10" ends here: its suffix is valid and its scale is below -9, but no number was typed.
  if (!fast && !HasDigit(sc.value)) return Fail(std::string(kErrNumeric));

  q.negative_ = !sc.positive;
  q.digits_ = StripLeadingZeros(shifted);
  q.exponent_ = -denom_len;
  if (suffix.base == 10) {
    q.exponent_ += suffix.exponent;
  } else {
    for (std::int64_t i = 0; i < suffix.exponent; i += 10) MulSmall(q.digits_, 1024);
  }
  // Anything finer than a nano unit rounds away from zero, so a tiny request never becomes zero.
  if (q.exponent_ < kNanoExponent && q.digits_ != "0") {
    const auto drop = static_cast<size_t>(kNanoExponent - q.exponent_);
    bool nonzero = false;
    // All digits lie below 10^-9. "0.1n" is 1*10^-10, so it drops to 0 and the increment below
    // makes it 1n.
    if (drop >= q.digits_.size()) {
      nonzero = true;
      q.digits_ = "0";
    } else {
      std::string_view dropped(q.digits_.data() + q.digits_.size() - drop, drop);
      nonzero = dropped.find_first_not_of('0') != std::string_view::npos;
      q.digits_ = StripLeadingZeros(q.digits_.substr(0, q.digits_.size() - drop));
    }
    if (nonzero) AddOne(q.digits_);
    q.exponent_ = kNanoExponent;
  }
  if (q.format_ == Format::kBinarySI) {
    // Binary values stop at the largest signed 64-bit integer: "8Ei" is 2^63 and is lowered by
    // one. This also limits Canonical to six divisions by 1024, which keeps its table index in
    // range.
    if (CompareMagnitude(q.digits_, q.exponent_, std::string(kMaxInt64), 0) > 0) {
      q.digits_ = std::string(kMaxInt64);
      q.exponent_ = 0;
    }
    // Binary suffixes cannot express a value below one: "0.0001Ki" is 0.1024 and is written
    // "102400u".
    if (q.digits_ != "0" && CompareMagnitude(q.digits_, q.exponent_, "1", 0) < 0) q.format_ = Format::kDecimalSI;
  }
  // Cmp looks at the signs first, so "-0" must lose its minus to equal "0".
  if (q.digits_ == "0") q.negative_ = false;
  return q;
}

std::string Quantity::String() const { return cached_.empty() ? Canonical() : cached_; }

std::string Quantity::Canonical() const {
  if (IsZero()) return "0";
  std::string sign = negative_ ? "-" : "";
  Format format = format_;
  if (format == Format::kBinarySI) {
    const bool small = CompareMagnitude(digits_, exponent_, "1024", 0) < 0;
    bool whole = true;
    if (exponent_ < 0) {
      const auto fraction = static_cast<size_t>(-exponent_);
      whole =
          fraction < digits_.size() && digits_.find_first_not_of('0', digits_.size() - fraction) == std::string::npos;
    }
    // Without a whole number of at least 1024, no binary suffix fits: "0.5Ki" is written "512".
    if (small || !whole) {
      format = Format::kDecimalSI;
    } else {
      std::string value = digits_;
      if (exponent_ > 0) {
        value.append(static_cast<size_t>(exponent_), '0');
      } else if (exponent_ < 0) {
        value.resize(value.size() - static_cast<size_t>(-exponent_));
      }
      int power = 0;
      while (true) {
        // DivSmall changes its argument even when a remainder is left, so a copy is divided.
        // "1.5Gi" is 1610612736, which divides twice to 1536 and gives "1536Mi". Zero would divide
        // forever, but has returned above.
        std::string trial = value;
        if (DivSmall(trial, 1024) != 0) break;
        value = std::move(trial);
        ++power;
      }
      return sign + value + std::string(kBinarySuffixes[static_cast<size_t>(power)].first);
    }
  }
  std::string digits = digits_;
  std::int64_t exponent = exponent_;
  // Trailing zeros first move into the exponent, then zeros are added back until it is a multiple
  // of three. 1000 becomes 1*10^3, "1k", and 5*10^-1 becomes 500*10^-3, "500m".
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  while (exponent % 3 != 0) {
    digits.push_back('0');
    --exponent;
  }
  return sign + digits + DecimalSuffix(exponent, format);
}

int Quantity::Cmp(const Quantity& other) const {
  if (negative_ != other.negative_) return negative_ ? -1 : 1;
  int magnitude = CompareMagnitude(digits_, exponent_, other.digits_, other.exponent_);
  return negative_ ? -magnitude : magnitude;
}

bool Quantity::Identical(const Quantity& other) const {
  return negative_ == other.negative_ && digits_ == other.digits_ && exponent_ == other.exponent_ &&
         format_ == other.format_ && cached_ == other.cached_ && source_ == other.source_;
}

}  // namespace kl::installer
