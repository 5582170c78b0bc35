#include "kubesim/table.h"

#include <cstdio>
#include <ctime>

namespace kl::kubesim {
namespace {

constexpr const char* kNameDescription =
    "Name must be unique within a namespace. Is required when creating resources, although some resources may "
    "allow a client to request the generation of an appropriate name automatically. Name is primarily intended "
    "for creation idempotence and configuration definition. Cannot be updated. More info: "
    "https://kubernetes.io/docs/concepts/overview/working-with-objects/names#names";
constexpr const char* kCreationDescription =
    "CreationTimestamp is a timestamp representing the server time when this object was created.";

std::optional<std::chrono::system_clock::time_point> ParseRfc3339(const std::string& text) {
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

json Cell(const json& object, const TableColumn& column, std::chrono::system_clock::time_point now) {
  if (column.json_path.empty()) return object["metadata"].value("name", "");
  auto value = JsonPathValue(object, column.json_path);
  if (!value || value->is_null()) return nullptr;
  if (column.type == "date") {
    if (!value->is_string()) return nullptr;
    auto t = ParseRfc3339(value->get<std::string>());
    if (!t) return nullptr;
    return HumanDuration(std::chrono::duration_cast<std::chrono::seconds>(now - *t));
  }
  if (column.type == "string" && !value->is_string()) return value->dump();
  return *value;
}

}  // namespace

bool AcceptsTable(const std::string& accept) {
  return accept.find("as=Table") != std::string::npos && accept.find("g=meta.k8s.io") != std::string::npos;
}

std::vector<TableColumn> CrdColumns(const json& crd, const std::string& version) {
  std::vector<TableColumn> out;
  out.push_back(
      {{{"name", "Name"}, {"type", "string"}, {"format", "name"}, {"description", kNameDescription}, {"priority", 0}},
       "",
       "string"});
  json declared = json::array();
  for (const auto& v : crd["spec"].value("versions", json::array())) {
    if (v.is_object() && v.value("name", "") == version) declared = v.value("additionalPrinterColumns", json::array());
  }
  if (!declared.is_array() || declared.empty()) {
    declared = json::array({{{"name", "Age"},
                             {"type", "date"},
                             {"description", kCreationDescription},
                             {"jsonPath", ".metadata.creationTimestamp"}}});
  }
  for (const auto& c : declared) {
    if (!c.is_object()) continue;
    json def = {{"name", c.value("name", "")},
                {"type", c.value("type", "string")},
                {"format", c.value("format", "")},
                {"description", c.value("description", "")},
                {"priority", c.value("priority", 0)}};
    out.push_back({def, c.value("jsonPath", ""), c.value("type", "string")});
  }
  return out;
}

json MakeTable(const std::vector<TableColumn>& columns, const std::vector<const json*>& objects,
               const json& list_metadata, const std::string& include_object,
               std::chrono::system_clock::time_point now) {
  json defs = json::array();
  for (const auto& c : columns) defs.push_back(c.definition);
  json rows = json::array();
  for (const json* o : objects) {
    json cells = json::array();
    for (const auto& c : columns) cells.push_back(Cell(*o, c, now));
    json row = {{"cells", cells}};
    if (include_object == "Object") {
      row["object"] = *o;
    } else if (include_object != "None") {
      row["object"] = {{"kind", "PartialObjectMetadata"},
                       {"apiVersion", "meta.k8s.io/v1"},
                       {"metadata", o->value("metadata", json::object())}};
    }
    rows.push_back(row);
  }
  return {{"kind", "Table"},
          {"apiVersion", "meta.k8s.io/v1"},
          {"metadata", list_metadata},
          {"columnDefinitions", defs},
          {"rows", rows}};
}

std::optional<json> JsonPathValue(const json& object, const std::string& path) {
  std::string p = path;
  if (p.size() >= 2 && p.front() == '{' && p.back() == '}') p = p.substr(1, p.size() - 2);
  if (p.empty() || p[0] != '.') return std::nullopt;
  const json* at = &object;
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '.') {
      std::size_t end = p.find_first_of(".[", i + 1);
      std::string key = p.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      if (key.empty() || !at->is_object() || !at->contains(key)) return std::nullopt;
      at = &(*at)[key];
      i = end == std::string::npos ? p.size() : end;
    } else if (p[i] == '[') {
      std::size_t close = p.find(']', i);
      if (close == std::string::npos || !at->is_array()) return std::nullopt;
      std::size_t index = 0;
      try {
        index = std::stoul(p.substr(i + 1, close - i - 1));
      } catch (...) {
        return std::nullopt;
      }
      if (index >= at->size()) return std::nullopt;
      at = &(*at)[index];
      i = close + 1;
    } else {
      return std::nullopt;
    }
  }
  return *at;
}

std::string HumanDuration(std::chrono::seconds d) {
  using std::to_string;
  long long seconds = d.count();
  if (seconds < -1) return "<invalid>";
  if (seconds < 0) return "0s";
  if (seconds < 60 * 2) return to_string(seconds) + "s";
  long long minutes = seconds / 60;
  if (minutes < 10) {
    long long s = seconds % 60;
    return s == 0 ? to_string(minutes) + "m" : to_string(minutes) + "m" + to_string(s) + "s";
  }
  if (minutes < 60 * 3) return to_string(minutes) + "m";
  long long hours = minutes / 60;
  if (hours < 8) {
    long long m = minutes % 60;
    return m == 0 ? to_string(hours) + "h" : to_string(hours) + "h" + to_string(m) + "m";
  }
  if (hours < 48) return to_string(hours) + "h";
  if (hours < 24 * 8) {
    long long h = hours % 24;
    return h == 0 ? to_string(hours / 24) + "d" : to_string(hours / 24) + "d" + to_string(h) + "h";
  }
  if (hours < 24 * 365 * 2) return to_string(hours / 24) + "d";
  if (hours < 24 * 365 * 8) {
    long long dy = (hours / 24) % 365;
    return dy == 0 ? to_string(hours / 24 / 365) + "y" : to_string(hours / 24 / 365) + "y" + to_string(dy) + "d";
  }
  return to_string(hours / 24 / 365) + "y";
}

}  // namespace kl::kubesim
