// A text-to-text map that doubles as a command-line flag value ("k1=v1,k2=v2"). Copies share their
// entries, so a Map handed to a flag parser and the options holding it see the same data.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl::installer {

using StringMap = std::map<std::string, std::string>;

class Map {
 public:
  // Empty, entries separated by "," and keys from values by "=".
  Map();

  [[nodiscard]] Map WithEntryDelimiter(char32_t delimiter) const;
  [[nodiscard]] Map WithKeyValueDelimiter(char32_t delimiter) const;

  // Reads one delimiter-separated record and adds its key/value fields. Entries stored before a
  // malformed field stay stored.
  Result<void> Set(std::string_view text);
  // Entries as "k=v" joined by the entry delimiter, each quoted as Go's csv writer quotes a field
  // (when it holds a delimiter, a double quote, a carriage return or a newline, or starts with
  // white space), so that Set reads back every map it accepts, but for a carriage return before a
  // newline, which the reader drops even inside quotes (as Go's csv reader does). "" for an empty map.
  [[nodiscard]] std::string String() const;
  [[nodiscard]] static std::string Type() { return "mapStringString"; }

  // The shared entries.
  [[nodiscard]] StringMap& Data() const { return *data_; }
  [[nodiscard]] const std::shared_ptr<StringMap>& SharedData() const { return data_; }

 private:
  std::shared_ptr<StringMap> data_;
  char32_t entry_delimiter_ = U',';
  char32_t key_value_delimiter_ = U'=';
};

inline Map NewMap() { return Map(); }

}  // namespace kl::installer
