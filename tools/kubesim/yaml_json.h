// YAML documents to JSON values (request bodies with a YAML content type and seed files).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kubesim/api_error.h"

namespace kl::kubesim {

// Every non-empty document of a (multi-document) YAML text; an error on bad syntax.
Outcome<std::vector<nlohmann::json>> YamlDocuments(const std::string& text);

}  // namespace kl::kubesim
