/*
 * Turns a protobuf request body into a JSON object with apiVersion, kind, metadata and spec,
 * without generated message classes. DecodeAuthProtobuf strips the four-byte prefix, takes the
 * type and the raw object bytes from the envelope, then walks those bytes once for metadata and
 * once for the spec. Fields is the wire-format loop underneath; the other readers give it
 * callbacks that pick out field numbers. A false from a callback stops the loop and travels up to
 * become a 400. The views point into the caller's body, and text is copied when it enters the
 * JSON.
 */
#include "kubesim/auth_proto.h"

#include <algorithm>
#include <cstdint>
#include <vector>
#include <functional>
#include <optional>
#include <string_view>

namespace kl::kubesim {
namespace {

// One protobuf message: calls `field` for each field; false on malformed input.
using FieldFn = std::function<bool(std::uint32_t number, int wire_type, std::uint64_t varint, std::string_view bytes)>;

// Takes seven bits from each byte, lowest group first, until a byte has its top bit clear: AC 02
// gives 44 + (2 << 7) = 300. Fails when the input ends midway or a tenth byte still has its top
// bit set. `in` moves forward even on failure; `out` is written only on success.
bool ReadVarint(std::string_view& in, std::uint64_t* out) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      *out = v;
      return true;
    }
  }
  return false;
}

bool Fields(std::string_view in, const FieldFn& field) {
  while (!in.empty()) {
    std::uint64_t key = 0;
    if (!ReadVarint(in, &key)) return false;
    // The key packs both parts: 0x12 is field 2 with wire type 2.
    auto number = static_cast<std::uint32_t>(key >> 3);
    int wire = static_cast<int>(key & 7);
    if (number == 0) return false;
    std::uint64_t v = 0;
    std::string_view bytes;
    switch (wire) {
      case 0:
        if (!ReadVarint(in, &v)) return false;
        break;
      // Fixed-width values are stepped over with `continue`, so `field` is not called for them.
      case 1:
        if (in.size() < 8) return false;
        in.remove_prefix(8);
        continue;
      case 5:
        if (in.size() < 4) return false;
        in.remove_prefix(4);
        continue;
      case 2:
        // Comparing the length before the casts keeps substr inside the input. A length of zero is
        // accepted and gives an empty view.
        if (!ReadVarint(in, &v) || v > in.size()) return false;
        bytes = in.substr(0, static_cast<std::size_t>(v));
        in.remove_prefix(static_cast<std::size_t>(v));
        break;
      default:
        return false;
    }
    if (!field(number, wire, v, bytes)) return false;
  }
  return true;
}

// A message whose listed fields are strings (repeated ones collected into arrays); others skipped.
bool Strings(std::string_view in, const std::vector<std::pair<std::uint32_t, const char*>>& names, json& out,
             const std::vector<std::uint32_t>& repeated = {}) {
  // A listed field with a varint value fails the whole message, while unlisted numbers pass. When
  // a non-repeated field occurs twice, the last value wins.
  return Fields(in, [&](std::uint32_t n, int wire, std::uint64_t, std::string_view bytes) {
    for (const auto& [number, name] : names) {
      if (number != n) continue;
      if (wire != 2) return false;
      if (std::find(repeated.begin(), repeated.end(), n) != repeated.end()) {
        out[name].push_back(std::string(bytes));
      } else {
        out[name] = std::string(bytes);
      }
    }
    return true;
  });
}

// Hands the bytes of field `number` to `read`, once per occurrence. A message without that field
// still succeeds, so callers must fill in their defaults beforehand.
bool Message(std::string_view in, std::uint32_t number, const std::function<bool(std::string_view)>& read) {
  return Fields(in, [&](std::uint32_t n, int wire, std::uint64_t, std::string_view bytes) {
    if (n != number) return true;
    return wire == 2 && read(bytes);
  });
}

bool Spec(const std::string& kind, std::string_view in, json& spec) {
  if (kind == "SelfSubjectAccessReview") {
    return Fields(in, [&](std::uint32_t n, int wire, std::uint64_t, std::string_view bytes) {
      if (n == 1 && wire == 2) {
        spec["resourceAttributes"] = json::object();
        return Strings(bytes, {{1, "namespace"}, {2, "verb"}, {3, "group"}, {4, "version"}, {5, "resource"},
                               {6, "subresource"}, {7, "name"}},
                       spec["resourceAttributes"]);
      }
      if (n == 2 && wire == 2) {
        spec["nonResourceAttributes"] = json::object();
        return Strings(bytes, {{1, "path"}, {2, "verb"}}, spec["nonResourceAttributes"]);
      }
      // Reached by fields 1 and 2 only when they are not length-delimited, which fails; higher
      // numbers are ignored.
      return n > 2 || wire == 2;
    });
  }
  if (kind == "SelfSubjectRulesReview") return Strings(in, {{1, "namespace"}}, spec);
  if (kind == "TokenRequest") {
    return Fields(in, [&](std::uint32_t n, int wire, std::uint64_t v, std::string_view bytes) {
      if (n == 1) {
        if (wire != 2) return false;
        spec["audiences"].push_back(std::string(bytes));
      } else if (n == 3) {
        if (wire != 2) return false;
        spec["boundObjectRef"] = json::object();
        return Strings(bytes, {{1, "kind"}, {2, "apiVersion"}, {3, "name"}, {4, "uid"}}, spec["boundObjectRef"]);
      } else if (n == 4) {
        if (wire != 0) return false;
        spec["expirationSeconds"] = static_cast<std::int64_t>(v);
      }
      return true;
    });
  }
  return true;  // SelfSubjectReview: nothing to read
}

}  // namespace

Outcome<json> DecodeAuthProtobuf(const std::string& body, const std::string& kind) {
  auto bad = [](const std::string& why) { return Err(BadRequest("the protobuf body could not be decoded: " + why)); };
  std::string_view in(body);
  // The explicit length 4 is needed because a view built from the literal alone would end before
  // the NUL byte.
  if (in.size() < 4 || in.substr(0, 4) != std::string_view("k8s\0", 4)) return bad("no k8s magic");
  in.remove_prefix(4);
  json type_meta = json::object();
  std::string_view raw;
  bool ok = Fields(in, [&](std::uint32_t n, int wire, std::uint64_t, std::string_view bytes) {
    if (n == 1) return wire == 2 && Strings(bytes, {{1, "apiVersion"}, {2, "kind"}}, type_meta);
    if (n == 2) {
      if (wire != 2) return false;
      raw = bytes;
    }
    return true;
  });
  if (!ok) return bad("malformed envelope");
  if (type_meta.value("kind", "") != kind) {
    return Err(BadRequest("the object provided is unrecognized (must be of type " + kind + "): kind \"" +
                          type_meta.value("kind", "") + "\" does not match"));
  }
  json out = {{"apiVersion", type_meta.value("apiVersion", "")}, {"kind", kind}, {"metadata", json::object()},
              {"spec", json::object()}};
  // Without envelope field 2, `raw` is empty, both walks succeed and the empty metadata and spec
  // objects set above remain.
  ok = Message(raw, 1, [&](std::string_view md) { return Strings(md, {{1, "name"}, {3, "namespace"}}, out["metadata"]); }) &&
       Message(raw, 2, [&](std::string_view spec) { return Spec(kind, spec, out["spec"]); });
  if (!ok) return bad("malformed " + kind);
  return out;
}

}  // namespace kl::kubesim
