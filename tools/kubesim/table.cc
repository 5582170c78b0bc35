/*
 * Builds the Table JSON in which a list of objects is shown as rows and columns. A caller first
 * gets a column list from BuiltinColumns or CrdColumns and then passes it to MakeTable, which
 * fills the rows object by object through Cell. A TableColumn carries both the definition sent to
 * the client and the means to fill its cells: a compute function, a JSON path, or neither for the
 * object's name. Paths are resolved by JsonPathValue, and date values are turned into ages by
 * HumanDuration. The current time is passed in, so all rows of one table are aged against the same
 * instant.
 */
#include "kubesim/table.h"

#include <cctype>
#include <cstdint>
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

// sscanf reads just the six leading numbers and ignores what follows the seconds, so a fraction or
// a zone suffix has no effect and the time is taken as UTC. Text with fewer than six matching
// numbers yields nullopt, which Cell shows as null.
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(const std::string& text) {
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; mktime would apply the local time zone and shift the ages by
  // its offset.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The order of the tests matters. Computed columns have an empty json_path too, so compute must be
// tried first or they would show the object's name. A value that is absent or null gives a null
// cell and not an error, which keeps the row as long as the column list.
json Cell(const json& object, const TableColumn& column, std::chrono::system_clock::time_point now) {
  if (column.compute) return column.compute(object);
  // The object must have a metadata object here, because operator[] on a const json cannot add a
  // missing key.
  if (column.json_path.empty()) return object["metadata"].value("name", "");
  auto value = JsonPathValue(object, column.json_path);
  if (!value || value->is_null()) return nullptr;
  if (column.type == "date") {
    if (!value->is_string()) return nullptr;
    auto t = ParseRfc3339(value->get<std::string>());
    if (!t) return nullptr;
    // The cast drops fractions towards zero. A timestamp slightly in the future gives a small
    // negative number, which HumanDuration handles.
    return HumanDuration(std::chrono::duration_cast<std::chrono::seconds>(now - *t));
  }
  // A string column must hold text, so other values are shown as their JSON text: the number 3
  // becomes "3" and a list keeps its brackets. Columns of other types pass the value on unchanged.
  if (column.type == "string" && !value->is_string()) return value->dump();
  return *value;
}

TableColumn NameColumn() {
  return {{{"name", "Name"}, {"type", "string"}, {"format", "name"}, {"description", kNameDescription}, {"priority", 0}},
          "",
          "string"};
}

// The two types differ on purpose: the client is told "string" because it receives finished text
// such as "3m5s", while the inner "date" makes Cell turn the timestamp into that text.
TableColumn AgeColumn() {
  return {{{"name", "Age"}, {"type", "string"}, {"format", ""}, {"description", kCreationDescription}, {"priority", 0}},
          ".metadata.creationTimestamp",
          "date"};
}

// The one type serves both the definition and Cell, so "date" here also makes the cell an age.
TableColumn PathColumn(const char* name, const char* type, const char* path, const char* description,
                       int priority = 0) {
  return {{{"name", name}, {"type", type}, {"format", ""}, {"description", description}, {"priority", priority}},
          path,
          type};
}

// The path stays empty, so compute must be set; with a null function Cell would fall back to the
// object's name.
TableColumn Computed(const char* name, const char* type, const char* description,
                     std::function<json(const json&)> compute, int priority = 0) {
  return {{{"name", name}, {"type", type}, {"format", ""}, {"description", description}, {"priority", priority}},
          "",
          type,
          std::move(compute)};
}

// Follows the keys through nested objects without copying. A missing key or a non-object on the
// way gives a reference to a shared null, which is static so that it outlives the call. Otherwise
// the reference points into the object and lasts only as long as that does. Callers can chain,
// loop over or test the result without checking each level.
const json& Field(const json& object, std::initializer_list<const char*> path) {
  static const json kNull;
  const json* at = &object;
  for (const char* key : path) {
    if (!at->is_object()) return kNull;
    auto it = at->find(key);
    if (it == at->end()) return kNull;
    at = &*it;
  }
  return *at;
}

// Null, strings and numbers count as 0, so an object without a data field shows 0.
std::int64_t Count(const json& value) { return value.is_object() || value.is_array() ? value.size() : 0; }

// Missing values, fractions and numbers written as strings all become 0. Where a missing value
// must differ from 0, the caller has to look at the field itself, as the Ready column does.
std::int64_t Int(const json& value) { return value.is_number_integer() ? value.get<std::int64_t>() : 0; }

std::string Str(const json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// Containers' names or images, comma-separated, as the wide output shows them.
std::string Containers(const json& object, const char* key) {
  std::string out;
  // A loop over null runs zero times, so an object without a pod template gives an empty string.
  for (const auto& c : Field(object, {"spec", "template", "spec", "containers"})) {
    if (!out.empty()) out += ",";
    out += Str(Field(c, {key}));
  }
  return out;
}

std::string Selector(const json& labels) {
  std::string out;
  if (!labels.is_object()) return out;
  for (const auto& [k, v] : labels.items()) {
    if (!out.empty()) out += ",";
    out += k + "=" + Str(v);
  }
  return out;
}

// Each entry reads port, optional node port, protocol: port 80 with nodePort 30080 and no protocol
// gives "80:30080/TCP".
std::string Ports(const json& service) {
  std::string out;
  for (const auto& p : Field(service, {"spec", "ports"})) {
    if (!out.empty()) out += ",";
    out += std::to_string(Int(Field(p, {"port"})));
    // Int gives 0 for a missing nodePort, so 0 means that none is assigned and the part is left
    // out.
    if (auto node = Int(Field(p, {"nodePort"})); node != 0) out += ":" + std::to_string(node);
    std::string protocol = Str(Field(p, {"protocol"}));
    out += "/" + (protocol.empty() ? std::string("TCP") : protocol);
  }
  return out.empty() ? "<none>" : out;
}

std::string OrNone(std::string text) { return text.empty() ? "<none>" : text; }

}  // namespace

// The core group is the empty string, so the group has to be compared as well as the kind: a
// custom kind called "Service" in another group falls through to the plain Name and Age columns.
// Columns with priority 1 are those that kubectl shows only with wide output. The lambdas capture
// nothing, so the returned columns do not depend on the arguments.
std::vector<TableColumn> BuiltinColumns(const std::string& group, const std::string& kind) {
  if (group.empty() && kind == "Namespace") {
    return {NameColumn(),
            PathColumn("Status", "string", ".status.phase", "The status of the namespace"), AgeColumn()};
  }
  if (group.empty() && kind == "ConfigMap") {
    // Both maps are added: two entries in data and one in binaryData show 3. The column says
    // "string", but Cell returns computed results as they are, so the cell holds a JSON number.
    return {NameColumn(),
            Computed("Data", "string", "Number of data in the configmap",
                     [](const json& o) { return Count(Field(o, {"data"})) + Count(Field(o, {"binaryData"})); }),
            AgeColumn()};
  }
  if (group.empty() && kind == "Secret") {
    return {NameColumn(), PathColumn("Type", "string", ".type", "The type of the secret"),
            Computed("Data", "string", "The number of data in the secret",
                     [](const json& o) { return Count(Field(o, {"data"})); }),
            AgeColumn()};
  }
  if (group.empty() && kind == "ServiceAccount") {
    return {NameColumn(),
            Computed("Secrets", "string", "The number of secrets of the service account",
                     [](const json& o) { return Count(Field(o, {"secrets"})); }),
            AgeColumn()};
  }
  if (group.empty() && kind == "Service") {
    return {NameColumn(),
            Computed("Type", "string", "The type of the service",
                     [](const json& o) {
                       std::string type = Str(Field(o, {"spec", "type"}));
                       return type.empty() ? std::string("ClusterIP") : type;
                     }),
            Computed("Cluster-IP", "string", "The cluster IP of the service",
                     [](const json& o) { return OrNone(Str(Field(o, {"spec", "clusterIP"}))); }),
            Computed("External-IP", "string", "The external IPs of the service",
                     [](const json& o) {
                       std::string ips;
                       for (const auto& ip : Field(o, {"spec", "externalIPs"})) ips += (ips.empty() ? "" : ",") + Str(ip);
                       return OrNone(ips);
                     }),
            Computed("Port(s)", "string", "The ports of the service", [](const json& o) { return Ports(o); }),
            AgeColumn(),
            Computed("Selector", "string", "The selector of the service",
                     [](const json& o) { return OrNone(Selector(Field(o, {"spec", "selector"}))); }, 1)};
  }
  if (group.empty() && kind == "Event") {
    // Events have no Name column. "Last Seen" has the type "date", so Cell shows the time passed
    // since lastTimestamp.
    return {PathColumn("Last Seen", "date", ".lastTimestamp", "The time the event was last seen"),
            PathColumn("Type", "string", ".type", "The type of the event"),
            PathColumn("Reason", "string", ".reason", "The reason of the event"),
            Computed("Object", "string", "The object the event is about",
                     [](const json& o) {
                       const json& ref = Field(o, {"involvedObject"});
                       std::string about = Str(Field(ref, {"kind"}));
                       // Lower-cases the kind, so a Pod named web-0 reads "pod/web-0". The cast to
                       // unsigned char is needed because tolower is undefined for negative char
                       // values.
                       for (auto& c : about) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                       return about + "/" + Str(Field(ref, {"name"}));
                     }),
            PathColumn("Message", "string", ".message", "The message of the event")};
  }
  if (group == "apps" && kind == "Deployment") {
    return {NameColumn(),
            Computed("Ready", "string", "Number of the pod with ready state",
                     [](const json& o) {
                       // A missing spec.replicas means 1, while an explicit 0 must stay 0, so Int
                       // cannot be used here. With no status yet the cell reads "0/1", and a
                       // deployment scaled to zero reads "0/0".
                       const json& wanted = Field(o, {"spec", "replicas"});
                       return std::to_string(Int(Field(o, {"status", "readyReplicas"}))) + "/" +
                              std::to_string(wanted.is_number_integer() ? wanted.get<std::int64_t>() : 1);
                     }),
            Computed("Up-to-date", "integer", "Total number of non-terminated pods targeted by this deployment "
                                              "that have the desired template spec.",
                     [](const json& o) { return Int(Field(o, {"status", "updatedReplicas"})); }),
            Computed("Available", "integer", "Total number of available pods (ready for at least minReadySeconds) "
                                             "targeted by this deployment.",
                     [](const json& o) { return Int(Field(o, {"status", "availableReplicas"})); }),
            AgeColumn(),
            Computed("Containers", "string", "Names of each container in the template.",
                     [](const json& o) { return Containers(o, "name"); }, 1),
            Computed("Images", "string", "Images referenced by each container in the template.",
                     [](const json& o) { return Containers(o, "image"); }, 1),
            Computed("Selector", "string", "Label selector for pods.",
                     [](const json& o) { return Selector(Field(o, {"spec", "selector", "matchLabels"})); }, 1)};
  }
  if (group == "coordination.k8s.io" && kind == "Lease") {
    return {NameColumn(),
            Computed("Holder", "string", "The holder of the lease",
                     [](const json& o) { return Str(Field(o, {"spec", "holderIdentity"})); }),
            AgeColumn()};
  }
  return {NameColumn(), AgeColumn()};
}

// The crd must have a spec object. A version that the CRD does not list is no error and ends in
// the default Age column.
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
  // An absent, empty or malformed column list is replaced by a single Age entry, written in the
  // CRD's own form so that the loop below treats it like a declared one.
  if (!declared.is_array() || declared.empty()) {
    declared = json::array({{{"name", "Age"},
                             {"type", "date"},
                             {"description", kCreationDescription},
                             {"jsonPath", ".metadata.creationTimestamp"}}});
  }
  for (const auto& c : declared) {
    if (!c.is_object()) continue;
    // The definition is built key by key so that jsonPath, which only Cell needs, stays out of the
    // columnDefinitions sent to the client.
    json def = {{"name", c.value("name", "")},
                {"type", c.value("type", "string")},
                {"format", c.value("format", "")},
                {"description", c.value("description", "")},
                {"priority", c.value("priority", 0)}};
    out.push_back({def, c.value("jsonPath", ""), c.value("type", "string")});
  }
  return out;
}

