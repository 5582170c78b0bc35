#include "installer/map.h"

#include "base/gofmt.h"
#include "installer/csv_record.h"

namespace kl::installer {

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
    out += key + key_value + value;
  }
  return out;
}

}  // namespace kl::installer
