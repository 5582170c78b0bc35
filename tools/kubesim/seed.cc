/*
 * Turns YAML texts into objects in a store. ReadSeedPath gathers the texts from disk without
 * touching a store; SeedFromYaml splits texts into documents, unwraps Lists, orders the objects
 * and creates them one at a time. Both stop at the first failure, and objects created before it
 * stay in the store.
 */
#include "kubesim/seed.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kubesim/yaml_json.h"

namespace kl::kubesim {

kl::Result<> SeedFromYaml(Store& store, const std::vector<std::string>& texts) {
  std::vector<json> all;
  for (const auto& text : texts) {
    auto docs = YamlDocuments(text);
    if (!docs) return kl::Fail("parsing seed YAML: " + docs.error().message);
    for (auto& d : *docs) {
      // Lists are unwrapped one level deep.
      if (d.value("kind", "") == "List" && d.contains("items")) {
        for (auto& item : d["items"]) all.push_back(item);
      } else {
        all.push_back(std::move(d));
      }
    }
  }
  // Store::Create looks up the kind among the types already served, so custom objects must come
  // after their CRD.
  auto rank = [](const json& o) {
    std::string kind = o.value("kind", "");
    return kind == "Namespace" ? 0 : kind == "CustomResourceDefinition" ? 1 : 2;
  };
  std::stable_sort(all.begin(), all.end(), [&](const json& a, const json& b) { return rank(a) < rank(b); });
  for (const auto& o : all) {
    auto created = store.Create(o);
    if (!created) {
      // The store creates namespaces such as "default" itself, so a seed may name them again; the
      // existing one is left unchanged.
      if (created.error().code == 409 && o.value("kind", "") == "Namespace") continue;
      return kl::Fail("seeding " + o.value("kind", "") + " " +
                      (o.contains("metadata") ? o["metadata"].value("name", "") : "") + ": " + created.error().message);
    }
  }
  return {};
}

kl::Result<std::vector<std::string>> ReadSeedPath(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    for (const auto& entry : fs::directory_iterator(path, ec)) {
      auto ext = entry.path().extension().string();
      if (entry.is_regular_file() && (ext == ".yaml" || ext == ".yml")) files.push_back(entry.path().string());
    }
    // Directory iteration has no fixed order; sorting makes seeding repeatable.
    std::sort(files.begin(), files.end());
  } else if (fs::is_regular_file(path, ec)) {
    files.push_back(path);
  } else {
    return kl::Fail("seed path " + path + " does not exist");
  }
  std::vector<std::string> texts;
  for (const auto& f : files) {
    std::ifstream in(f);
    if (!in) return kl::Fail("reading " + f);
    std::stringstream ss;
    ss << in.rdbuf();
    texts.push_back(ss.str());
  }
  return texts;
}

}  // namespace kl::kubesim
