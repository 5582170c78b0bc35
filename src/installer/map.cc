#include "installer/map.h"

#include "base/gofmt.h"
#include "installer/csv_record.h"

namespace kl::installer {
namespace {

// unicode.IsSpace.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Appends one field the way Go's csv writer writes it: in double quotes (inner ones doubled) when
// it holds the delimiter, a double quote, a carriage return or a newline, starts with white space,
// or is exactly `\.`; as it is otherwise.
void AppendField(std::string& out, std::string_view field, std::string_view delimiter) {
  const bool quote = !field.empty() && (field == "\\." || field.find(delimiter) != std::string_view::npos ||
                                        field.find_first_of("\"\r\n") != std::string_view::npos ||
                                        IsSpace(gofmt::DecodeRune(field, 0).value));
  if (!quote) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

Map::Map() : data_(std::make_shared<StringMap>()) {}

Map Map::WithEntryDelimiter(char32_t delimiter) const {
  Map copy = *this;
  copy.entry_delimiter_ = delimiter;
  return copy;
}

Map Map::WithKeyValueDelimiter(char32_t delimiter) const {
  Map copy = *this;
  copy.key_value_delimiter_ = delimiter;
  return copy;
}

Result<void> Map::Set(std::string_view text) {
  auto record = ReadCsvRecord(text, entry_delimiter_);
  if (!record) return Fail(record.error().Wrap("error parsing " + gofmt::Quote(text)));
  std::string separator;
  gofmt::AppendRune(separator, key_value_delimiter_);
  for (const std::string& field : *record) {
    size_t at = field.find(separator);
    if (at == std::string::npos) return Fail("error parsing " + gofmt::Quote(field));
    (*data_)[field.substr(0, at)] = field.substr(at + separator.size());
  }
  return {};
}

std::string Map::String() const {
  std::string entry;
  gofmt::AppendRune(entry, entry_delimiter_);
  std::string key_value;
  gofmt::AppendRune(key_value, key_value_delimiter_);
  std::string out;
  bool first = true;
  for (const auto& [key, value] : *data_) {
    if (!first) out += entry;
    first = false;
    AppendField(out, key + key_value + value, entry);
  }
  return out;
}

}  // namespace kl::installer
