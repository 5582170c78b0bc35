/*
 * Extracts the first JSON value from a stream in two passes. DecodeJsonValue reads chunks and
 * feeds them byte by byte to Scanner, which checks the syntax, words the errors and finds where
 * the value ends. The text up to that point then goes through ReplaceInvalidText and on to
 * ParseJson, which builds the tree. The second pass relies on the first: the replacement code
 * indexes past backslashes without bounds checks because the scanner has accepted the text.
 */
#include "kube/engine_client/json_decoder.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "base/json_parse.h"

namespace kl::kube::engine {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// How Go's scanner names a byte in its messages.
std::string QuoteChar(char c) {
  // The two quote characters are handled by hand because the general path quotes for double
  // quotes, where the escaping of ' and " is the other way round.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  // The byte is taken as a code point of the same value, so 0xE9 is shown as U+00E9 even when it
  // is part of a longer UTF-8 sequence.
  gofmt::AppendRune(rune, static_cast<unsigned char>(c));
  std::string quoted = gofmt::Quote(rune);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// Go's JSON scanner (encoding/json/scanner.go) as a state machine fed one byte at a time; no
// recursion, and nesting is bounded like the tree builder after it.
class Scanner {
 public:
  // kContinue means the byte was accepted and the value may still go on.
  enum class Step { kContinue, kEnd, kError };

  // kEnd: the value ended before `c` (a scalar at the top level) or with it (`end_with_byte`).
  Step Feed(char c) {
    // Cleared for each byte, since only Pop sets it.
    end_with_byte_ = false;
    return Dispatch(c);
  }
  [[nodiscard]] bool end_with_byte() const { return end_with_byte_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // Each state records what has been read so far: kTr follows "tr", kDot follows a decimal point
  // that still needs a digit, and kDot0 follows at least one fraction digit. k0 follows a leading
  // zero, after which no further integer digit is allowed; k1 follows a non-zero first digit.
  enum class State {
    kBeginValueOrEmpty, kBeginValue, kBeginStringOrEmpty, kBeginString, kEndValue, kEndTop, kInString,
    kInStringEsc, kInStringEscU, kInStringEscU1, kInStringEscU12, kInStringEscU123, kNeg, k1, k0, kDot, kDot0,
    kE, kESign, kE0, kT, kTr, kTru, kF, kFa, kFal, kFals, kN, kNu, kNul, kError
  };
  // What the innermost open container is in the middle of: an object before its colon, an object
  // after its colon, or an array.
  enum class Parse { kObjectKey, kObjectValue, kArrayValue };

  Step Fail(char c, const std::string& context) {
    // The error state is permanent: Dispatch answers kError to every later byte.
    state_ = State::kError;
    error_ = "invalid character " + QuoteChar(c) + " " + context;
    return Step::kError;
  }
  Step Push(char c, Parse p) {
    stack_.push_back(p);
    // Exactly kMaxJsonDepth open containers are allowed; one more fails.
    if (stack_.size() > static_cast<size_t>(kMaxJsonDepth)) return Fail(c, "exceeded max depth");
    return Step::kContinue;
  }
  // Closes the innermost container. If it was the outermost, the value ends with this very byte;
  // otherwise the closed container counts as a finished element of its parent.
  Step Pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = State::kEndTop;
      end_with_byte_ = true;
      return Step::kEnd;
    }
    state_ = State::kEndValue;
    return Step::kContinue;
  }
  // Matches one letter of true, false or null. The last letter leads to kEndValue, not to kEnd, so
  // a top-level literal is reported as ended only by the byte after it.
  Step Literal(char c, char want, State next, const char* context) {
    if (c == want) {
      state_ = next;
      return Step::kContinue;
    }
    return Fail(c, context);
  }

  Step BeginValue(char c) {
    if (IsSpace(c)) return Step::kContinue;
    switch (c) {
      // The state is set before Push because Push may fail on depth, and its error state must not
      // be overwritten.
      case '{': state_ = State::kBeginStringOrEmpty; return Push(c, Parse::kObjectKey);
      case '[': state_ = State::kBeginValueOrEmpty; return Push(c, Parse::kArrayValue);
      case '"': state_ = State::kInString; return Step::kContinue;
      case '-': state_ = State::kNeg; return Step::kContinue;
      case '0': state_ = State::k0; return Step::kContinue;
      case 't': state_ = State::kT; return Step::kContinue;
      case 'f': state_ = State::kF; return Step::kContinue;
      case 'n': state_ = State::kN; return Step::kContinue;
      default: break;
    }
    if (c >= '1' && c <= '9') {
      state_ = State::k1;
      return Step::kContinue;
    }
    return Fail(c, "looking for beginning of value");
  }

  // Handles the byte that follows a finished value, or that closes an empty container. Numbers
  // have no closing mark, so that byte does double duty: in "[12]" the ']' both ends the number
  // and closes the array.
  Step EndValue(char c) {
    if (stack_.empty()) {
      // The value ended before this byte.
      state_ = State::kEndTop;
      return Step::kEnd;
    }
    if (IsSpace(c)) {
      state_ = State::kEndValue;
      return Step::kContinue;
    }
    switch (stack_.back()) {
      case Parse::kObjectKey:
        if (c == ':') {
          // The entry is changed in place, not pushed, so the stack size stays equal to the number
          // of open containers.
          stack_.back() = Parse::kObjectValue;
          state_ = State::kBeginValue;
          return Step::kContinue;
        }
        return Fail(c, "after object key");
      case Parse::kObjectValue:
        if (c == ',') {
          stack_.back() = Parse::kObjectKey;
          // Unlike the state after '{', this one does not accept '}', so a trailing comma as in
          // {"a":1,} is an error.
          state_ = State::kBeginString;
          return Step::kContinue;
        }
        if (c == '}') return Pop();
        return Fail(c, "after object key:value pair");
      case Parse::kArrayValue:
        if (c == ',') {
          // ']' is not accepted in this state, which rejects "[1,]".
          state_ = State::kBeginValue;
          return Step::kContinue;
        }
        if (c == ']') return Pop();
        return Fail(c, "after array element");
    }
    return Fail(c, "");
  }

  Step Dispatch(char c) {
    switch (state_) {
      case State::kBeginValueOrEmpty:
        if (IsSpace(c)) return Step::kContinue;
        if (c == ']') return EndValue(c);
        return BeginValue(c);
      case State::kBeginValue: return BeginValue(c);
      case State::kBeginStringOrEmpty:
        if (IsSpace(c)) return Step::kContinue;
        if (c == '}') {
          // EndValue accepts '}' only after a value, so an empty object is presented as if one had
          // just been read.
          stack_.back() = Parse::kObjectValue;
          return EndValue(c);
        }
        [[fallthrough]];
      case State::kBeginString:
        if (IsSpace(c)) return Step::kContinue;
        if (c == '"') {
          state_ = State::kInString;
          return Step::kContinue;
        }
        return Fail(c, "looking for beginning of object key string");
      case State::kEndValue: return EndValue(c);
      case State::kEndTop: return Step::kEnd;
      case State::kInString:
        if (c == '"') {
          // Keys and values share the string states. The stack's top entry decides what may
          // follow: ':' after a key, ',' or '}' after a value in an object.
          state_ = State::kEndValue;
          return Step::kContinue;
        }
        if (c == '\\') {
          state_ = State::kInStringEsc;
          return Step::kContinue;
        }
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // rejected as control characters.
        if (static_cast<unsigned char>(c) < 0x20) return Fail(c, "in string literal");
        return Step::kContinue;
      case State::kInStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            state_ = State::kInString;
            return Step::kContinue;
          case 'u':
            state_ = State::kInStringEscU;
            return Step::kContinue;
          default:
            return Fail(c, "in string escape code");
        }
      case State::kInStringEscU:
      case State::kInStringEscU1:
      case State::kInStringEscU12:
      case State::kInStringEscU123:
        if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
        // Counts the four hexadecimal digits through four states; the fourth returns to the
        // string.
        state_ = state_ == State::kInStringEscU    ? State::kInStringEscU1
                 : state_ == State::kInStringEscU1  ? State::kInStringEscU12
                 : state_ == State::kInStringEscU12 ? State::kInStringEscU123
                                                    : State::kInString;
        return Step::kContinue;
      case State::kNeg:
        if (c == '0') {
          state_ = State::k0;
          return Step::kContinue;
        }
        if (c >= '1' && c <= '9') {
          state_ = State::k1;
          return Step::kContinue;
        }
        return Fail(c, "in numeric literal");
      case State::k1:
        // Further digits are accepted only here; anything else is treated as after a leading zero.
        if (IsDigit(c)) return Step::kContinue;
        [[fallthrough]];
      case State::k0:
        if (c == '.') {
          state_ = State::kDot;
          return Step::kContinue;
        }
        if (c == 'e' || c == 'E') {
          state_ = State::kE;
          return Step::kContinue;
        }
        // No digit may follow a leading zero. "[01]" fails with "after array element", while a
        // top-level "01" ends as the value 0 before the '1'.
        return EndValue(c);
      case State::kDot:
        if (IsDigit(c)) {
          state_ = State::kDot0;
          return Step::kContinue;
        }
        return Fail(c, "after decimal point in numeric literal");
      case State::kDot0:
        if (IsDigit(c)) return Step::kContinue;
        if (c == 'e' || c == 'E') {
          state_ = State::kE;
          return Step::kContinue;
        }
        return EndValue(c);
      case State::kE:
        // One sign is allowed, and at least one digit must follow with or without it.
        if (c == '+' || c == '-') {
          state_ = State::kESign;
          return Step::kContinue;
        }
        [[fallthrough]];
      case State::kESign:
        if (IsDigit(c)) {
          state_ = State::kE0;
          return Step::kContinue;
        }
        return Fail(c, "in exponent of numeric literal");
      case State::kE0:
        if (IsDigit(c)) return Step::kContinue;
        return EndValue(c);
      case State::kT: return Literal(c, 'r', State::kTr, "in literal true (expecting 'r')");
      case State::kTr: return Literal(c, 'u', State::kTru, "in literal true (expecting 'u')");
      case State::kTru: return Literal(c, 'e', State::kEndValue, "in literal true (expecting 'e')");
      case State::kF: return Literal(c, 'a', State::kFa, "in literal false (expecting 'a')");
      case State::kFa: return Literal(c, 'l', State::kFal, "in literal false (expecting 'l')");
      case State::kFal: return Literal(c, 's', State::kFals, "in literal false (expecting 's')");
      case State::kFals: return Literal(c, 'e', State::kEndValue, "in literal false (expecting 'e')");
      case State::kN: return Literal(c, 'u', State::kNu, "in literal null (expecting 'u')");
      case State::kNu: return Literal(c, 'l', State::kNul, "in literal null (expecting 'l')");
      case State::kNul: return Literal(c, 'l', State::kEndValue, "in literal null (expecting 'l')");
      case State::kError: return Step::kError;
    }
    return Step::kError;
  }

