/*
 * Splits image strings into parts, settles which engine image and version to use, and orders
 * versions for the minimum check. CheckImageAndVersion builds on getComponentsFromImage and
 * compares version texts exactly, without parsing them. IsMinimumVersionSatisfied takes the other
 * path: ParseVersion turns both texts into a Version, then CompareVersions ranks the segments and
 * falls back on ComparePrerelease. The comparison helpers rely on the parser having rejected empty
 * identifiers.
 */
#include "lookup/image_rules.h"

#include <algorithm>
#include <cstdint>

#include "api/names.h"
#include "base/gofmt.h"
#include "base/textlog.h"

namespace kl::lookup {

namespace {

// The result is a view into the argument's own characters, so it must not outlive them. Text of
// nothing but whitespace gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A parsed Version has at least one segment, and an empty prerelease marks a release. Build
// metadata is checked by the parser but not kept, so it has no influence on the order.
struct Version {
  std::vector<std::uint64_t> segments;
  std::string prerelease;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A character that may start a pre-release identifier that does not start with a digit.
bool IsLetterLike(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '~'; }
bool IsIdentifierChar(char c) { return IsDigit(c) || IsLetterLike(c); }

// Non-empty identifiers of letters, digits, "-" and "~", joined by ".".
bool IsIdentifierList(std::string_view s) {
  if (s.empty()) return false;
  // Counts the characters since the last dot. A zero at a dot or at the end means an empty
  // identifier, which rejects ".a", "a..b" and "a.".
  size_t run = 0;
  for (char c : s) {
    if (c == '.') {
      if (run == 0) return false;
      run = 0;
    } else if (IsIdentifierChar(c)) {
      ++run;
    } else {
      return false;
    }
  }
  return run > 0;
}

// The version grammar, read left to right in one pass (no backtracking, no recursion, so any
// length is safe): an optional "v"; decimal segments joined by "."; optionally a pre-release part,
// either "-" and an identifier list whose first identifier starts with a digit, or an identifier
// list whose first identifier starts with a letter, "-" or "~" (one leading "-" is not part of it);
// optionally "+" and build metadata.
Result<Version> ParseVersion(std::string_view text) {
  auto malformed = [&text] { return Fail("Malformed version: " + std::string(text)); };
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  Version v;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    std::uint64_t value = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      const auto digit = static_cast<std::uint64_t>(s[i] - '0');
      // Tests before multiplying, since unsigned overflow would wrap silently. With value
      // 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes, while digit 6 lowers the
      // limit to 1844674407370955160 and fails.
      if (value > (UINT64_MAX - digit) / 10) return malformed();
      value = value * 10 + digit;
    }
    if (i == start) return malformed();
    v.segments.push_back(value);
    // A dot is consumed only when a digit follows. In "1.2." the last dot stays in the rest, where
    // it cannot start a pre-release, so the text is malformed.
    if (i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1])) {
      ++i;
      continue;
    }
    break;
  }
  std::string_view rest = s.substr(i);
  // Cuts at the first "+". A second one would land in the metadata, where "+" is no identifier
  // character, and so fails.
  const size_t plus = rest.find('+');
  if (plus != std::string_view::npos && !IsIdentifierList(rest.substr(plus + 1))) return malformed();
  std::string_view pre = rest.substr(0, plus);
  if (pre.empty()) return v;
  // "1.2-rc1" and "1.2rc1" both yield "rc1", and "1.2-7" yields "7". A lone "-" is not stripped
  // and becomes the pre-release itself.
  if (pre.size() > 1 && pre[0] == '-' && IsIdentifierChar(pre[1])) {
    pre.remove_prefix(1);
  } else if (!IsLetterLike(pre[0])) {
    return malformed();
  }
  if (!IsIdentifierList(pre)) return malformed();
  v.prerelease = std::string(pre);
  return v;
}

bool IsNumeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Semantic Versioning order of two pre-release texts, identifier by identifier.
int ComparePrerelease(std::string_view a, std::string_view b) {
  while (true) {
    // When all earlier identifiers are equal, the text that runs out first is lower: "rc" comes
    // before "rc.1".
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
    auto da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    if (ia != ib) {
      bool na = IsNumeric(ia), nb = IsNumeric(ib);
      if (na && nb) {
        // Digits are compared as text, so their length cannot overflow an integer. Without leading
        // zeros the longer number is the greater, which puts 9 before 10; plain text order would
        // reverse them.
        if (ia.size() != ib.size()) return ia.size() < ib.size() ? -1 : 1;
        return ia < ib ? -1 : 1;
      }
      // A numeric identifier ranks below one with letters, so "1" comes before "rc". Two with
      // letters go by character order, which puts "rc10" before "rc2".
      if (na != nb) return na ? -1 : 1;
      return ia < ib ? -1 : 1;
    }
    a = da == std::string_view::npos ? std::string_view{} : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view{} : b.substr(db + 1);
  }
}

