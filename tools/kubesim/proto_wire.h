// The protobuf wire format, read one field at a time: what every protobuf body decoder here builds on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kl::kubesim::proto {

enum WireType : int { kVarint = 0, kFixed64 = 1, kLength = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

struct Field {
  std::uint32_t number = 0;
  int wire_type = kVarint;
  std::uint64_t value = 0;  // varint and fixed fields
  std::string_view bytes;   // length-delimited fields
};

// Reads a varint from the front of `in` (at most 10 bytes); false when it is truncated or too long.
bool ReadVarint(std::string_view& in, std::uint64_t* out);

// Walks the fields of one message. Next() is false at the end of the message and on malformed input;
// error() tells the two apart (empty at the end).
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool Next(Field* field);
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  bool Fail(std::string why);

  std::string_view in_;
  std::size_t offset_ = 0;  // of in_'s front in the message, for messages
  std::string error_;
};

// A wire type's name for messages ("varint", "length-delimited"...).
const char* WireTypeName(int wire_type);

}  // namespace kl::kubesim::proto