  State state_ = State::kBeginValue;
  // One entry per open container, innermost last; empty while at the top level.
  std::vector<Parse> stack_;
  std::string error_;
  bool end_with_byte_ = false;
};

// Reads four hexadecimal digits starting at `at`, or gives -1 if there are fewer or one is not a
// digit. Setting bit 0x20 lowers the letter case, so 'F' and 'f' both give 15.
int HexValue(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    if (!IsHex(c)) return -1;
    v = v * 16 + (IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The value's text with what Go decodes as U+FFFD spelled as U+FFFD: bytes that are not valid
// UTF-8, and \u escapes of surrogates that do not form a pair. The syntax is known to be valid.
std::string ReplaceInvalidText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only string contents are altered; everything outside quotes is copied as it is.
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
    } else if (c == '\\' && text[i + 1] == 'u') {
      const int code = HexValue(text, i + 2);
      if (code >= 0xD800 && code <= 0xDFFF) {
        const bool has_low = code < 0xDC00 && text.substr(i + 6, 2) == "\\u" && HexValue(text, i + 8) >= 0xDC00 &&
                             HexValue(text, i + 8) <= 0xDFFF;
        if (has_low) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
      } else {
        out.append(text.substr(i, 6));
        i += 6;
      }
    } else if (c == '\\') {
      // Both characters are taken together, so an escaped quote does not end the string and the
      // second of two backslashes does not start a new escape.
      out.append(text.substr(i, 2));
      i += 2;
    } else {
      const auto rune = gofmt::DecodeRune(text, i);
      // Width 1 marks an invalid byte. A U+FFFD really present in the text is three bytes wide and
      // is copied.
      if (rune.value == 0xFFFD && rune.width == 1) {
        gofmt::AppendRune(out, 0xFFFD);
      } else {
        out.append(text.substr(i, static_cast<size_t>(rune.width)));
      }
      i += static_cast<size_t>(rune.width);
    }
  }
  return out;
}

}  // namespace

