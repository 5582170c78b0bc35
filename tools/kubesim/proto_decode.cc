/*
 * Decodes Kubernetes protobuf bodies into the JSON that Go would write for the same object, driven
 * by field tables. DecodeBody checks the prefix, opens the envelope and passes the raw bytes to
 * DecodeMessage. That works in two passes: Decoder::Message stores the fields that were sent, then
 * Finish adds or drops zero values. Finish has to come second, because a field is known to be
 * absent only when the whole message has been read. Decoder methods report failure by returning
 * false with the reason in `error`, which becomes a bad-request answer.
 */
#include "kubesim/proto_decode.h"

#include <cstdio>
#include <ctime>
#include <functional>

#include "base/gofmt.h"
#include "kubesim/object_meta.h"
#include "kubesim/proto_wire.h"

namespace kl::kubesim::proto {
namespace {

// The explicit length keeps the trailing NUL, at which a string_view built from the literal alone
// would stop.
constexpr std::string_view kMagic("k8s\0", 4);
// The seconds of 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the years Go writes in JSON.
constexpr std::int64_t kMinSeconds = -62135596800;
constexpr std::int64_t kMaxSeconds = 253402300799;

// Serves one decode at a time. Callers return as soon as a method gives false, so `error` keeps
// the first failure together with its field path.
struct Decoder {
  std::string error;

  bool Fail(const std::string& where, const std::string& why) {
    error = where + ": " + why;
    return false;
  }

  // The fields of one message; a field's wire type must be the one its table entry implies.
  bool Fields(std::string_view in, const std::string& where, const std::function<bool(const Field&)>& each) {
    Reader reader(in);
    Field f;
    while (reader.Next(&f)) {
      // The callback has set `error` by now, with a more exact path than `where`.
      if (!each(f)) return false;
    }
    // Next returns false both at the end of the input and on malformed bytes; only the reader's
    // error tells them apart.
    if (!reader.error().empty()) return Fail(where, reader.error());
    return true;
  }

  bool Expect(const Field& f, int wire, const std::string& where) {
    if (f.wire_type == wire) return true;
    return Fail(where, std::string("wrong wire type ") + WireTypeName(f.wire_type) + ", want " + WireTypeName(wire));
  }

  // Turns a seconds and nanos message into RFC 3339 text, with six decimals when `micro` is set.
  // Either field may be missing and then counts as 0.
  bool Time(std::string_view in, bool micro, const std::string& where, json* out) {
    // A zero Time is written as an empty message; it is null in JSON.
    if (in.empty()) {
      *out = nullptr;
      return true;
    }
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    bool ok = Fields(in, where, [&](const Field& f) {
      if (f.number == 1) {
        if (!Expect(f, kVarint, where + ".seconds")) return false;
        // Negative int64 values travel as their unsigned two's complement, so the cast brings
        // times before 1970 back.
        seconds = static_cast<std::int64_t>(f.value);
      } else if (f.number == 2) {
        if (!Expect(f, kVarint, where + ".nanos")) return false;
        nanos = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.value));
      }
      return true;
    });
    if (!ok) return false;
    if (!micro) nanos = 0;  // Time keeps seconds only
    // Brings nanos into 0..999999999, borrowing a second when negative. With 10 s and -1500 ns the
    // division gives 0, the remainder becomes 999998500 and the seconds 9, which prints as
    // 09.999998.
    seconds += nanos / 1000000000;
    nanos %= 1000000000;
    if (nanos < 0) {
      nanos += 1000000000;
      seconds -= 1;
    }
    // The range is checked after the carry, since that can move the seconds over a limit.
    if (seconds < kMinSeconds || seconds > kMaxSeconds) {
      return Fail(where, "time " + std::to_string(seconds) + " s is outside the years 0001 to 9999");
    }
    std::string text = kl::gofmt::Rfc3339(static_cast<std::time_t>(seconds));
    if (micro) {
      char frac[32];
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
      text.insert(text.size() - 1, frac);  // before the "Z"
    }
    *out = text;
    return true;
  }

