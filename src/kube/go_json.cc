/*
 * Turns nlohmann JSON trees into text and text back into trees. Append walks a tree recursively,
 * picks an encoding by node type, and hands strings and object keys to AppendString and numbers to
 * AppendFloat; the exported encoders are thin entries to Append and AppendString. ParseJson works
 * the other way and turns nlohmann's exceptions into kDecode errors. JsonEqual takes the same view
 * of numbers as the encoder and compares them as doubles.
 */
#include "kube/go_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json_parse.h"

namespace kl::kube {
namespace {

// Writes s in quotes, escaping as it goes. Bytes below 0x80 are handled one at a time; anything
// higher is decoded as a whole rune, and i then advances by that rune's width.
void AppendString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto r = gofmt::DecodeRune(s, i);
    // Value 0xFFFD with width 1 marks a byte that is not valid UTF-8. A U+FFFD really present in
    // the text is three bytes wide and takes the plain copy below.
    if (r.value == 0xFFFD && r.width == 1) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, static_cast<size_t>(r.width));
    }
    i += static_cast<size_t>(r.width);
  }
  out.push_back('"');
}

void AppendFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) {
    out += "null";  // Go refuses these; JSON cannot carry them
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  // Plain notation covers magnitudes from 1e-6 up to, but not including, 1e21. Zero needs its own
  // test, or it would count as smaller than 1e-6 and get an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (exp) {
    // Go trims a leading zero of a two-digit negative exponent: 1e-07 becomes 1e-7.
    auto e = s.find("e-0");
    // For 1e-07, e is 1 and the size is 5, so "1e-" is appended first and then "7", skipping the
    // zero.
    if (e != std::string_view::npos && s.size() == e + 4) {
      out.append(s.substr(0, e + 2));
      out.append(s.substr(e + 3));
      return;
    }
  }
  out.append(s);
}

// Recurses once per nesting level, so stack use grows with the depth of the tree; ParseJson bounds
// that depth for parsed input.
void Append(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      // Integers pass through double too, so magnitudes above 2^53 can round: 9007199254740993 is
      // written as 9007199254740992.
      AppendFloat(out, static_cast<double>(v.get<std::int64_t>()));
      break;
    case nlohmann::json::value_t::number_unsigned:
      AppendFloat(out, static_cast<double>(v.get<std::uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        Append(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann's object is a std::map<std::string, ...>: already in bytewise key order.
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, k);
        out.push_back(':');
        Append(out, e);
      }
      out.push_back('}');
      break;
    }
    // Binary and discarded values have no JSON form.
    default:
      out += "null";
      break;
  }
}

bool IsNumber(const nlohmann::json& v) { return v.is_number(); }

}  // namespace

std::string GoMarshal(const nlohmann::json& value) {
  std::string out;
  Append(out, value);
  return out;
}

void AppendGoMarshal(std::string& out, const nlohmann::json& value) { Append(out, value); }

void AppendGoString(std::string& out, std::string_view s) { AppendString(out, s); }

Result<nlohmann::json> ParseJson(std::string_view text) {
  // Bodies come from servers, webhooks callers and plugins: bound the nesting (every later walk of the
  // tree recurses) and turn every parser complaint, numbers out of range included, into an error.
  auto deep = [] {
    return Fail(Error::OfKind(ErrorKind::kDecode, "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
  };
  try {
    nlohmann::json j;
    if (!ParseJsonWithin(text, kMaxJsonDepth, j)) return deep();
    return j;
  } catch (const nlohmann::json::parse_error& e) {
    // Truncated input reads as Go reports it; other faults name the offending byte.
    size_t pos = e.byte == 0 ? 0 : e.byte - 1;
    // The parser counts bytes from one and pos from zero: for [1,} it stops at byte 4, so pos is
    // 3, the brace. Testing pos against the size first also keeps text[pos] below in bounds, even
    // for empty text.
    if (pos >= text.size() || std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos) {
      return Fail(Error::OfKind(ErrorKind::kDecode, "unexpected end of JSON input"));
    }
    std::string ch = text[pos] == '\'' ? "\\'" : std::string(1, text[pos]);
    return Fail(Error::OfKind(ErrorKind::kDecode, "invalid character '" + ch + "' in JSON input at offset " + std::to_string(pos)));
  } catch (const nlohmann::json::exception&) {
    // parse_error derives from exception, so its handler has to come first; this one gets the
    // rest, such as the range error for 1e999.
    return Fail(Error::OfKind(ErrorKind::kDecode, "json: cannot unmarshal number out of the range of a float64"));
  }
}

bool JsonEqual(const nlohmann::json& a, const nlohmann::json& b) {
  // Numbers are compared before the type test because 1 and 1.0 have different node types and
  // would fail it.
  if (IsNumber(a) && IsNumber(b)) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!JsonEqual(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Keys are unique within an object, so equal sizes plus finding each key of a in b prove that
    // the key sets match.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !JsonEqual(v, *it)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace kl::kube
