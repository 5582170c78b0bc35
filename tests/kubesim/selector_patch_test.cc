// Label/field selector parsing and matching; merge, JSON and strategic merge patches.
#include <gtest/gtest.h>

#include "kubesim/patch.h"
#include "kubesim/selector.h"

namespace kl::kubesim {
namespace {

using nlohmann::json;

// Each selector runs against the same label set. The negative forms != and notin also match when
// the key is absent, while in needs the key: missing!=x and missing notin (x) hold, missing in (x)
// does not.
TEST(LabelSelectorTest, ParsesAndMatchesEveryForm) {
  const json labels = {{"app", "web"}, {"tier", "front"}, {"env", "prod"}};
  struct Case {
    const char* selector;
    bool matches;
  };
  // Comma-joined requirements must all hold: with tier=back added, app=web no longer matches,
  // because tier is front.
  for (const auto& c : std::vector<Case>{{"app=web", true},
                                         {"app==web", true},
                                         {"app!=web", false},
                                         {"app!=db", true},
                                         {"missing!=x", true},
                                         {"tier in (front,back)", true},
                                         {"tier in (back)", false},
                                         {"tier notin (back)", true},
                                         {"missing notin (x)", true},
                                         {"missing in (x)", false},
                                         {"env", true},
                                         {"!env", false},
                                         {"!missing", true},
                                         {"app=web,tier=front", true},
                                         {"app=web, tier=back", false},
                                         {"", true}}) {
    SCOPED_TRACE(c.selector);
    std::string error;
    auto sel = ParseLabelSelector(c.selector, &error);
    // Guards the dereference below. A parse failure here ends the whole test, so later rows do not
    // run.
    ASSERT_TRUE(sel.has_value()) << error;
    EXPECT_EQ(sel->Matches(labels), c.matches);
  }
  // In order: a set without parentheses, an unclosed set, no key before the operator, text left
  // over after a complete requirement, and nothing before the comma.
  for (const char* bad : {"a in b", "a in (x", "=x", "a=b c", ",a"}) {
    // Fresh for each selector, so a message from an earlier one cannot satisfy the non-empty
    // check.
    std::string error;
    EXPECT_FALSE(ParseLabelSelector(bad, &error).has_value()) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(LabelSelectorTest, JsonFormUsedByWebhooks) {
  // Both sections are combined with AND: an object needs a=1, must not have b=x, and must carry
  // the key c.
  auto sel = FromLabelSelectorJson({{"matchLabels", {{"a", "1"}}},
                                    {"matchExpressions", {{{"key", "b"}, {"operator", "NotIn"}, {"values", {"x"}}},
                                                          {{"key", "c"}, {"operator", "Exists"}}}}});
  EXPECT_TRUE(sel.Matches({{"a", "1"}, {"c", ""}}));
  // Breaks only the NotIn expression; in the object above b is absent, which satisfies it.
  EXPECT_FALSE(sel.Matches({{"a", "1"}, {"b", "x"}, {"c", ""}}));
  EXPECT_FALSE(sel.Matches({{"a", "1"}}));
  EXPECT_TRUE(FromLabelSelectorJson(json::object()).Matches(json::object()));
}

TEST(FieldSelectorTest, SupportsNameNamespaceAndTypeFields) {
  json event = {{"metadata", {{"name", "e1"}, {"namespace", "ns"}}},
                {"involvedObject", {{"kind", "Widget"}, {"name", "w1"}}},
                {"source", {{"component", "ctrl"}}}};
  // Fields other than metadata.name and metadata.namespace are accepted because the caller lists
  // them here. The label source is compared with source.component, so source=ctrl matches the
  // event.
  std::vector<std::string> extra = {"involvedObject.kind", "involvedObject.name", "source"};
  std::string error;
  auto sel = ParseFieldSelector("metadata.namespace=ns,involvedObject.kind==Widget,source=ctrl", extra, &error);
  ASSERT_TRUE(sel.has_value()) << error;
  EXPECT_TRUE(sel->Matches(event));
  auto negated = ParseFieldSelector("metadata.name!=e1", extra, &error);
  EXPECT_FALSE(negated->Matches(event));
  // A field that is not listed fails at parse time, instead of giving a selector that matches
  // nothing.
  EXPECT_FALSE(ParseFieldSelector("spec.foo=x", extra, &error).has_value());
  EXPECT_EQ(error, "field label not supported: spec.foo");
}

TEST(PatchTest, MergePatchDeletesWithNullAndReplacesLists) {
  json target = {{"a", {{"b", 1}, {"c", 2}}}, {"list", {1, 2, 3}}};
  // Objects merge key by key: the null removes b, d is added and c is left alone. The list is
  // swapped whole, so [1,2,3] becomes [9].
  auto out = ApplyMergePatch(target, {{"a", {{"b", nullptr}, {"d", 4}}}, {"list", {9}}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (json{{"a", {{"c", 2}, {"d", 4}}}, {"list", {9}}}));
  // RFC 7396 would let a non-object patch replace the whole target; here it is refused.
  EXPECT_FALSE(ApplyMergePatch(target, json::array()).has_value());
}

TEST(PatchTest, JsonPatchFailuresAreInvalid) {
  json target = {{"a", 1}};
  // Operations apply in order, and a passing test operation changes nothing in the result.
  auto ok = ApplyJsonPatch(target, json::parse(R"([{"op":"add","path":"/b","value":2},{"op":"test","path":"/a","value":1}])"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (json{{"a", 1}, {"b", 2}}));
  auto failed_test = ApplyJsonPatch(target, json::parse(R"([{"op":"test","path":"/a","value":2}])"));
  ASSERT_FALSE(failed_test.has_value());
  EXPECT_EQ(failed_test.error().code, 422);
  EXPECT_EQ(failed_test.error().message, "the server rejected our request due to an error in our request");
  auto missing = ApplyJsonPatch(target, json::parse(R"([{"op":"remove","path":"/nope"}])"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, 422);
  // A patch that is not an array of operations is a bad request (400), unlike a well-formed patch
  // that cannot be applied to the target (422).
  EXPECT_EQ(ApplyJsonPatch(target, json::object()).error().code, 400);
}

TEST(PatchTest, StrategicMergeUsesMergeKeysAndDirectives) {
  json target = {{"metadata", {{"finalizers", {"a"}}}},
                 {"spec", {{"containers", {{{"name", "web"}, {"image", "web:1"}, {"env", {{{"name", "A"}, {"value", "1"}}}}},
                                           {{"name", "side"}, {"image", "side:1"}}}},
                           {"tolerations", {{{"key", "x"}}}}}}};
  // Containers are paired by name: web gets the new image and keeps env A beside B, and side is
  // removed by its $patch directive. Directives steer the merge and must not end up in the result.
  json patch = {{"$setElementOrder/containers", {{{"name", "web"}}, {{"name", "side"}}}},
                {"metadata", {{"finalizers", {"b"}}}},
                {"spec", {{"containers", {{{"name", "web"}, {"image", "web:2"}, {"env", {{{"name", "B"}, {"value", "2"}}}}},
                                         {{"name", "side"}, {"$patch", "delete"}}}},
                          {"tolerations", {{{"key", "y"}}}}}}};
  auto out = ApplyStrategicMergePatch(target, patch);
  ASSERT_TRUE(out.has_value());
  const auto& containers = (*out)["spec"]["containers"];
  ASSERT_EQ(containers.size(), 1u) << containers.dump();
  EXPECT_EQ(containers[0]["image"], "web:2");
  EXPECT_EQ(containers[0]["env"].size(), 2u) << "env merges by name";
  EXPECT_EQ((*out)["spec"]["tolerations"], (json{{{"key", "y"}}})) << "lists without a merge key are replaced";
  // Finalizers are plain strings without a merge key, yet they are joined rather than replaced,
  // unlike tolerations.
  EXPECT_EQ((*out)["metadata"]["finalizers"], (json{"a", "b"}));
  EXPECT_FALSE(out->contains("$setElementOrder/containers"));
  auto removed = ApplyStrategicMergePatch(*out, {{"$deleteFromPrimitiveList/finalizers", {"a"}}, {"metadata", json::object()}});
  // The directive sits in metadata, beside the list it edits, so a is taken out of [a, b]. In the
  // patch above it sits at the root, and only success is checked.
  auto removed2 = ApplyStrategicMergePatch(*out, {{"metadata", {{"$deleteFromPrimitiveList/finalizers", {"a"}}}}});
  EXPECT_EQ((*removed2)["metadata"]["finalizers"], (json{"b"}));
  EXPECT_TRUE(removed.has_value());
}

}  // namespace
}  // namespace kl::kubesim