  // Field 1 says which of the other two counts. Left out, it is 0, so an empty message decodes to
  // the integer 0 and a string sent without the type is ignored.
  bool IntOrString(std::string_view in, const std::string& where, json* out) {
    std::uint64_t type = 0;
    std::int32_t int_val = 0;
    std::string str_val;
    bool ok = Fields(in, where, [&](const Field& f) {
      if (f.number == 1 || f.number == 2) {
        if (!Expect(f, kVarint, where)) return false;
        if (f.number == 1) type = f.value;
        if (f.number == 2) int_val = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.value));
      } else if (f.number == 3) {
        if (!Expect(f, kLength, where)) return false;
        str_val = std::string(f.bytes);
      }
      return true;
    });
    if (!ok) return false;
    if (type > 1) return Fail(where, "IntOrString type " + std::to_string(type) + " is neither 0 (int) nor 1 (string)");
    *out = type == 1 ? json(str_val) : json(int_val);
    return true;
  }

  // The number travels as text in field 1 and is passed on unparsed; absent or empty text reads as
  // "0".
  bool Quantity(std::string_view in, const std::string& where, json* out) {
    std::string text;
    bool ok = Fields(in, where, [&](const Field& f) {
      if (f.number != 1) return true;
      if (!Expect(f, kLength, where)) return false;
      text = std::string(f.bytes);
      return true;
    });
    if (!ok) return false;
    *out = text.empty() ? "0" : text;
    return true;
  }

  // Field 1 holds JSON text in bytes. It is parsed so that it nests in the result as a value and
  // not as an escaped string.
  bool FieldsV1(std::string_view in, const std::string& where, json* out) {
    std::string raw;
    bool ok = Fields(in, where, [&](const Field& f) {
      if (f.number != 1) return true;
      if (!Expect(f, kLength, where)) return false;
      raw = std::string(f.bytes);
      return true;
    });
    if (!ok) return false;
    if (raw.empty()) {
      *out = nullptr;
      return true;
    }
    try {
      *out = json::parse(raw);
    } catch (const std::exception&) {
      return Fail(where, "fieldsV1 is not JSON");
    }
    return true;
  }

  // One map entry {key 1, value 2}; the value as the map's JSON value.
  bool MapEntry(std::string_view in, Type type, const std::string& where, std::string* key, json* value) {
    *value = type == Type::kQuantityMap ? json("0") : json("");
    // The value was preset because protobuf leaves out defaults: a string map entry with only the
    // key `a` yields an empty string under `a`.
    return Fields(in, where, [&](const Field& f) {
      if (f.number == 1) {
        if (!Expect(f, kLength, where + " key")) return false;
        *key = std::string(f.bytes);
      } else if (f.number == 2) {
        if (!Expect(f, kLength, where + " value")) return false;
        if (type == Type::kStringMap) *value = std::string(f.bytes);
        if (type == Type::kBytesMap) *value = Base64Encode(std::string(f.bytes));
        // Quantities are messages of their own, so this value needs another level of decoding.
        if (type == Type::kQuantityMap) return Quantity(f.bytes, where + "[" + *key + "]", value);
      }
      return true;
    });
  }

  // Decides the wire type Message demands: integers and booleans are varints, and the remaining
  // types must arrive length-delimited.
  static bool Varint(Type t) { return t == Type::kInt32 || t == Type::kInt64 || t == Type::kBool; }

  // The fields sent, into `obj`; a message field sent twice is merged, as protobuf readers do.
  bool Message(const proto::Message& m, std::string_view in, const std::string& where, json& obj) {
    return Fields(in, where, [&](const Field& f) {
      for (const auto& def : m.fields) {
        if (def.number != f.number) continue;
        std::string at = where + "." + def.name;
        if (!Expect(f, Varint(def.type) ? kVarint : kLength, at)) return false;
        if (def.type == Type::kMessage) {
          json* target = nullptr;
          if (def.repeated) {
            json& list = obj[def.name];
            list.push_back(json::object());
            // The pointer stays valid during the recursion, which writes inside this element and
            // does not touch the list.
            target = &list.back();
          } else {
            target = &obj[def.name];
            if (!target->is_object()) *target = json::object();
          }
          return Message(*def.message, f.bytes, at, *target);
        }
        if (def.type == Type::kStringMap || def.type == Type::kBytesMap || def.type == Type::kQuantityMap) {
          std::string key;
          json value;
          if (!MapEntry(f.bytes, def.type, at, &key, &value)) return false;
          json& map = obj[def.name];
          if (!map.is_object()) map = json::object();
          // A key sent twice keeps its last value.
          map[key] = std::move(value);
          return true;
        }
        json value;
        switch (def.type) {
          case Type::kString: value = std::string(f.bytes); break;
          // An int32 is the low 32 bits of the varint, so a negative value sent sign-extended to
          // 64 bits comes back unchanged.
          case Type::kInt32: value = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.value)); break;
          case Type::kInt64: value = static_cast<std::int64_t>(f.value); break;
          case Type::kBool: value = f.value != 0; break;
          case Type::kTime:
          case Type::kMicroTime:
            if (!Time(f.bytes, def.type == Type::kMicroTime, at, &value)) return false;
            break;
          case Type::kIntOrString:
            if (!IntOrString(f.bytes, at, &value)) return false;
            break;
          case Type::kQuantity:
            if (!Quantity(f.bytes, at, &value)) return false;
            break;
          case Type::kFieldsV1:
            if (!FieldsV1(f.bytes, at, &value)) return false;
            break;
          // Message and map fields have returned above and do not get here.
          default: break;
        }
        if (def.repeated) {
          // Each occurrence of a repeated field adds one element; push_back turns the null of a
          // new entry into an array.
          obj[def.name].push_back(std::move(value));
        } else {
          obj[def.name] = std::move(value);
        }
        return true;
      }
      return true;  // a field this table does not know: skipped
    });
  }
};

