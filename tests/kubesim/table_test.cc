// Server-side printing helpers: the Age column's durations and the JSON paths of printer columns.
#include "kubesim/table.h"

#include <gtest/gtest.h>

namespace kl::kubesim {
namespace {

// Precision falls as the age grows, and the cases sit on the edges where the format changes. Short
// ages in a unit also show the next smaller one, longer ages drop it: 9m59s keeps its seconds, but
// 10 minutes 30 seconds gives 10m. A zero remainder is left out, so two minutes is 2m and not
// 2m0s.
TEST(HumanDurationTest, RoundsAsKubectlShowsAges) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // One second in the future still counts as 0s, which tolerates slight clock skew; two seconds is
  // invalid. A year is 365 days, so 730 days is 2y and 731 days is 2y1d.
  const std::vector<std::pair<seconds, std::string>> cases = {
      {seconds(-2), "<invalid>"},
      {seconds(-1), "0s"},
      {seconds(0), "0s"},
      {seconds(119), "119s"},
      {minutes(2), "2m"},
      {minutes(2) + seconds(5), "2m5s"},
      {minutes(9) + seconds(59), "9m59s"},
      {minutes(10) + seconds(30), "10m"},
      {minutes(179), "179m"},
      {hours(3), "3h"},
      {hours(3) + minutes(5), "3h5m"},
      {hours(8) + minutes(5), "8h"},
      {hours(47), "47h"},
      {hours(48), "2d"},
      {hours(49), "2d1h"},
      {hours(24 * 8), "8d"},
      {hours(24 * 729), "729d"},
      {hours(24 * 730), "2y"},
      {hours(24 * 731), "2y1d"},
      {hours(24 * 365 * 8), "8y"},
  };
  // Prints the input in seconds on failure, since the expected text alone does not give the exact
  // duration.
  for (const auto& [d, want] : cases) EXPECT_EQ(HumanDuration(d), want) << d.count() << "s";
}

// A path that cannot be followed gives an empty optional, so callers can tell an absent value from
// a present one.
TEST(JsonPathValueTest, FollowsKeysAndIndexes) {
  const json object = {{"spec", {{"size", 3}, {"tags", {"a", "b"}}, {"nested", {{"list", {{{"k", "v"}}}}}}}}};
  EXPECT_EQ(JsonPathValue(object, ".spec.size"), json(3));
  // The braces around a path are optional and do not change the result.
  EXPECT_EQ(JsonPathValue(object, "{.spec.size}"), json(3));
  EXPECT_EQ(JsonPathValue(object, ".spec.tags[1]"), json("b"));
  EXPECT_EQ(JsonPathValue(object, ".spec.nested.list[0].k"), json("v"));
  // A path may end at a container, which is then returned whole.
  EXPECT_EQ(JsonPathValue(object, ".spec.tags"), json({"a", "b"}));
  // Unresolvable and malformed paths are treated alike. Among them, tags has two elements, so
  // index 2 is one past the end; size is a number and has no deeper key; spec.size lacks the
  // leading dot; and [x] is not a numeric index.
  for (const char* absent : {".spec.missing", ".spec.tags[2]", ".spec.size.deeper", "spec.size", "", ".spec.tags[x]"}) {
    EXPECT_FALSE(JsonPathValue(object, absent).has_value()) << absent;
  }
}

// Declared columns replace the default Age column instead of adding to it: v1 yields Name and
// Phase, while v2 declares none and yields Name and Age.
TEST(CrdColumnsTest, NameFirstThenTheDeclaredColumnsOrAge) {
  json crd = {{"spec",
               {{"versions",
                 {{{"name", "v1"},
                   {"additionalPrinterColumns",
                    {{{"name", "Phase"}, {"type", "string"}, {"jsonPath", ".status.phase"}, {"priority", 1}}}}},
                  {{"name", "v2"}}}}}}};
  auto v1 = CrdColumns(crd, "v1");
  // The size is asserted first because the lines below index into the vector.
  ASSERT_EQ(v1.size(), 2U);
  EXPECT_EQ(v1[0].definition["name"], "Name");
  EXPECT_EQ(v1[0].definition["format"], "name");
  EXPECT_EQ(v1[1].definition["name"], "Phase");
  EXPECT_EQ(v1[1].definition["priority"], 1);
  EXPECT_EQ(v1[1].json_path, ".status.phase");
  auto v2 = CrdColumns(crd, "v2");
  ASSERT_EQ(v2.size(), 2U);
  EXPECT_EQ(v2[1].definition["name"], "Age");
  EXPECT_EQ(v2[1].type, "date");
}

TEST(MakeTableTest, RowsCarryCellsAndTheObjectsMetadata) {
  json crd = {{"spec",
               {{"versions",
                 {{{"name", "v1"},
                   {"additionalPrinterColumns",
                    {{{"name", "Phase"}, {"type", "string"}, {"jsonPath", ".status.phase"}},
                     {{"name", "Count"}, {"type", "integer"}, {"jsonPath", ".status.count"}},
                     {{"name", "Age"}, {"type", "date"}, {"jsonPath", ".metadata.creationTimestamp"}}}}}}}}}};
  json a = {{"metadata", {{"name", "a"}, {"namespace", "ns"}, {"creationTimestamp", "2024-03-05T07:08:09Z"}}},
            {"status", {{"phase", "Done"}, {"count", 2}}}};
  // Has no phase, and its count is a string although the column is declared integer.
  json b = {{"metadata", {{"name", "b"}, {"creationTimestamp", "2024-03-05T07:00:00Z"}}}, {"status", {{"count", "x"}}}};
  // The clock is passed in, so ages do not depend on when the test runs. b was created 489 s
  // before a, so its age is 489 + 65 = 554 s, shown as 9m14s.
  auto now = std::chrono::system_clock::from_time_t(1709622489 + 65);  // 65 s after a's creation
  // Rows are passed as pointers, so a and b must stay alive during the call.
  json t = MakeTable(CrdColumns(crd, "v1"), {&a, &b}, {{"resourceVersion", "7"}}, "", now);
  EXPECT_EQ(t["kind"], "Table");
  EXPECT_EQ(t["apiVersion"], "meta.k8s.io/v1");
  EXPECT_EQ(t["metadata"]["resourceVersion"], "7");
  ASSERT_EQ(t["rows"].size(), 2U);
  EXPECT_EQ(t["rows"][0]["cells"], json({"a", "Done", 2, "65s"}));
  // A missing value becomes null, which keeps later cells under their own columns. A value of the
  // wrong type passes through unconverted.
  EXPECT_EQ(t["rows"][1]["cells"], json({"b", nullptr, "x", "9m14s"}));
  EXPECT_EQ(t["rows"][0]["object"]["kind"], "PartialObjectMetadata");
  EXPECT_EQ(t["rows"][0]["object"]["metadata"]["namespace"], "ns");
  // None drops the object from the row, and Object embeds it in full, status included, instead of
  // the metadata-only form checked above.
  EXPECT_FALSE(MakeTable(CrdColumns(crd, "v1"), {&a}, {}, "None", now)["rows"][0].contains("object"));
  EXPECT_EQ(MakeTable(CrdColumns(crd, "v1"), {&a}, {}, "Object", now)["rows"][0]["object"], a);
}

TEST(BuiltinColumnsTest, CellsOfTheUsualColumns) {
  // Thirty seconds after the creation time in meta, hence the 30s in the Age cells.
  const auto now = std::chrono::system_clock::from_time_t(1709622489 + 30);
  const json meta = {{"name", "x"}, {"creationTimestamp", "2024-03-05T07:08:09Z"}};
  struct Case {
    const char* group;
    const char* kind;
    json object;
    std::vector<std::string> names;
    json cells;
  };
  // Absent fields get defaults or count as zero. ConfigMap data adds both maps, 1 + 1 = 2. A
  // Service port without protocol or nodePort prints as 443/TCP; with both it prints as
  // 80:30080/UDP. The Event's age comes from lastTimestamp, 10 s after creation, so it reads 20s,
  // and its object kind is lower-cased.
  const std::vector<Case> cases = {
      {"", "Namespace", json{{"metadata", meta}, {"status", {{"phase", "Terminating"}}}}, {"Name", "Status", "Age"},
       json::array({"x", "Terminating", "30s"})},
      {"", "ConfigMap", json{{"metadata", meta}, {"data", {{"a", "1"}}}, {"binaryData", {{"b", "AA=="}}}},
       {"Name", "Data", "Age"}, json::array({"x", 2, "30s"})},
      {"", "ConfigMap", json{{"metadata", meta}}, {"Name", "Data", "Age"}, json::array({"x", 0, "30s"})},
      {"", "Secret", json{{"metadata", meta}, {"type", "kubernetes.io/tls"}, {"data", {{"a", ""}, {"b", ""}}}},
       {"Name", "Type", "Data", "Age"}, json::array({"x", "kubernetes.io/tls", 2, "30s"})},
      // replicas absent: the server's default of 1.
      {"apps", "Deployment", json{{"metadata", meta}, {"status", {{"updatedReplicas", 1}}}},
       {"Name", "Ready", "Up-to-date", "Available", "Age", "Containers", "Images", "Selector"},
       json::array({"x", "0/1", 1, 0, "30s", "", "", ""})},
      {"", "Service",
       json{{"metadata", meta},
            {"spec",
             {{"clusterIP", "10.0.0.1"},
              {"ports", json::array({json{{"port", 443}}, json{{"port", 80}, {"nodePort", 30080}, {"protocol", "UDP"}}})}}}},
       {"Name", "Type", "Cluster-IP", "External-IP", "Port(s)", "Age", "Selector"},
       json::array({"x", "ClusterIP", "10.0.0.1", "<none>", "443/TCP,80:30080/UDP", "30s", "<none>"})},
      {"coordination.k8s.io", "Lease", json{{"metadata", meta}, {"spec", {{"holderIdentity", "pod-1"}}}},
       {"Name", "Holder", "Age"}, json::array({"x", "pod-1", "30s"})},
      {"", "Event",
       json{{"metadata", meta}, {"lastTimestamp", "2024-03-05T07:08:19Z"}, {"type", "Normal"}, {"reason", "Done"},
            {"involvedObject", {{"kind", "KessaroService"}, {"name", "default"}}}, {"message", "m"}},
       {"Last Seen", "Type", "Reason", "Object", "Message"},
       json::array({"20s", "Normal", "Done", "kessaroservice/default", "m"})},
      {"rbac.authorization.k8s.io", "Role", json{{"metadata", meta}}, {"Name", "Age"}, json::array({"x", "30s"})},
  };
  for (const auto& c : cases) {
    auto columns = BuiltinColumns(c.group, c.kind);
    std::vector<std::string> names;
    for (const auto& col : columns) names.push_back(col.definition["name"]);
    // Names and cells are compared separately, so a wrong header does not hide a wrong cell.
    EXPECT_EQ(names, c.names) << c.kind;
    json t = MakeTable(columns, {&c.object}, json::object(), "None", now);
    EXPECT_EQ(t["rows"][0]["cells"], c.cells) << c.kind;
  }
}

}  // namespace
}  // namespace kl::kubesim
