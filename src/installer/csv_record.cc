#include "installer/csv_record.h"

#include "base/gofmt.h"

namespace kl::installer {
namespace {

constexpr std::string_view kErrBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kErrQuote = "extraneous or missing \" in quoted-field";

bool ValidDelimiter(char32_t r) {
  return r != 0 && r != U'"' && r != U'\r' && r != U'\n' && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF) &&
         r != 0xFFFD;
}

// Hands out the input line by line; each line keeps its "\n", "\r\n" becomes "\n" and a lone "\r"
// right before the end of the input is dropped.
class LineReader {
 public:
  explicit LineReader(std::string_view input) : rest_(input) {}

  // False once the input is used up (the line is then empty).
  bool Next(std::string& line) {
    line.clear();
    if (rest_.empty()) return false;
    size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      line = std::string(rest_);
      rest_ = {};
      if (!line.empty() && line.back() == '\r') line.pop_back();
    } else {
      line = std::string(rest_.substr(0, nl + 1));
      rest_.remove_prefix(nl + 1);
    }
    ++line_number_;
    // Only a "\r" that ends the line before its "\n" goes; any other one is data.
    if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
      line.erase(line.size() - 2, 1);
    }
    return true;
  }
  [[nodiscard]] int line_number() const { return line_number_; }

 private:
  std::string_view rest_;
  int line_number_ = 0;
};

size_t LengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

Error ParseError(int start_line, int line, size_t column, std::string_view err) {
  std::string text;
  if (start_line != line) {
    text = "record on line " + std::to_string(start_line) + "; parse error on line " + std::to_string(line) +
           ", column " + std::to_string(column) + ": " + std::string(err);
  } else {
    text =
        "parse error on line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + std::string(err);
  }
  return Error::New(std::move(text));
}

}  // namespace

Result<std::vector<std::string>> ReadCsvRecord(std::string_view input, char32_t comma) {
  if (!ValidDelimiter(comma)) return Fail("csv: invalid field or comment delimiter");
  std::string comma_text;
  gofmt::AppendRune(comma_text, comma);
  const size_t comma_len = comma_text.size();

  LineReader reader(input);
  std::string buffer;
  bool more = false;
  while ((more = reader.Next(buffer))) {
    if (buffer.size() != LengthNL(buffer)) break;  // skip blank lines
  }
  if (!more) return Fail("EOF");
  // At end of input the last line is still parsed; `at_eof` only matters for quoted fields.
  std::string_view line = buffer;
  const int record_line = reader.line_number();
  int line_number = record_line;
  size_t col = 1;
  std::vector<std::string> fields;

  while (true) {
    if (line.empty() || line[0] != '"') {
      size_t i = line.find(comma_text);
      std::string_view field = line;
      if (i != std::string_view::npos) {
        field = field.substr(0, i);
      } else {
        field = field.substr(0, field.size() - LengthNL(field));
      }
      if (size_t j = field.find('"'); j != std::string_view::npos) {
        return tl::unexpected(ParseError(record_line, reader.line_number(), col + j, kErrBareQuote));
      }
      fields.emplace_back(field);
      if (i != std::string_view::npos) {
        line.remove_prefix(i + comma_len);
        col += i + comma_len;
        continue;
      }
      return fields;
    }
    // Quoted field.
    std::string value;
    line.remove_prefix(1);
    col += 1;
    std::string next_line;
    while (true) {
      size_t i = line.find('"');
      if (i != std::string_view::npos) {
        value.append(line.substr(0, i));
        line.remove_prefix(i + 1);
        col += i + 1;
        if (!line.empty() && line[0] == '"') {
          value += '"';
          line.remove_prefix(1);
          col += 1;
        } else if (line.substr(0, comma_len) == comma_text) {
          line.remove_prefix(comma_len);
          col += comma_len;
          fields.push_back(std::move(value));
          break;
        } else if (LengthNL(line) == line.size()) {
          fields.push_back(std::move(value));
          return fields;
        } else {
          return tl::unexpected(ParseError(record_line, reader.line_number(), col - 1, kErrQuote));
        }
      } else if (!line.empty()) {
        // The field goes on past the end of this line.
        value.append(line);
        col += line.size();
        reader.Next(next_line);
        buffer = std::move(next_line);
        line = buffer;
        if (!line.empty()) {
          ++line_number;
          col = 1;
        }
      } else {
        return tl::unexpected(ParseError(record_line, line_number, col, kErrQuote));
      }
    }
  }
}

}  // namespace kl::installer