bool IsZero(const json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
  if (v.is_array() || v.is_object()) return v.empty();
  return v.is_null();
}

// What Go writes for a field never sent (its zero value), or nothing when omitempty drops it.
bool ZeroValue(const FieldDef& def, json* out);

// Completes the decoded `obj` as Go's encoding/json writes the struct: struct fields always, scalars,
// lists and maps without omitempty even when zero, pointer fields only when sent.
void Finish(const Message& m, json& obj) {
  for (const auto& def : m.fields) {
    auto it = obj.find(def.name);
    if (it == obj.end()) {
      json zero;
      // An absent pointer field stays absent, which keeps "not set" distinct from zero.
      if (!def.pointer && ZeroValue(def, &zero)) obj[def.name] = std::move(zero);
      continue;
    }
    // In Go omitempty does not drop struct values, so the types encoded as structs are excluded
    // here, unless repeated: an empty list is dropped.
    const bool scalar_like = def.repeated || (def.type != Type::kMessage && def.type != Type::kTime &&
                                              def.type != Type::kMicroTime && def.type != Type::kIntOrString &&
                                              def.type != Type::kQuantity);
    // Removes a zero that was sent explicitly, such as an empty string. Pointer fields are spared:
    // a sent 0 there is a deliberate value.
    if (!def.pointer && def.omitempty && scalar_like && IsZero(*it)) {
      obj.erase(it);
      continue;
    }
    // Nested messages need the same completion, list elements included.
    if (def.type == Type::kMessage) {
      if (def.repeated) {
        for (auto& item : *it) Finish(*def.message, item);
      } else {
        Finish(*def.message, *it);
      }
    }
  }
}

// The result says whether the field is to be written; `out` may be filled even when it is false.
// Structs, times, IntOrString and quantities are written regardless of omitempty, while the other
// types obey it.
bool ZeroValue(const FieldDef& def, json* out) {
  if (def.repeated) {
    *out = nullptr;
    return !def.omitempty;
  }
  switch (def.type) {
    case Type::kMessage:
      *out = json::object();
      // The empty struct is completed in turn, so its own required fields appear. A message type
      // that contains itself must do so through a pointer or repeated field, or this recursion
      // would not end.
      Finish(*def.message, *out);
      return true;
    case Type::kTime:
    case Type::kMicroTime:
      *out = nullptr;
      return true;
    case Type::kIntOrString: *out = 0; return true;
    case Type::kQuantity: *out = "0"; return true;
    case Type::kString: *out = ""; break;
    case Type::kInt32:
    case Type::kInt64: *out = 0; break;
    case Type::kBool: *out = false; break;
    default: *out = nullptr; break;  // maps and fieldsV1: nil
  }
  return !def.omitempty;
}

