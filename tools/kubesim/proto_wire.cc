/*
 * Splits protobuf bytes into fields without knowing any message's layout. A caller builds a Reader
 * over one message and calls Next until it returns false, then checks error() to tell the end from
 * bad input. Each field starts with a varint key: the low three bits are the wire type, the rest
 * the number. Length-delimited contents are views into the input, so its buffer must outlive them.
 */
#include "kubesim/proto_wire.h"

namespace kl::kubesim::proto {

bool ReadVarint(std::string_view& in, std::uint64_t* out) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (i >= static_cast<int>(in.size())) return false;
    auto b = static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    // Seven bits per byte, lowest group first: hex 96 01 gives 22 + (1 << 7) = 150.
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      // The input moves only on success; bad_varint relies on the untouched size to tell an
      // overlong varint from a cut one.
      in.remove_prefix(static_cast<std::size_t>(i) + 1);
      *out = v;
      return true;
    }
  }
  return false;
}

const char* WireTypeName(int wire_type) {
  switch (wire_type) {
    case kVarint: return "varint";
    case kFixed64: return "fixed64";
    case kLength: return "length-delimited";
    case kStartGroup: return "start-group";
    case kEndGroup: return "end-group";
    case kFixed32: return "fixed32";
    default: return "unknown";
  }
}

bool Reader::Fail(std::string why) {
  error_ = std::move(why) + " (the field at byte " + std::to_string(offset_) + ")";
  // Emptying the input ends the walk, so later calls to Next return false.
  in_ = {};
  return false;
}

bool Reader::Next(Field* field) {
  if (in_.empty() || !error_.empty()) return false;
  const std::size_t size = in_.size();
  auto consumed = [&] { return size - in_.size(); };
  // A varint that fails to read with ten bytes at hand is too long rather than cut short.
  auto bad_varint = [&](const std::string& what) {
    return Fail((in_.size() >= 10 ? "overlong " : "truncated ") + what);
  };
  std::uint64_t key = 0;
  if (!ReadVarint(in_, &key)) return bad_varint("field key");
  const std::uint64_t number = key >> 3;
  const int wire = static_cast<int>(key & 7);
  if (number == 0 || number > 0x1FFFFFFF) return Fail("invalid field number " + std::to_string(number));
  Field f;
  f.number = static_cast<std::uint32_t>(number);
  f.wire_type = wire;
  switch (wire) {
    case kVarint:
      if (!ReadVarint(in_, &f.value)) return bad_varint("varint in field " + std::to_string(number));
      break;
    case kFixed64:
    case kFixed32: {
      const std::size_t n = wire == kFixed64 ? 8 : 4;
      if (in_.size() < n) return Fail("truncated " + std::string(WireTypeName(wire)) + " in field " + std::to_string(number));
      // Little-endian: the bytes 01 02 00 00 give 513.
      for (std::size_t i = 0; i < n; ++i) f.value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[i])) << (8 * i);
      in_.remove_prefix(n);
      break;
    }
    case kLength: {
      std::uint64_t len = 0;
      if (!ReadVarint(in_, &len)) return bad_varint("length of field " + std::to_string(number));
      // Compared as 64 bits before the cast, so a huge length cannot wrap into a small one.
      if (len > in_.size()) {
        return Fail("length " + std::to_string(len) + " of field " + std::to_string(number) + " runs past the end (" +
                    std::to_string(in_.size()) + " bytes left)");
      }
      f.bytes = in_.substr(0, static_cast<std::size_t>(len));
      in_.remove_prefix(static_cast<std::size_t>(len));
      break;
    }
    default:
      return Fail(std::string("unsupported wire type ") + std::to_string(wire) + " (" + WireTypeName(wire) +
                  ") in field " + std::to_string(number));
  }
  // Advanced only after a whole field, so Fail reports where the bad field starts.
  offset_ += consumed();
  *field = f;
  return true;
}

}  // namespace kl::kubesim::proto
