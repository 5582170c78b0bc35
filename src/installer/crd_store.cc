/*
 * Turns gzip-compressed YAML manifests into checked JSON custom resource definitions. StoredCRDs
 * starts the chain on first use: each manifest is inflated, parsed into a YAML tree, converted
 * node by node and then validated as one definition of the engine's group. Failures travel up as
 * Result values with the manifest's name added, until DecodeCrdManifestsOrDie turns one into a
 * process exit.
 */
#include "installer/crd_store.h"

#include <yaml-cpp/yaml.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "base/gofmt.h"
#include "installer/constants.h"

namespace kl::installer {
namespace {

using nlohmann::json;

// A lone sign fails because no digit follows it.
bool IsInteger(const std::string& s) {
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  return i < s.size() && s.find_first_not_of("0123456789", i) == std::string::npos;
}

// The character filter comes first because strtod would also take hexadecimal, infinity and NaN
// spellings. The end check then rejects partial parses: for 1.2.3 strtod stops before the second
// dot, so the value stays text.
bool IsFloat(const std::string& s) {
  if (s.find_first_not_of("0123456789.eE+-") != std::string::npos) return false;
  if (s.find_first_of("0123456789") == std::string::npos) return false;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

json PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  const char c = s[0];
  if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
    if (IsInteger(s)) {
      // strtoll reports overflow only through errno, which must be cleared first. An integer too
      // large for long long, such as 9223372036854775808, falls through to the float branch and
      // becomes a double.
      errno = 0;
      long long v = std::strtoll(s.c_str(), nullptr, 10);
      if (errno == 0) return v;
    }
    if (IsFloat(s)) return std::strtod(s.c_str(), nullptr);
  }
  return s;
}

Result<json> NodeToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json(nullptr);
    case YAML::NodeType::Scalar:
      // "!" marks a quoted or block scalar: always text.
      if (node.Tag() == "!") return json(node.Scalar());
      return PlainScalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) {
        auto v = NodeToJson(item);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& kv : node) {
        // JSON keys are strings, so a key is taken as written and not resolved: an unquoted key
        // true stays text.
        if (!kv.first.IsScalar()) return Fail("yaml: mapping key is not a scalar");
        auto v = NodeToJson(kv.second);
        if (!v) return v;
        out[kv.first.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return Fail("yaml: unknown node type");
}

// Returns a pointer into obj, or null when the path is missing or holds no string. It stays valid
// only until that value is changed or removed.
const std::string* Text(const json& obj, const json::json_pointer& p) {
  if (!obj.contains(p)) return nullptr;
  const json& v = obj.at(p);
  return v.is_string() ? v.get_ptr<const std::string*>() : nullptr;
}

Result<json> DecodeManifest(const EmbeddedManifest& m) {
  auto text = Gunzip({m.data, m.size});
  if (!text) return Fail(text.error());
  auto doc = YamlToJson(*text);
  if (!doc) return doc;
  json& crd = *doc;
  if (!crd.is_object()) return Fail("not an object");
  const std::string* api_version = Text(crd, json::json_pointer("/apiVersion"));
  const std::string* kind = Text(crd, json::json_pointer("/kind"));
  if (api_version == nullptr || kind == nullptr || *api_version != "apiextensions.k8s.io/v1" ||
      *kind != "CustomResourceDefinition") {
    return Fail("decoded to apiVersion " + gofmt::Quote(api_version ? *api_version : "") + ", kind " +
                gofmt::Quote(kind ? *kind : "") + ", not a CustomResourceDefinition of apiextensions.k8s.io/v1");
  }
  const std::string* name = Text(crd, json::json_pointer("/metadata/name"));
  const std::string* group = Text(crd, json::json_pointer("/spec/group"));
  const std::string* plural = Text(crd, json::json_pointer("/spec/names/plural"));
  // A definition must be named plural.group, so with plural backups the name has to be
  // backups.engine.kessaro.lumora.
  if (name == nullptr || group == nullptr || plural == nullptr || *group != kBackupEngineApiGroup ||
      *name != *plural + "." + *group) {
    return Fail("definition name, group or plural do not match the engine's group");
  }
  if (!crd.contains("spec") || !crd["spec"].contains("versions") || !crd["spec"]["versions"].is_array() ||
      crd["spec"]["versions"].size() != 1) {
    return Fail("definition must declare exactly one version");
  }
  // Typed objects written back as JSON carry an empty creation time as null.
  crd["metadata"]["creationTimestamp"] = nullptr;
  // Status is the cluster's to fill in, so a stored one is not passed on.
  crd.erase("status");
  return doc;
}

}  // namespace

Result<std::string> Gunzip(std::span<const unsigned char> data) {
  // 15 is the largest window, and the added 16 makes zlib expect a gzip header and trailer.
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Fail("gzip: cannot initialise decoder");
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // All input is present from the start, so cut-off or empty data ends in Z_BUF_ERROR once
    // inflate can make no progress. That is what stops the loop when no end marker comes.
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string msg = zs.msg != nullptr ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected EOF" : "invalid data");
      inflateEnd(&zs);
      return Fail("gzip: " + msg);
    }
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

Result<json> YamlToJson(std::string_view text) {
  try {
    return NodeToJson(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

// All or nothing: the first manifest that fails discards the definitions decoded before it.
Result<CrdSet> DecodeCrdManifests(std::span<const EmbeddedManifest> manifests) {
  CrdSet set;
  for (const EmbeddedManifest& m : manifests) {
    auto crd = DecodeManifest(m);
    if (!crd) return Fail(crd.error().Wrap(std::string("manifest ") + m.group + "/" + m.file));
    std::string_view group = m.group;
    if (group == "v1") {
      set.v1.push_back(std::move(*crd));
    } else if (group == "v2alpha1") {
      set.v2alpha1.push_back(std::move(*crd));
    } else {
      return Fail(std::string("manifest ") + m.group + "/" + m.file + ": unknown group");
    }
  }
  return set;
}

CrdSet DecodeCrdManifestsOrDie(std::span<const EmbeddedManifest> manifests) {
  auto decoded = DecodeCrdManifests(manifests);
  if (!decoded) {
    std::cerr << "fatal: stored CustomResourceDefinitions: " << decoded.error().Message() << std::endl;
    std::exit(1);
  }
  return std::move(*decoded);
}

const CrdSet& StoredCRDs() {
  // A local static is initialised once even under concurrent first calls; the other callers wait
  // for it.
  static const CrdSet set = DecodeCrdManifestsOrDie(EmbeddedCrdManifests());
  return set;
}

}  // namespace kl::installer
