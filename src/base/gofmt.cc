/*
 * Converts between code points and UTF-8, and renders strings, durations, lists and UTC times as
 * text. DecodeRune carries the string side: Quote and ValidUtf8 step through their input by the
 * width it returns, and both read U+FFFD with width 1 as a bad byte, since a real U+FFFD takes
 * three. Rfc3339 goes through AppendRfc3339, whose per-thread cache is the only state kept between
 * calls.
 */
#include "base/gofmt.h"

#include <array>
#include <cstdio>
#include <limits>

namespace kl::gofmt {

// i must be below s.size(), as the first byte is read unchecked. The width returned is at least 1,
// so a loop that adds it to i ends.
Rune DecodeRune(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {c, 1};
  int width = 0;
  char32_t value = 0;
  char32_t min = 0;
  // The leading one bits of c give the length, and min is the smallest value that needs it. C3 A9
  // comes here: 0xC3 & 0x1F is 3, and the loop makes (3 << 6) | 0x29, which is 0xE9.
  if ((c & 0xE0) == 0xC0) {
    width = 2, value = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    width = 3, value = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    width = 4, value = c & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (i + width > s.size()) return {0xFFFD, 1};
  for (int k = 1; k < width; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return {0xFFFD, 1};
    value = (value << 6) | (cc & 0x3F);
  }
  // min refuses overlong forms: C0 80 yields 0, below 0x80.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0xFFFD, 1};
  return {value, width};
}

// Writes r without a range check, so the caller passes a valid code point. 0x20AC becomes E2 82
// AC.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// Approximates unicode.IsPrint for runes outside ASCII: letters, marks, numbers, punctuation and
// symbols print; spaces other than U+0020, format and control characters, surrogates, private-use
// and non-characters do not.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0x9F) return false;                       // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;          // no-break space, soft hyphen
  if (r == 0x034F || r == 0x061C || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;      // spaces, zero-width marks
  if (r >= 0x2028 && r <= 0x202F) return false;      // separators, bidi controls
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x1680 || r == 0x3000) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;      // surrogates, private use
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // Matches the last two code points of a plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;          // non-characters
  if (r >= 0xE0000) return false;                    // tags, private use planes
  return true;
}

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  std::array<char, 16> buf{};
  std::snprintf(buf.data(), buf.size(), "%0*x", digits, value);
  out += prefix;
  out += buf.data();
}

// Appends v as a decimal with up to `digits` fraction digits, trailing zeros dropped.
void AppendFraction(std::string& out, std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string f(static_cast<size_t>(digits), '0');
  // Filled from the right so that leading zeros stay: with 3 digits, 1050 has frac 50, which
  // becomes "050" and, trimmed, gives 1.05.
  for (int i = digits - 1; i >= 0; --i) {
    f[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.value == 0xFFFD && r.width == 1) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += static_cast<size_t>(r.width);
    char32_t c = r.value;
    // Tested ahead of IsPrint, which accepts both characters and would let them through unescaped.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrint(c)) {
      AppendRune(out, c);
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHex(out, "\\x", c, 2);
          } else if (c < 0x10000) {
            AppendHex(out, "\\u", c, 4);
          } else {
            AppendHex(out, "\\U", c, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

std::string Duration(std::int64_t d) {
  bool negative = d < 0;
  // Negated as unsigned, because -d would overflow for the smallest int64; its magnitude, 2^63,
  // fits into u.
  std::uint64_t u = negative ? (~static_cast<std::uint64_t>(d) + 1) : static_cast<std::uint64_t>(d);
  if (u == 0) return "0s";
  std::string out;
  if (negative) out += '-';
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;
  if (u < kMicro) {
    out += std::to_string(u) + "ns";
  } else if (u < kMilli) {
    AppendFraction(out, u, 3);
    out += "\xC2\xB5s";
  } else if (u < kSecond) {
    AppendFraction(out, u, 6);
    out += "ms";
  } else {
    // The remainder stays in nanoseconds so that the fraction survives: 90.5 seconds leave
    // 30500000000 here and one minute, printed as 1m30.5s.
    std::uint64_t seconds_ns = u % (60 * kSecond);
    std::uint64_t minutes = u / (60 * kSecond);
    std::uint64_t hours = minutes / 60;
    minutes %= 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    AppendFraction(out, seconds_ns, 9);
    out += "s";
  }
  return out;
}

// Items go in unquoted, so {"a b"} and {"a", "b"} both give [a b].
std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string Rfc3339(std::time_t t) {
  std::string out;
  AppendRfc3339(out, t);
  return out;
}

void AppendRfc3339(std::string& out, std::time_t t) {
  // The smallest time_t marks an empty cache: an ordinary first call differs from it and fills
  // text.
  thread_local std::time_t cached = std::numeric_limits<std::time_t>::min();
  thread_local std::array<char, 32> text{};
  thread_local std::size_t size = 0;
  if (t != cached) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    size = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    cached = t;
  }
  out.append(text.data(), size);
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.value == 0xFFFD && r.width == 1) return false;
    i += static_cast<size_t>(r.width);
  }
  return true;
}

}  // namespace kl::gofmt
