/*
 * Runs ReadCsvRecord over a table of inputs, one test per row. The row's error text decides what
 * is checked: when it is empty the call must return exactly the listed fields, otherwise it must
 * fail with exactly that message. The rows cover line endings, quoting, blank lines, delimiters
 * outside ASCII and the positions given in errors. Input after the first record is ignored, as
 * "a,b\r\nc,d\r\n" giving just a and b shows.
 */
#include "installer/csv_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kl::installer {
namespace {

using ::testing::ElementsAreArray;

struct RecordCase {
  std::string input;
  // A whole code point rather than a char, because U'→' takes three bytes in UTF-8 and still has
  // to act as one delimiter.
  char32_t comma;
  std::vector<std::string> fields;  // expected when error is empty
  std::string error;
};

class CsvRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(CsvRecordTest, ReadsOneRecordLikeTheGoReader) {
  const RecordCase& c = GetParam();
  auto got = ReadCsvRecord(c.input, c.comma);
  // Both branches assert before they go on, since the value may be read only on success and the
  // error only on failure.
  if (c.error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_THAT(*got, ElementsAreArray(c.fields));
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// Columns count from 1 and name the offending quote: in a""b,c that is column 2. A quoted field
// left open is reported one past the end of the input, so "abc without its closing quote gives
// column 5, and 6 when a newline follows, because the newline belongs to the field. When the error
// lies on a later line than the record's start, the message names both lines. Blank lines before a
// record are skipped, so "\n\n" is EOF, while two spaces or an empty pair of quotes still make one
// field.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvRecordTest,
    ::testing::Values(
        RecordCase{"a,b,c\n", U',', {"a", "b", "c"}, ""}, RecordCase{"a,b,c", U',', {"a", "b", "c"}, ""},
        RecordCase{"a,b\r\nc,d\r\n", U',', {"a", "b"}, ""}, RecordCase{"a,b\rc,d\r\n", U',', {"a", "b\rc", "d"}, ""},
        RecordCase{"\"a,a\",\"b\"\"bb\",ccc", U',', {"a,a", "b\"bb", "ccc"}, ""},
        RecordCase{"\"two\nline\",x", U',', {"two\nline", "x"}, ""},
        RecordCase{"\"Hello\r\nHi\"", U',', {"Hello\nHi"}, ""}, RecordCase{"a,b,c,", U',', {"a", "b", "c", ""}, ""},
        RecordCase{"\"\"", U',', {""}, ""}, RecordCase{",", U',', {"", ""}, ""},
        RecordCase{"\n\na,b", U',', {"a", "b"}, ""}, RecordCase{"  ", U',', {"  "}, ""},
        RecordCase{" a, b", U',', {" a", " b"}, ""}, RecordCase{"x\r", U',', {"x"}, ""},
        // A carriage return stays data unless it ends a line ("\r\n") or the input.
        RecordCase{"k=v\rx", U',', {"k=v\rx"}, ""}, RecordCase{"a,b\rc", U',', {"a", "b\rc"}, ""},
        RecordCase{"\"ab\r\"", U',', {"ab\r"}, ""}, RecordCase{"x\r\r", U',', {"x\r"}, ""},
        RecordCase{"\ra", U',', {"\ra"}, ""}, RecordCase{"\"a\rb\"\r\n", U',', {"a\rb"}, ""},
        RecordCase{"\"\"\"\"\"\"\"\"", U',', {"\"\"\""}, ""},
        RecordCase{"user:x:1000", U':', {"user", "x", "1000"}, ""}, RecordCase{"a,b:c", U':', {"a,b", "c"}, ""},
        RecordCase{"a→b→c", U'→', {"a", "b", "c"}, ""}, RecordCase{"", U',', {}, "EOF"},
        RecordCase{"\n\n", U',', {}, "EOF"},
        RecordCase{"a\"\"b,c", U',', {}, "parse error on line 1, column 2: bare \" in non-quoted-field"},
        RecordCase{"a \"word\",\"b\"", U',', {}, "parse error on line 1, column 3: bare \" in non-quoted-field"},
        RecordCase{"invalid\"thing\"", U',', {}, "parse error on line 1, column 8: bare \" in non-quoted-field"},
        RecordCase{" \"a\"", U',', {}, "parse error on line 1, column 2: bare \" in non-quoted-field"},
        RecordCase{"\"a \"word\",\"b\"",
                   U',',
                   {},
                   "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
        RecordCase{"\"a\" ,b", U',', {}, "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
        RecordCase{"\"abc", U',', {}, "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
        RecordCase{"\"abc\n", U',', {}, "parse error on line 1, column 6: extraneous or missing \" in quoted-field"},
        RecordCase{"a,\"b\nc\"d,e",
                   U',',
                   {},
                   "record on line 1; parse error on line 2, column 2: extraneous or missing \" in quoted-field"},
        RecordCase{
            "\"\"\"\"\"\"\"", U',', {}, "parse error on line 1, column 8: extraneous or missing \" in quoted-field"},
        RecordCase{"a", U'"', {}, "csv: invalid field or comment delimiter"},
        RecordCase{"a", U'\n', {}, "csv: invalid field or comment delimiter"},
        RecordCase{"a", 0, {}, "csv: invalid field or comment delimiter"}));

}  // namespace
}  // namespace kl::installer
