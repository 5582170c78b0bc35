/*
 * Checks the making and applying of JSON patches, and the JSON parser and writer beneath them.
 * Merge patches and lists of JSON Patch operations are created from two documents, given either as
 * text or as parsed values, and most results are compared as exact text, so key order, number
 * format and escaping count too. Two tests work by agreement instead of fixed output: applying a
 * created merge patch must give back the target, and JsonPatchToSet must match a full diff against
 * a changed copy.
 */
#include "kube/patch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kube/go_json.h"

namespace kl::kube {
namespace {

using nlohmann::json;

// One row shared by three tables, whose columns shift meaning. When patches are created, original
// and modified are the two documents and patch is the expected result. In the ApplyMergePatch
// table, modified holds the patch to apply and patch holds the resulting document.
struct MergeCase {
  const char* name;
  const char* original;
  const char* modified;
  const char* patch;
};

// Only changed keys appear, a removed key becomes null, and a changed array is sent whole. Numbers
// compare by value, so 1 against 1.0 gives {}. Changing a value to null yields the same patch as
// removing the key, because a merge patch cannot express the difference.
TEST(CreateMergePatch, KnownOutputs) {
  const MergeCase cases[] = {
      {"changed scalar and nested", R"({"title":"hello","nested":{"one":1,"two":2}})",
       R"({"title":"goodbye","nested":{"one":2,"two":2}})", R"({"nested":{"one":2},"title":"goodbye"})"},
      {"removed nested key", R"({"title":"hello","nested":{"one":1,"two":2}})",
       R"({"title":"hello","nested":{"one":1}})", R"({"nested":{"two":null}})"},
      {"null to empty array", R"({"array":null})", R"({"array":[]})", R"({"array":[]})"},
      {"array grows", R"({"title":"x","array":["one","two"]})", R"({"title":"x","array":["one","two","three"]})",
       R"({"array":["one","two","three"]})"},
      {"unchanged", R"({"a":{"b":[1,2,{"c":true}]},"d":null})", R"({"a":{"b":[1,2,{"c":true}]},"d":null})", "{}"},
      {"everything removed",
       R"({"hello":"world","t":true,"f":false,"n":null,"i":123,"pi":3.1416,"a":[1,2,3,4],"nested":{"x":1}})", "{}",
       R"({"a":null,"f":null,"hello":null,"i":null,"n":null,"nested":null,"pi":null,"t":null})"},
      {"new nested object", R"({"spec":{}})", R"({"spec":{"x":{"y":true}}})", R"({"spec":{"x":{"y":true}}})"},
      {"integer equals float", R"({"n":1})", R"({"n":1.0})", "{}"},
      {"type change", R"({"v":"1"})", R"({"v":1})", R"({"v":1})"},
      {"html characters escaped", R"({})", R"({"a":"<b>&"})", R"({"a":"\u003cb\u003e\u0026"})"},
      {"value to null", R"({"a":1})", R"({"a":null})", R"({"a":null})"},
  };
  for (const auto& c : cases) {
    // A const char* converts to json as well as to string_view, so the explicit string_view picks
    // the overload that parses text.
    auto p = CreateMergePatch(std::string_view(c.original), std::string_view(c.modified));
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().Message();
    EXPECT_EQ(*p, c.patch) << c.name;
  }
}

// Text that does not parse and documents of different shapes, here an array against an object, are
// separate failures with their own messages.
TEST(CreateMergePatch, BadInputs) {
  auto bad = CreateMergePatch(std::string_view("{"), std::string_view("{}"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Invalid JSON Document");
  auto mismatch = CreateMergePatch(std::string_view("[1]"), std::string_view("{}"));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(), "Mismatched JSON Documents");
}

// A null in the patch deletes the key, but a null already in the document stays if the patch does
// not mention it. Nulls inside a newly added object are dropped too: {"a":{"bb":{"ccc":null}}}
// applied to {} leaves {"a":{"bb":{}}}.
TEST(ApplyMergePatch, RfcExamples) {
  const MergeCase cases[] = {
      {"remove", R"({"a":"b"})", R"({"a":null})", "{}"},
      {"nested", R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {"keeps other nulls", R"({"e":null})", R"({"a":1})", R"({"a":1,"e":null})"},
      {"prunes nulls in new objects", "{}", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
      {"non-object patch replaces", R"({"a":"b"})", R"(["c"])", R"(["c"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GoMarshal(ApplyMergePatch(json::parse(c.original), json::parse(c.modified))), c.patch) << c.name;
  }
}

// The patch here is
// {"metadata":{"labels":{"x":"3","y":null}},"spec":{"list":[2],"new":{"k":"v"}}}. The round trip
// holds because b contains no nulls; one there would be taken as a deletion when applied.
TEST(ApplyMergePatch, RoundTripsCreatedPatch) {
  json a = json::parse(R"({"metadata":{"labels":{"x":"1","y":"2"}},"spec":{"list":[1,2],"keep":true}})");
  json b = json::parse(R"({"metadata":{"labels":{"x":"3"}},"spec":{"list":[2],"keep":true,"new":{"k":"v"}}})");
  auto p = CreateMergePatch(a, b);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(ApplyMergePatch(a, *p), b);
}

// The operations run in sequence, so their order matters. Shrinking ["a","b","c"] to ["a","x"]
// removes /arr/2 first, giving ["a","b"], then replaces /arr/1. Growing adds the lower index
// first, since JSON Patch forbids adding beyond the end of an array. In paths "~" is written ~0
// and "/" is written ~1, so the key a/b~c becomes a~1b~0c. Unlike a merge patch, an added null is
// kept as a value.
TEST(CreateJsonPatch, KnownOutputs) {
  const MergeCase cases[] = {
      {"add nested object", R"({"spec":{"x":1}})", R"({"spec":{"x":1,"advancedOptions":{"changeBlockTracking":true}}})",
       R"([{"op":"add","path":"/spec/advancedOptions","value":{"changeBlockTracking":true}}])"},
      {"add whole spec", R"({"kind":"VirtualMachine"})",
       R"({"kind":"VirtualMachine","spec":{"advancedOptions":{"changeBlockTracking":true}}})",
       R"([{"op":"add","path":"/spec","value":{"advancedOptions":{"changeBlockTracking":true}}}])"},
      {"replace bool", R"({"spec":{"advancedOptions":{"changeBlockTracking":false}}})",
       R"({"spec":{"advancedOptions":{"changeBlockTracking":true}}})",
       R"([{"op":"replace","path":"/spec/advancedOptions/changeBlockTracking","value":true}])"},
      {"null to object", R"({"spec":{"advancedOptions":null}})",
       R"({"spec":{"advancedOptions":{"changeBlockTracking":true}}})",
       R"([{"op":"replace","path":"/spec/advancedOptions","value":{"changeBlockTracking":true}}])"},
      {"remove and escape", R"({"metadata":{"labels":{"app":"x"},"annotations":{}}})",
       R"({"metadata":{"labels":{},"annotations":{"a/b~c":"v"}}})",
       R"([{"op":"add","path":"/metadata/annotations/a~1b~0c","value":"v"},{"op":"remove","path":"/metadata/labels/app"}])"},
      {"array shrinks", R"({"arr":["a","b","c"]})", R"({"arr":["a","x"]})",
       R"([{"op":"remove","path":"/arr/2"},{"op":"replace","path":"/arr/1","value":"x"}])"},
      {"array grows", R"({"arr":["a"]})", R"({"arr":["a","b","c"]})",
       R"([{"op":"add","path":"/arr/1","value":"b"},{"op":"add","path":"/arr/2","value":"c"}])"},
      {"null value kept", R"({"a":1})", R"({"a":1,"b":null})", R"([{"op":"add","path":"/b","value":null}])"},
      {"identical", R"({"a":[1,{"b":2}]})", R"({"a":[1,{"b":2}]})", "[]"},
  };
  for (const auto& c : cases) {
    auto ops = CreateJsonPatch(std::string_view(c.original), std::string_view(c.modified));
    ASSERT_TRUE(ops.has_value()) << c.name;
    EXPECT_EQ(MarshalJsonPatch(*ops), c.patch) << c.name;
  }
}

// `value` set at `path` in a copy of `doc`, making objects of what is missing or not an object.
json SetAt(json doc, std::initializer_list<std::string_view> path, const json& value) {
  // doc was taken by value, so writing through this pointer leaves the caller's document alone.
  json* node = &doc;
  for (auto k : path) {
    // Indexing a string or an array by key would throw, so such a value is discarded first:
    // {"spec":"text"} with path spec, a and value 1 becomes {"spec":{"a":1}}.
    if (!node->is_object()) *node = json::object();
    // A missing key is inserted as null, which the next round turns into an object or the final
    // assignment overwrites.
    node = &(*node)[std::string(k)];
  }
  *node = value;
  // With an empty path the pointer never left the root, so the whole document has been replaced.
  return doc;
}

// The diff serves as the reference for the shortcut. For {"spec":{"x":1}} and a three-key path,
// both must give a single add at /spec/advancedOptions, the first missing level, with the rest
// nested in its value. Setting an equal value, including 1.0 over 1, must give no operations.
TEST(JsonPatchToSet, GivesWhatTheDiffOfTheChangedCopyGives) {
  // An initializer_list does not own its elements. The rows are initialised in place, so the paths
  // live as long as the array; a temporary row copied into a container would leave its path
  // dangling.
  struct Case {
    const char* doc;
    std::initializer_list<std::string_view> path;
    json value;
  };
  const Case cases[] = {
      {R"({"spec":{"x":1}})", {"spec", "advancedOptions", "changeBlockTracking"}, true},
      {R"({"kind":"K","metadata":{"name":"a"}})", {"spec", "advancedOptions", "changeBlockTracking"}, true},
      {R"({"spec":null})", {"spec", "advancedOptions", "changeBlockTracking"}, true},
      {R"({"spec":"text"})", {"spec", "a"}, 1},
      {R"({"spec":{"a":[1,2]}})", {"spec", "a", "b"}, 1},
      {R"({"spec":{"a":{"b":false,"c":[1]}}})", {"spec", "a", "b"}, true},
      {R"({"spec":{"a":{"b":true,"c":[1]}}})", {"spec", "a", "b"}, true},
      {R"({"spec":{"a":{"b":1}}})", {"spec", "a", "b"}, 1.0},
      {R"({"spec":{"a":{"b":{"deep":[1]}}}})", {"spec", "a", "b"}, json{{"deep", json::array({1, 2})}}},
      {R"({"a/b":{"~":{}}})", {"a/b", "~", "c/~d"}, "v"},
      {"null", {"spec", "x"}, true},
      {"[1]", {"spec"}, true},
      {R"({"x":1})", {}, json{{"y", 2}}},
  };
  for (const auto& c : cases) {
    json doc = json::parse(c.doc);
    auto want = MarshalJsonPatch(CreateJsonPatch(doc, SetAt(doc, c.path, c.value)));
    EXPECT_EQ(MarshalJsonPatch(JsonPatchToSet(doc, c.path, c.value)), want) << c.doc;
  }
}

// Numbers follow Go's encoding/json: exponents appear only from 1e21 upwards and below 1e-6, so
// 1e20 is written out in full and 0.0000001 becomes 1e-7. Keys are sorted at every depth, and
// U+2028 stays escaped.
TEST(GoMarshal, NumbersAndStrings) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.0", "1"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.0000001", "1e-7"},
      {"0.000001", "0.000001"},
      {"3.1416", "3.1416"},
      {"-0.5", "-0.5"},
      {R"("tab\tnew\nline")", R"("tab\tnew\nline")"},
      {R"("\u0001")", R"("\u0001")"},
      {R"("\u2028")", R"("\u2028")"},
      {R"({"b":1,"a":{"d":2,"c":3}})", R"({"a":{"c":3,"d":2},"b":1})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(GoMarshal(json::parse(in)), out) << in;
  // The byte 0xff is not valid UTF-8, so the string is built directly, as json::parse would reject
  // it. It comes out as the escaped replacement character, where nlohmann's own dump() throws by
  // default.
  EXPECT_EQ(GoMarshal(json(std::string("bad\xff"))), R"("bad\ufffd")");
}

// Empty and cut-off input share one message, while for a stray character only the failure is
// checked. JsonEqual compares numbers by value inside nested arrays and objects as well, and
// arrays of different length differ.
TEST(ParseJson, GoLikeErrors) {
  EXPECT_EQ(ParseJson("").error().Message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJson("{\"a\":").error().Message(), "unexpected end of JSON input");
  EXPECT_FALSE(ParseJson("x").has_value());
  EXPECT_TRUE(JsonEqual(*ParseJson("[1,{\"a\":2.0}]"), *ParseJson("[1.0,{\"a\":2}]")));
  EXPECT_FALSE(JsonEqual(*ParseJson("[1]"), *ParseJson("[1,1]")));
}

}  // namespace
}  // namespace kl::kube