// `scanned` survives from one chunk to the next, so each byte is fed to the scanner once even when
// a value spans several reads.
Result<nlohmann::json> DecodeJsonValue(const ReadFunction& read) {
  std::string buffer;
  size_t scanned = 0;
  Scanner scanner;
  size_t end = 0;
  for (bool done = false; !done;) {
    for (; scanned < buffer.size(); ++scanned) {
      const auto step = scanner.Feed(buffer[scanned]);
      if (step == Scanner::Step::kError) return Fail(scanner.error());
      if (step == Scanner::Step::kEnd) {
        // `end` is one past the value's last byte. For "{}" the scan stops at index 1 and the end
        // is 2; for "12," it stops on the comma at index 2, which is left out, and the end is also
        // 2.
        end = scanner.end_with_byte() ? scanned + 1 : scanned;
        done = true;
        break;
      }
    }
    if (done) break;
    char chunk[16384];
    auto n = read(chunk, sizeof chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      // The end of the input completes a top-level number or literal; anything else is cut short.
      if (scanner.Feed(' ') == Scanner::Step::kEnd) {
        end = buffer.size();
        break;
      }
      // The scanner's own message for the added space is dropped: a cut-off "tru" reports
      // "unexpected EOF", and only blank input reports "EOF".
      for (char c : buffer) {
        if (!IsSpace(c)) return Fail("unexpected EOF");
      }
      return Fail("EOF");
    }
    buffer.append(chunk, *n);
  }
  // Cuts off bytes that arrived in the same chunk after the value.
  buffer.resize(end);
  auto value = ParseJson(ReplaceInvalidText(buffer));
  if (!value) {
    // The syntax is Go's; what is left is a number that does not fit a float64.
    const std::string& why = value.error().Message();
    const std::string overflow = "number overflow parsing '";
    // Recognises ParseJson's overflow message by its wording and takes the number up to the
    // closing quote: "... parsing '1e999'" yields 1e999. Any other message is returned as it came.
    if (auto at = why.find(overflow); at != std::string::npos) {
      std::string number = why.substr(at + overflow.size());
      number = number.substr(0, number.find('\''));
      return Fail("json: cannot unmarshal number " + number + " into Go value of type float64");
    }
    return Fail(value.error());
  }
  return value;
}

}  // namespace kl::kube::engine
