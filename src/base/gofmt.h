// Text formats that must match what the Go ecosystem prints, byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace kl::gofmt {

// strconv.Quote / %q of a string.
std::string Quote(std::string_view s);

// time.Duration.String() of a count of nanoseconds ("1h0m0s", "1.5s", "500ms", "1.1µs").
std::string Duration(std::int64_t nanoseconds);
inline std::string Duration(std::chrono::nanoseconds d) { return Duration(d.count()); }

// %v of a []string: "[a b]".
std::string List(const std::vector<std::string>& items);

// RFC 3339 in UTC with whole seconds and "Z": 2024-03-05T07:08:09Z.
std::string Rfc3339(std::time_t t);
// The same appended to `out`. The text of the last second asked for is kept per thread: log lines
// come many to a second, and gmtime_r takes the C library's time-zone lock on every call.
void AppendRfc3339(std::string& out, std::time_t t);

// Decodes one UTF-8 rune at s[i]; returns the code point and its byte width, or {0xFFFD, 1} for an
// invalid byte.
struct Rune {
  char32_t value;
  int width;
};
Rune DecodeRune(std::string_view s, size_t i);
// utf8.ValidString: every byte belongs to a well-formed rune.
bool ValidUtf8(std::string_view s);
void AppendRune(std::string& out, char32_t r);

}  // namespace kl::gofmt
