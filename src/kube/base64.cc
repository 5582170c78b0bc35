/*
 * Converts between raw bytes and padded base64 text, using one alphabet table for both directions:
 * the encoder indexes it and the decoder searches it. The functions keep no state.
 */
#include "kube/base64.h"

namespace kl::kube {
namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view s) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((s.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                 static_cast<unsigned char>(s[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain. "M" (77) gives indexes 19 and 16, then two pads: "TQ==". With two
  // bytes the third character carries data and only the last is a pad.
  if (i < s.size()) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    bool two = i + 1 < s.size();
    if (two) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += two ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  int pad = 0;
  size_t count = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++pad;
      ++count;
      continue;
    }
    // Once a pad has been seen, only more pads or whitespace may follow.
    if (pad > 0) return std::nullopt;
    auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    // Older bits may fall off the top of the unsigned accumulator; fewer than 8 are pending
    // between characters, so none still needed are lost.
    acc = (acc << 6) | static_cast<unsigned>(pos);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Pads count towards the multiple of four, so "TQ" and "A===" are both refused, while empty
  // input decodes to an empty string.
  if (count % 4 != 0 || pad > 2) return std::nullopt;
  return out;
}

}  // namespace kl::kube
