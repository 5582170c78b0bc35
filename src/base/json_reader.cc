#include "base/json_reader.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace kl {
namespace {

using nlohmann::json;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A byte that stands for itself inside a string: printable ASCII other than the quote and backslash.
bool IsPlain(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendCodePoint(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Reader {
 public:
  Reader(std::string_view text, int max_depth)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  JsonRead Run(json& out);

 private:
  struct Open {
    json* container;
    bool object;
  };

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Literal(std::string_view word);
  bool String(std::string_view& out);
  bool Escape();
  bool Hex4(std::uint32_t& out);
  bool Utf8();
  bool Number(json& into);
  json* Member(json& object);

  const char* p_;
  const char* end_;
  int max_depth_;
  std::string scratch_;  // a string with escapes or multi-byte characters, decoded
  std::string number_;   // a number's text, for strtod
};

JsonRead Reader::Run(json& out) {
  std::vector<Open> stack;
  json* slot = &out;  // where the next value goes
  SkipSpace();
  for (;;) {
    if (p_ == end_) return JsonRead::kUnsure;
    switch (*p_) {
      case '{':
      case '[': {
        // The bound is checked before the container exists, as nlohmann's builder does.
        if (stack.size() >= static_cast<std::size_t>(max_depth_)) return JsonRead::kTooDeep;
        bool object = *p_ == '{';
        *slot = json(object ? json::value_t::object : json::value_t::array);
        stack.push_back({slot, object});
        ++p_;
        SkipSpace();
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          stack.pop_back();
          break;
        }
        slot = object ? Member(*slot) : &slot->get_ref<json::array_t&>().emplace_back();
        if (slot == nullptr) return JsonRead::kUnsure;
        continue;
      }
      case '"': {
        std::string_view text;
        if (!String(text)) return JsonRead::kUnsure;
        *slot = json::string_t(text);
        break;
      }
      case 't':
        if (!Literal("true")) return JsonRead::kUnsure;
        *slot = true;
        break;
      case 'f':
        if (!Literal("false")) return JsonRead::kUnsure;
        *slot = false;
        break;
      case 'n':
        if (!Literal("null")) return JsonRead::kUnsure;
        *slot = nullptr;
        break;
      default:
        if (!Number(*slot)) return JsonRead::kUnsure;
        break;
    }
    // A value ended: close the containers that end with it, then find where the next value goes.
    for (;;) {
      SkipSpace();
      if (stack.empty()) return p_ == end_ ? JsonRead::kParsed : JsonRead::kUnsure;
      if (p_ == end_) return JsonRead::kUnsure;
      const Open& top = stack.back();
      if (*p_ == ',') {
        ++p_;
        SkipSpace();
        slot = top.object ? Member(*top.container) : &top.container->get_ref<json::array_t&>().emplace_back();
        if (slot == nullptr) return JsonRead::kUnsure;
        break;
      }
      if (*p_ != (top.object ? '}' : ']')) return JsonRead::kUnsure;
      ++p_;
      stack.pop_back();
    }
  }
}

// `"key":`, leaving the member's value (null until read) to be filled. A repeated key keeps its place
// and takes the later value, as nlohmann's builder does.
json* Reader::Member(json& object) {
  if (p_ == end_ || *p_ != '"') return nullptr;
  std::string_view key;
  if (!String(key)) return nullptr;
  SkipSpace();
  if (p_ == end_ || *p_ != ':') return nullptr;
  ++p_;
  SkipSpace();
  auto& members = object.get_ref<json::object_t&>();
  // Members often come in order: the hint makes those an append.
  return &members.insert_or_assign(members.end(), std::string(key), json())->second;
}

bool Reader::Literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
  p_ += word.size();
  return true;
}

// The string at p_ (its opening quote). Plain ones are viewed in place; others are decoded into
// scratch_, valid only until the next string.
bool Reader::String(std::string_view& out) {
  ++p_;
  const char* start = p_;
  while (p_ != end_ && IsPlain(*p_)) ++p_;
  if (p_ == end_) return false;
  if (*p_ == '"') {
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }
  scratch_.assign(start, p_);
  for (;;) {
    const char* run = p_;
    while (p_ != end_ && IsPlain(*p_)) ++p_;
    scratch_.append(run, p_);
    if (p_ == end_) return false;
    if (*p_ == '"') {
      ++p_;
      out = scratch_;
      return true;
    }
    if (*p_ == '\\') {
      if (!Escape()) return false;
    } else if (static_cast<unsigned char>(*p_) < 0x80 || !Utf8()) {
      return false;  // a control character, or bytes that are not UTF-8
    }
  }
}

bool Reader::Escape() {
  // The one-letter escapes and what they stand for, position by position.
  constexpr std::string_view kLetters = "\"\\/bfnrt";
  constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
  if (end_ - p_ < 2) return false;
  char e = p_[1];
  p_ += 2;
  if (auto at = kLetters.find(e); at != std::string_view::npos) {
    scratch_.push_back(kMeanings[at]);
    return true;
  }
  if (e != 'u') return false;
  std::uint32_t cp = 0;
  if (!Hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate on its own
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate must be followed by an escaped low one.
    std::uint32_t low = 0;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  AppendCodePoint(scratch_, cp);
  return true;
}

bool Reader::Hex4(std::uint32_t& out) {
  if (end_ - p_ < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    int v = HexValue(p_[i]);
    if (v < 0) return false;
    out = (out << 4) | static_cast<std::uint32_t>(v);
  }
  p_ += 4;
  return true;
}

// One multi-byte UTF-8 character at p_, checked as nlohmann checks it (no overlong forms, no
// surrogates, nothing past U+10FFFF) and copied.
bool Reader::Utf8() {
  auto lead = static_cast<unsigned char>(*p_);
  int follow = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1;
  } else if (lead == 0xE0) {
    follow = 2;
    low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    follow = 2;
  } else if (lead == 0xED) {
    follow = 2;
    high = 0x9F;
  } else if (lead == 0xF0) {
    follow = 3;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    follow = 3;
  } else if (lead == 0xF4) {
    follow = 3;
    high = 0x8F;
  } else {
    return false;
  }
  if (end_ - p_ <= follow) return false;
  for (int i = 1; i <= follow; ++i) {
    auto c = static_cast<unsigned char>(p_[i]);
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return false;
  }
  scratch_.append(p_, static_cast<std::size_t>(follow) + 1);
  p_ += follow + 1;
  return true;
}

// A number in JSON's grammar, of the kind nlohmann gives it: an integer without sign is unsigned, one
// with a minus is signed, and an integer out of either range, like anything with a fraction or an
// exponent, is a double read by strtod.
bool Reader::Number(json& into) {
  const char* start = p_;
  bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return false;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (; p_ != end_ && IsDigit(*p_); ++p_) {
      auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (magnitude > (kMax - digit) / 10) overflow = true;
      magnitude = magnitude * 10 + digit;
    }
  } else {
    return false;
  }
  bool fraction = false;
  if (p_ != end_ && *p_ == '.') {
    fraction = true;
    ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    fraction = true;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (!fraction && !overflow) {
    if (!negative) {
      into = static_cast<json::number_unsigned_t>(magnitude);
      return true;
    }
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude <= kMinMagnitude) {
      into = static_cast<json::number_integer_t>(0 - magnitude);
      return true;
    }
  }
  // nlohmann hands strtod the text with the locale's decimal point; under any other locale than the
  // usual one, it decides.
  const char* point = std::localeconv()->decimal_point;
  if (point == nullptr || point[0] != '.' || point[1] != '\0') return false;
  number_.assign(start, p_);
  double value = std::strtod(number_.c_str(), nullptr);
  if (!std::isfinite(value)) return false;  // nlohmann refuses it as out of range
  into = value;
  return true;
}

}  // namespace

JsonRead ReadJson(std::string_view text, int max_depth, nlohmann::json& out) {
  return Reader(text, max_depth).Run(out);
}

}  // namespace kl
