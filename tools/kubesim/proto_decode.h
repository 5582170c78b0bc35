// Protobuf request bodies ("k8s\0" + runtime.Unknown + the object's message) read into the JSON
// object Go's encoding/json would write for the decoded object, from tables of field numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kubesim/api_error.h"

namespace kl::kubesim::proto {

enum class Type {
  kString,
  kInt32,
  kInt64,
  kBool,
  kMessage,
  kTime,         // meta/v1 Time: RFC3339 seconds, zero = null
  kMicroTime,    // meta/v1 MicroTime: six fraction digits, zero = null
  kIntOrString,  // a bare number or a string
  kQuantity,     // its canonical string
  kFieldsV1,     // JSON text, inlined
  kStringMap,
  kBytesMap,     // base64 values in JSON
  kQuantityMap,
};

struct Message;

struct FieldDef {
  std::uint32_t number = 0;
  const char* name = "";
  Type type = Type::kString;
  const Message* message = nullptr;  // kMessage
  bool repeated = false;
  bool pointer = false;    // optional in Go: in JSON only when sent
  bool omitempty = true;   // a zero scalar, an empty list or map is left out (structs are always written)

  [[nodiscard]] FieldDef Always() const {
    FieldDef f = *this;
    f.omitempty = false;
    return f;
  }
};

struct Message {
  std::string name;
  std::vector<FieldDef> fields;
};

// The message of an object of `kind` in `group` ("" = core), as runtime.Unknown's `raw` holds it;
// nullptr when this server does not read that kind from protobuf.
const Message* KindMessage(const std::string& group, const std::string& kind);

// `in` decoded as `message`, written as Go writes the decoded struct; a 400 naming the field that is malformed.
Outcome<json> DecodeMessage(const Message& message, std::string_view in);

// A whole protobuf request body as the JSON object of `kind` in `group`: kind and apiVersion from
// the envelope's TypeMeta (when set), the rest from `raw`. 400 on a malformed body; 415 when the kind
// is not read from protobuf here.
Outcome<json> DecodeBody(std::string_view body, const std::string& group, const std::string& kind);

}  // namespace kl::kubesim::proto