ApiError Malformed(const std::string& why) {
  return BadRequest("the protobuf body could not be decoded: " + why);
}

}  // namespace

// The message's name starts the path in error texts, which grows by one field name per level.
Outcome<json> DecodeMessage(const Message& message, std::string_view in) {
  Decoder d;
  json out = json::object();
  if (!d.Message(message, in, message.name, out)) return Err(Malformed(d.error));
  Finish(message, out);
  return out;
}

Outcome<json> DecodeBody(std::string_view body, const std::string& group, const std::string& kind) {
  // The kind is looked up before the body is examined, so a kind without a table gets 415 whatever
  // was sent.
  const Message* message = KindMessage(group, kind);
  if (message == nullptr) {
    return Err(ApiError{415, "UnsupportedMediaType",
                        "the body of the request was in an unknown format - accepted media types include: "
                        "application/json, application/yaml",
                        nullptr});
  }
  // The length is tested first, so a body shorter than the prefix is refused here as well.
  if (body.size() < kMagic.size() || body.substr(0, kMagic.size()) != kMagic) {
    return Err(BadRequest("provided data does not appear to be a protobuf message, expected prefix [107 56 115 0]"));
  }
  body.remove_prefix(kMagic.size());
  static const Message kTypeMeta{"runtime.TypeMeta",
                                 {{1, "apiVersion", Type::kString}, {2, "kind", Type::kString}}};
  static const Message kUnknown{"runtime.Unknown",
                                {{1, "typeMeta", Type::kMessage, &kTypeMeta},
                                 {2, "raw", Type::kString},
                                 {3, "contentEncoding", Type::kString},
                                 {4, "contentType", Type::kString}}};
  // The envelope is read as a plain message: raw stays bytes (not text) to be read on.
  Decoder d;
  json envelope = json::object();
  // A view into `body`, not a copy, so the caller's bytes must outlive the decoding. If the
  // envelope has no raw field it stays empty and the object decodes to zero values alone.
  std::string_view raw;
  bool ok = d.Fields(body, kUnknown.name, [&](const Field& f) {
    if (f.number == 1) {
      if (!d.Expect(f, kLength, "runtime.Unknown.typeMeta")) return false;
      // The type meta is decoded straight into `envelope`, which is why apiVersion and kind are
      // read from its top level below.
      return d.Message(kTypeMeta, f.bytes, "runtime.Unknown.typeMeta", envelope);
    }
    // The index relies on kUnknown listing its fields in number order from 1: field 2 is at index
    // 1, `raw`. Encoding and content type are checked for wire type but not otherwise used.
    if (f.number >= 2 && f.number <= 4 && !d.Expect(f, kLength, std::string("runtime.Unknown.") + kUnknown.fields[f.number - 1].name)) {
      return false;
    }
    if (f.number == 2) raw = f.bytes;
    return true;
  });
  if (!ok) return Err(Malformed(d.error));
  // An envelope without a kind is accepted and takes the expected one; a different kind is
  // refused. The apiVersion is passed on without being compared here.
  const std::string sent_kind = envelope.value("kind", "");
  if (!sent_kind.empty() && sent_kind != kind) {
    return Err(BadRequest("the object provided is unrecognized (must be of type " + kind + "): kind \"" + sent_kind +
                          "\" does not match"));
  }
  auto object = DecodeMessage(*message, raw);
  if (!object) return object;
  json out = {{"kind", sent_kind.empty() ? kind : sent_kind}};
  if (!envelope.value("apiVersion", "").empty()) out["apiVersion"] = envelope["apiVersion"];
  // The decoded fields join kind and apiVersion at the top level. On a name clash the decoded
  // field wins.
  out.update(*object);
  return out;
}

}  // namespace kl::kubesim::proto