int CompareVersions(const Version& a, const Version& b) {
  size_t n = std::max(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    // Missing segments count as zero, so 1.2 and 1.2.0 are equal.
    std::uint64_t x = i < a.segments.size() ? a.segments[i] : 0;
    std::uint64_t y = i < b.segments.size() ? b.segments[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal segments a release outranks its pre-releases: 1.2.0-rc1 is lower than 1.2.0.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  return ComparePrerelease(a.prerelease, b.prerelease);
}

}  // namespace

ImageComponents getComponentsFromImage(std::string_view image) {
  ImageComponents out;
  if (image.empty()) return out;
  // The repository is cut off before the colon search, so a registry port is not taken for a
  // version: "host:5000/team/app:v1" gives "host:5000/team", "app" and "v1".
  auto slash = image.rfind('/');
  if (slash != std::string_view::npos) {
    out["Repository"] = std::string(image.substr(0, slash));
    image = image.substr(slash + 1);
  }
  auto colon = image.find(':');
  // "app:" stores an empty Version, while "app" stores none; callers that read through [] see
  // empty text for both.
  if (colon != std::string_view::npos) out["Version"] = std::string(image.substr(colon + 1));
  out["Container"] = std::string(image.substr(0, colon));
  return out;
}

std::map<std::string, std::string> getVersionsFromImages(const std::vector<std::string>& images) {
  std::map<std::string, std::string> out;
  for (const auto& image : images) {
    auto c = getComponentsFromImage(image);
    // [] supplies empty text for absent parts, so an empty image adds an entry with an empty key
    // and an empty version.
    out[c["Container"]] = c["Version"];
  }
  return out;
}

const std::vector<std::string>& QualifiedVersions() {
  // Built once on the first call, so the returned reference stays valid for later callers.
  static const std::vector<std::string> versions{std::string(api::QualifiedVersion)};
  return versions;
}

Result<ImageAndVersion> CheckImageAndVersion(std::string_view image, std::string_view version) {
  if (image.empty() && version.empty()) return Fail("One of --image or --version is required");
  auto components = getComponentsFromImage(image);
  if (components["Container"] != api::KessaroContainerName) {
    return Fail("Unexpected input in the --image option: image with container, " +
                std::string(api::KessaroContainerName) + ", is required");
  }
  ImageAndVersion out{std::string(image), std::string(version)};
  std::string image_version = components["Version"];
  if (!image_version.empty()) {
    if (out.version.empty()) out.version = image_version;
  } else {
    // "app:" also parses to an empty version, but appending one here would double the colon, so it
    // is refused.
    if (!image.empty() && image.back() == ':') return Fail("Unexpected input in the --image option: invalid format");
    std::string trimmed(TrimSpace(image));
    if (!out.version.empty()) {
      out.image = trimmed + ":" + out.version;
      image_version = out.version;
    } else {
      std::string qualified(api::QualifiedVersion);
      out.image = trimmed + ":" + qualified;
      // Both versions are set together so that the conflict test below passes. That test can fail
      // only for an image that brought its own version.
      out.version = image_version = qualified;
      textlog::Warn("No version specified in image or with version flag, defaulting to qualified version " +
                    qualified.substr(0, qualified.find('_')));
    }
  }
  if (out.version != image_version) return Fail("Cannot use both --image and --version with conflicting versions");
  const auto& qualified = QualifiedVersions();
  // An unqualified version only draws a warning; the result is still returned.
  if (std::find(qualified.begin(), qualified.end(), out.version) == qualified.end()) {
    textlog::Warn("Warning: Using unqualified kessaro version: " + out.version +
                  ". Supported version: " + gofmt::List(qualified));
  }
  return out;
}

Result<> IsMinimumVersionSatisfied(std::string_view actual, std::string_view minimum, bool debug_mode) {
  // Returns before parsing, so in debug mode even malformed versions pass.
  if (debug_mode) return {};
  auto a = ParseVersion(actual);
  KL_TRY(a);
  auto m = ParseVersion(minimum);
  KL_TRY(m);
  if (CompareVersions(*a, *m) < 0) {
    return Fail("Actual version, " + std::string(actual) + ", is older than the required minimum version: " +
                std::string(minimum));
  }
  return {};
}

bool ComparePlugins(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  // Sorts copies, which leaves the callers' order alone. Duplicates count: {a, a, b} and {a, b, b}
  // have equal sizes but differ.
  auto x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

}  // namespace kl::lookup
