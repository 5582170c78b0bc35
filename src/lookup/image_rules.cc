#include "lookup/image_rules.h"

#include <algorithm>
#include <regex>

#include "api/names.h"
#include "base/gofmt.h"
#include "base/textlog.h"

namespace kl::lookup {

namespace {

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

struct Version {
  std::vector<std::uint64_t> segments;
  std::string prerelease;
};

Result<Version> ParseVersion(std::string_view text) {
  static const std::regex kGrammar(
      R"(^v?([0-9]+(\.[0-9]+)*))"
      R"((-([0-9]+[0-9A-Za-z\-~]*(\.[0-9A-Za-z\-~]+)*)|(-?([A-Za-z\-~]+[0-9A-Za-z\-~]*(\.[0-9A-Za-z\-~]+)*)))?)"
      R"((\+([0-9A-Za-z\-~]+(\.[0-9A-Za-z\-~]+)*))?$)");
  std::string s(text);
  std::smatch m;
  if (s.empty() || !std::regex_match(s, m, kGrammar)) {
    return Fail("Malformed version: " + s);
  }
  Version v;
  std::string segs = m[1].str();
  size_t start = 0;
  while (start <= segs.size()) {
    size_t dot = segs.find('.', start);
    std::string piece = segs.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    try {
      v.segments.push_back(std::stoull(piece));
    } catch (...) {
      return Fail("Malformed version: " + s);
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  v.prerelease = m[4].matched ? m[4].str() : m[7].str();
  return v;
}

bool IsNumeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Semantic Versioning order of two pre-release texts, identifier by identifier.
int ComparePrerelease(std::string_view a, std::string_view b) {
  while (true) {
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
    auto da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    if (ia != ib) {
      bool na = IsNumeric(ia), nb = IsNumeric(ib);
      if (na && nb) {
        if (ia.size() != ib.size()) return ia.size() < ib.size() ? -1 : 1;
        return ia < ib ? -1 : 1;
      }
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
    std::uint64_t x = i < a.segments.size() ? a.segments[i] : 0;
    std::uint64_t y = i < b.segments.size() ? b.segments[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  return ComparePrerelease(a.prerelease, b.prerelease);
}

}  // namespace

ImageComponents getComponentsFromImage(std::string_view image) {
  ImageComponents out;
  if (image.empty()) return out;
  auto slash = image.rfind('/');
  if (slash != std::string_view::npos) {
    out["Repository"] = std::string(image.substr(0, slash));
    image = image.substr(slash + 1);
  }
  auto colon = image.find(':');
  if (colon != std::string_view::npos) out["Version"] = std::string(image.substr(colon + 1));
  out["Container"] = std::string(image.substr(0, colon));
  return out;
}

std::map<std::string, std::string> getVersionsFromImages(const std::vector<std::string>& images) {
  std::map<std::string, std::string> out;
  for (const auto& image : images) {
    auto c = getComponentsFromImage(image);
    out[c["Container"]] = c["Version"];
  }
  return out;
}

const std::vector<std::string>& QualifiedVersions() {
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
    if (!image.empty() && image.back() == ':') return Fail("Unexpected input in the --image option: invalid format");
    std::string trimmed(TrimSpace(image));
    if (!out.version.empty()) {
      out.image = trimmed + ":" + out.version;
      image_version = out.version;
    } else {
      std::string qualified(api::QualifiedVersion);
      out.image = trimmed + ":" + qualified;
      out.version = image_version = qualified;
      textlog::Warn("No version specified in image or with version flag, defaulting to qualified version " +
                    qualified.substr(0, qualified.find('_')));
    }
  }
  if (out.version != image_version) return Fail("Cannot use both --image and --version with conflicting versions");
  const auto& qualified = QualifiedVersions();
  if (std::find(qualified.begin(), qualified.end(), out.version) == qualified.end()) {
    textlog::Warn("Warning: Using unqualified kessaro version: " + out.version +
                  ". Supported version: " + gofmt::List(qualified));
  }
  return out;
}

Result<> IsMinimumVersionSatisfied(std::string_view actual, std::string_view minimum, bool debug_mode) {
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
  auto x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

}  // namespace kl::lookup