// Cells are written in the order of the columns, so cell n of a row belongs to column definition
// n. The object pointers must not be null and must stay valid during the call; the result holds
// copies. An empty object list still gives all column definitions and an empty rows array.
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

// Walks the path one step at a time: ".a[0].b" takes key a, element 0, then key b. The result is a
// copy, so it can outlive the object. A null found at the end is returned as a value, which
// callers must tell apart from nullopt.
std::optional<json> JsonPathValue(const json& object, const std::string& path) {
  std::string p = path;
  // The braces of the "{.a.b}" notation are optional and are stripped before the walk.
  if (p.size() >= 2 && p.front() == '{' && p.back() == '}') p = p.substr(1, p.size() - 2);
  if (p.empty() || p[0] != '.') return std::nullopt;
  const json* at = &object;
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '.') {
      // A key runs to the next dot or bracket. There is no escape for a dot, so a key that
      // contains one cannot be reached.
      std::size_t end = p.find_first_of(".[", i + 1);
      std::string key = p.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      // Doubled or trailing dots give an empty key and end the walk. The contains test must come
      // before operator[], which on a const json requires the key to exist.
      if (key.empty() || !at->is_object() || !at->contains(key)) return std::nullopt;
      at = &(*at)[key];
      i = end == std::string::npos ? p.size() : end;
    } else if (p[i] == '[') {
      std::size_t close = p.find(']', i);
      if (close == std::string::npos || !at->is_array()) return std::nullopt;
      std::size_t index = 0;
      try {
        // stoul throws on text such as "*" and on overflow, which the catch turns into nullopt.
        // "-1" does not throw but wraps to a huge index, which the range check below refuses.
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

// Shows less detail as the duration grows: each range keeps a second, smaller unit only while it
// is short, and a zero second unit is dropped. 119 seconds give "119s" and 120 give "2m".
std::string HumanDuration(std::chrono::seconds d) {
  using std::to_string;
  long long seconds = d.count();
  // One second below zero is tolerated as clock skew and shown as "0s"; from -2 on the text is
  // "<invalid>".
  if (seconds < -1) return "<invalid>";
  if (seconds < 0) return "0s";
  if (seconds < 60 * 2) return to_string(seconds) + "s";
  long long minutes = seconds / 60;
  // Seconds are kept below ten minutes: 599 gives "9m59s" and 600 gives "10m".
  if (minutes < 10) {
    long long s = seconds % 60;
    return s == 0 ? to_string(minutes) + "m" : to_string(minutes) + "m" + to_string(s) + "s";
  }
  if (minutes < 60 * 3) return to_string(minutes) + "m";
  long long hours = minutes / 60;
  // Minutes are kept below eight hours: 200 minutes give "3h20m", while 500 minutes give "8h".
  if (hours < 8) {
    long long m = minutes % 60;
    return m == 0 ? to_string(hours) + "h" : to_string(hours) + "h" + to_string(m) + "m";
  }
  if (hours < 48) return to_string(hours) + "h";
  // Hours are kept below eight days: 51 hours give "2d3h".
  if (hours < 24 * 8) {
    long long h = hours % 24;
    return h == 0 ? to_string(hours / 24) + "d" : to_string(hours / 24) + "d" + to_string(h) + "h";
  }
  if (hours < 24 * 365 * 2) return to_string(hours / 24) + "d";
  // A year counts as 365 days with no leap days, so 800 days give "2y70d". From eight years on the
  // days are dropped.
  if (hours < 24 * 365 * 8) {
    long long dy = (hours / 24) % 365;
    return dy == 0 ? to_string(hours / 24 / 365) + "y" : to_string(hours / 24 / 365) + "y" + to_string(dy) + "d";
  }
  return to_string(hours / 24 / 365) + "y";
}

}  // namespace kl::kubesim
