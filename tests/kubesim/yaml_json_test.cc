// YAML request bodies and seed files to JSON: multi-document streams, and streams yaml-cpp's LoadAll
// would never finish reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kubesim/yaml_json.h"

namespace kl::kubesim {
namespace {

using nlohmann::json;

TEST(YamlDocumentsTest, ReadsEveryNonEmptyDocument) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<json> docs;
  };
  const std::vector<Case> cases = {
      {"empty text", "", {}},
      {"only a comment", "# nothing\n", {}},
      {"one map", "a: b\n", {{{"a", "b"}}}},
      {"two documents", "a: b\n---\nc: [1, 2]\n", {{{"a", "b"}}, {{"c", {1, 2}}}}},
      {"empty documents between markers", "---\n---\na: 1\n...\n---\n", {{{"a", 1}}}},
      {"a scalar with a comma in it", "a ,\n", {"a ,"}},
      {"a flow sequence", "[a, b]\n", {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto docs = YamlDocuments(c.text);
    ASSERT_TRUE(docs.has_value()) << docs.error().message;
    EXPECT_EQ(*docs, c.docs);
  }
}

// A ',' where a document's node should start is a token yaml-cpp's parser reports as an empty document
// without moving past it; LoadAll then collects such documents until memory runs out.
TEST(YamlDocumentsTest, ATokenNoDocumentCanStartWithIsRefusedInsteadOfReadForever) {
  struct Case {
    const char* name;
    std::string text;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"a lone comma", ",", "line 1:"},
      {"a comma after a quoted scalar", "\"apiVersion\",\n", "line 1:"},
      {"a comma after a flow sequence", "[a, b],", "line 1:"},
      {"a comma after an anchor", "&x ,", "line 1:"},
      {"a comma in a later document", "a: b\n---\n,\n", "line 3:"},
      {"a comma after a document end", "a: b\n...\n,\n", "line 3:"},
      // The request body a fuzzer found: 61 bytes that kept the server allocating.
      {"the fuzzer's body", ",\"kind\":\"ConfigMtadata.\xd0\xf5  name: a\nda.\xd0\xf5  name: a\ndata:  \":\"}",
       "line 1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto docs = YamlDocuments(c.text);
    ASSERT_FALSE(docs.has_value());
    EXPECT_EQ(docs.error().code, 400);
    EXPECT_EQ(docs.error().reason, "BadRequest");
    EXPECT_EQ(docs.error().message,
              std::string("error converting YAML to JSON: yaml: ") + c.line + " did not find expected node content");
  }
}

}  // namespace
}  // namespace kl::kubesim
