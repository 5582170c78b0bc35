// Percent-encoding and query-string helpers for HTTP handlers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kl::net {

// Decodes %XX escapes; with `plus_is_space` also '+' (form encoding, as in query strings).
std::string PercentDecode(std::string_view s, bool plus_is_space);
// Encodes everything but unreserved characters (RFC 3986).
std::string PercentEncode(std::string_view s);
// Decoded key/value pairs of a raw query string, in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);
// Value of the last occurrence of `name` in a raw query string.
std::optional<std::string> QueryParam(std::string_view query, std::string_view name);
// The URL with the password of its user info (scheme://user:password@host) shown as "***", as an
// HTTP client's errors show it. Every URL that reaches a message or a log goes through this.
std::string RedactUrl(std::string_view url);

}  // namespace kl::net
