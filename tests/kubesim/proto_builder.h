// Test helper: protobuf bytes written by hand, field by field, for request bodies and decoder inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kl::kubesim::testing::pb {

inline std::string Varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
inline std::string Key(std::uint32_t number, int wire_type) {
  return Varint((static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(wire_type));
}
// A length-delimited field (string, bytes, message, map entry).
inline std::string Len(std::uint32_t number, const std::string& payload) {
  return Key(number, 2) + Varint(payload.size()) + payload;
}
inline std::string Int(std::uint32_t number, std::uint64_t v) { return Key(number, 0) + Varint(v); }
// `inner` wrapped `depth` times in field `number`, built in one pass (the lengths first, inside out).
inline std::string Nested(std::uint32_t number, const std::string& inner, int depth) {
  std::vector<std::uint64_t> sizes{inner.size()};
  const std::string key = Key(number, 2);
  for (int i = 1; i < depth; ++i) sizes.push_back(sizes.back() + key.size() + Varint(sizes.back()).size());
  std::string out;
  for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) out += key + Varint(*it);
  return out + inner;
}
// One map entry {key 1, value 2} of field `number`.
inline std::string Entry(std::uint32_t number, const std::string& key, const std::string& value) {
  return Len(number, Len(1, key) + Len(2, value));
}
// "k8s\0" + runtime.Unknown{typeMeta {apiVersion, kind}, raw, contentEncoding "", contentType ""}.
inline std::string Envelope(const std::string& api_version, const std::string& kind, const std::string& raw) {
  return std::string("k8s\0", 4) + Len(1, Len(1, api_version) + Len(2, kind)) + Len(2, raw) + Len(3, "") + Len(4, "");
}

}  // namespace kl::kubesim::testing::pb
