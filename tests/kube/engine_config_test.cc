/*
 * Checks how the engine's settings are found, decoded and turned into client configuration. A JSON
 * file below the home directory yields a config object, a factory combines it with the environment
 * and command-line flags, and the client config is then derived from that. The fixture points HOME
 * at a temporary folder, so each test starts without a settings file. Error texts are compared in
 * full because they are meant to match those of Go's JSON decoder.
 */
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/buildinfo.h"
#include "kube/engine_client/config.h"
#include "kube/engine_client/factory.h"
#include "test_files.h"

namespace kl::kube::engine {
namespace {

using kube::testing::ScopedEnv;
using kube::testing::TempDir;

// Gives each test its own home directory, so the loader finds the settings written by that test
// and not those of the user running it.
class EngineConfigTest : public ::testing::Test {
 protected:
  // Without content no file is written, which is how the absent case is tested. An empty string
  // does create a file, and that is a different case with a different result.
  Result<KessaroConfig> LoadWith(const std::optional<std::string>& content) {
    if (content) dir_.Write(".config/kessaro/config.json", *content);
    return LoadConfig();
  }
  // Must be declared before home_, whose initializer asks it for the path. Members are destroyed
  // in reverse order, so the variable is released before the folder.
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path()};
};

TEST_F(EngineConfigTest, FileName) {
  EXPECT_EQ(ConfigFileName(), dir_.path() + "/.config/kessaro/config.json");
  struct Case {
    std::optional<std::string> home;
    std::string want;
  };
  // An empty or unset home gives a relative path. Otherwise the joined path is also simplified:
  // "/home/x/../u" becomes "/home/u", a trailing slash is not doubled, and "." disappears.
  const Case cases[] = {
      {"", ".config/kessaro/config.json"},
      {std::nullopt, ".config/kessaro/config.json"},
      {"/", "/.config/kessaro/config.json"},
      {"/home/u/", "/home/u/.config/kessaro/config.json"},
      {"/home/x/../u", "/home/u/.config/kessaro/config.json"},
      {".", ".config/kessaro/config.json"},
  };
  for (const auto& c : cases) {
    // Overrides the fixture's HOME for one round of the loop.
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(ConfigFileName(), c.want) << c.home.value_or("(unset)");
  }
}

// A missing file is not an error: it loads as a config without values, and colour stays on by
// default.
TEST_F(EngineConfigTest, AbsentFileIsEmptyConfig) {
  auto cfg = LoadWith(std::nullopt);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->values().empty());
  EXPECT_EQ(cfg->Namespace(), "");
  EXPECT_TRUE(cfg->Features().empty());
  EXPECT_TRUE(cfg->Colorized());
}

TEST_F(EngineConfigTest, Accessors) {
  struct Case {
    const char* json;
    std::string ns;
    std::vector<std::string> features;
    bool colorized;
    std::string cacert;
  };
  // Values of the wrong JSON type count as absent, so the number 5 gives an empty namespace.
  // Splitting "a,b," keeps the empty last item. Colour is turned off by text that reads as false,
  // such as "False" or "0". The word "no" is not recognised and the JSON value false is not text,
  // so both leave it on.
  const Case cases[] = {
      {R"({"namespace":"ns1","features":"a,b,","colorized":"False","cacert":"/ca","other":1})",
       "ns1",
       {"a", "b", ""},
       false,
       "/ca"},
      {R"({"namespace":5,"features":["a"],"colorized":"no"})", "", {}, true, ""},
      {R"({"colorized":"0"})", "", {}, false, ""},
      {R"({"colorized":"T"})", "", {}, true, ""},
      {R"({"colorized":false})", "", {}, true, ""},
  };
  for (const auto& c : cases) {
    auto cfg = LoadWith(c.json);
    ASSERT_TRUE(cfg.has_value()) << c.json;
    EXPECT_EQ(cfg->Namespace(), c.ns) << c.json;
    EXPECT_EQ(cfg->Features(), c.features) << c.json;
    EXPECT_EQ(cfg->Colorized(), c.colorized) << c.json;
    EXPECT_EQ(cfg->CACertFile(), c.cacert) << c.json;
  }
}

TEST_F(EngineConfigTest, BadFiles) {
  struct Case {
    std::string content;
    std::string want;
  };
  // The arrays are properly closed, so the depth is what gets this input refused: 1000 arrays
  // inside one object.
  const std::string deep = "{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
  // Blank input gives "EOF", while a value that has begun and is cut off gives "unexpected EOF".
  // In "01" the zero is already a complete number, so the 1 is reported as following the value. In
  // "true x" the type error wins, because reading stops after the first value. A stray byte e9 is
  // shown as the character with that code, written in UTF-8 as c3 a9.
  const Case cases[] = {
      {"", "EOF"},
      {" \n\t ", "EOF"},
      {"{\"a\":", "unexpected EOF"},
      {"{\"a\":\"b", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"[1]", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"\"s\"", "json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {"5", "json: cannot unmarshal number into Go value of type map[string]interface {}"},
      {"true x", "json: cannot unmarshal bool into Go value of type map[string]interface {}"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":\"\\x\"}", "invalid character 'x' in string escape code"},
      {"{\"a\":\"\\u00g0\"}", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"a\":\"\x01\"}", "invalid character '\\x01' in string literal"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":[1 2]}", "invalid character '2' after array element"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"{\"a\":1.}", "invalid character '}' after decimal point in numeric literal"},
      {"{\"a\":1e+}", "invalid character '}' in exponent of numeric literal"},
      {"{\"a\":-}", "invalid character '}' in numeric literal"},
      {"{\"a\":tru}", "invalid character '}' in literal true (expecting 'e')"},
      {"{\"a\":nul}", "invalid character '}' in literal null (expecting 'l')"},
      {"\xe9", "invalid character '\xc3\xa9' looking for beginning of value"},
      {"{\"a\":1e400}", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {deep, "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto r = LoadWith(c.content);
    // The content is cut to 40 characters in failure messages, because the deeply nested case is
    // over 2000 characters long.
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(c.content.substr(0, 40));
    EXPECT_EQ(r.error().Message(), c.want) << ::testing::PrintToString(c.content.substr(0, 40));
  }
}

TEST_F(EngineConfigTest, ReadErrorsNameThePath) {
  // Puts a folder where the file should be. The path exists, so this is not the absent case, and
  // the error has to name the path.
  std::filesystem::create_directories(dir_.path() + "/.config/kessaro/config.json");
  auto directory = LoadConfig();
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Message(), "read " + dir_.path() + "/.config/kessaro/config.json: is a directory");
  // The folder has to go first, since the symbolic link is created under the same name.
  std::filesystem::remove(dir_.path() + "/.config/kessaro/config.json");

  // Only as much is read as the value needs: an endless file is refused at its first byte.
  std::filesystem::create_symlink("/dev/zero", dir_.path() + "/.config/kessaro/config.json");
  // This source has no end, so a loader that read the whole file before decoding would not return.
  auto endless = LoadConfig();
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().Message(), "invalid character '\\x00' looking for beginning of value");
}

// Text is read as Go's decoder reads it: invalid UTF-8 and unpaired surrogate escapes become
// U+FFFD, in keys and values; what follows the first value is not read.
TEST_F(EngineConfigTest, TextThatIsNotUtf8LoadsAsReplacementCharacters) {
  struct Case {
    std::string content;
    std::string ns;
  };
  // Each bad byte is replaced separately, so the cut sequence e2 82 gives two replacement
  // characters before the x. The escapes d83d and de00 form a valid pair and become one character
  // of four bytes. With a repeated key the last value wins, and null loads as a config without a
  // namespace.
  const Case cases[] = {
      {"{\"namespace\":\"caf\xe9\"}", "caf\xef\xbf\xbd"},
      {"{\"namespace\":\"\xe2\x82x\"}", "\xef\xbf\xbd\xef\xbf\xbdx"},
      {"{\"namespace\":\"\\ud800x\"}", "\xef\xbf\xbdx"},
      {"{\"namespace\":\"\\udc00\\ud800\"}", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"{\"namespace\":\"\\ud83d\\ude00 \\u00e9\"}", "\xf0\x9f\x98\x80 \xc3\xa9"},
      {"{\"namespace\":\"ns\",\"namespace\":\"last\"}", "last"},
      {"{\"namespace\":\"ns\"} trailing {", "ns"},
      {"null", ""},
  };
  for (const auto& c : cases) {
    auto r = LoadWith(c.content);
    ASSERT_TRUE(r.has_value()) << ::testing::PrintToString(c.content) << ": " << r.error().Message();
    EXPECT_EQ(r->Namespace(), c.ns) << ::testing::PrintToString(c.content);
  }
  // Keys get the same treatment as values, so the entry has to be looked up under the replaced
  // name.
  auto key = LoadWith("{\"k\xff\":1}");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->values().contains("k\xef\xbf\xbd"));
}

// The order is config file, then environment, then the default. With ns2 in the environment, ns1
// from the config wins, but a config value of 5 is not text and falls through to ns2.
TEST_F(EngineConfigTest, FactoryNamespaceRules) {
  {
    ScopedEnv env("KESSARO_NAMESPACE", std::nullopt);
    EXPECT_EQ(NewFactory("kessaro", KessaroConfig())->Namespace(), "kessaro");
  }
  ScopedEnv env("KESSARO_NAMESPACE", "ns2");
  EXPECT_EQ(NewFactory("kessaro", KessaroConfig())->Namespace(), "ns2");
  EXPECT_EQ(NewFactory("kessaro", KessaroConfig(nlohmann::json{{"namespace", "ns1"}}))->Namespace(), "ns1");
  EXPECT_EQ(NewFactory("kessaro", KessaroConfig(nlohmann::json{{"namespace", 5}}))->Namespace(), "ns2");
}

TEST_F(EngineConfigTest, BindFlagsSkipsExistingNames) {
  ScopedEnv env("KESSARO_NAMESPACE", std::nullopt);
  auto f = NewFactory("kessaro", KessaroConfig());
  CLI::App app;
  std::string mine = "keep";
  // Taking the names first makes a conflict: CLI11 throws when an option name is added twice, so
  // BindFlags has to leave this one out and still add its others.
  app.add_option("-n,--namespace", mine, "someone else's");
  f->BindFlags(app);
  EXPECT_NE(app.get_option_no_throw("--kubeconfig"), nullptr);
  EXPECT_NE(app.get_option_no_throw("--kubecontext"), nullptr);
  const char* argv[] = {"prog", "-n", "other", "--kubecontext", "ctx"};
  app.parse(5, argv);
  // The value went to the option that was there first, and the factory keeps its default because
  // its own flag was not bound.
  EXPECT_EQ(mine, "other");
  EXPECT_EQ(f->Namespace(), "kessaro");

  // On an app without a conflict the factory does bind the flag, and the parsed value replaces the
  // default.
  auto g = NewFactory("kessaro", KessaroConfig());
  CLI::App app2;
  g->BindFlags(app2);
  const char* argv2[] = {"prog", "--namespace", "flagged"};
  app2.parse(3, argv2);
  EXPECT_EQ(g->Namespace(), "flagged");
}

TEST_F(EngineConfigTest, ConfigErrorPrefixUserAgentAndLimits) {
  // With both variables unset and HOME in an empty folder, no source of configuration is left,
  // which is what the first error needs.
  ScopedEnv host("KUBERNETES_SERVICE_HOST", std::nullopt);
  ScopedEnv kc("KUBECONFIG", std::nullopt);
  auto missing = Config("", "", "kessaro", 0, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            std::string("error finding Kubernetes API server config in --kubeconfig, $KUBECONFIG, or in-cluster "
                        "configuration: ") +
                "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER "
                "environment variable");

  std::string path = dir_.Write("kc",
                                "clusters:\n- name: c\n  cluster: {server: https://h:1}\ncontexts:\n"
                                "- name: x\n  context: {cluster: c}\ncurrent-context: x\n");
  auto bad_ctx = Config(path, "nope", "kessaro", 0, 0);
  ASSERT_FALSE(bad_ctx.has_value());
  EXPECT_NE(bad_ctx.error().Message().find("context was not found for specified context: nope"), std::string::npos);

  auto cfg = Config(path, "", "kessaro", 0, 0);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // The platform is the build target's.
  const std::string platform = std::string(buildinfo::kOS) + "/" + buildinfo::kArch;
  EXPECT_EQ(cfg->user_agent, "kessaro/ (" + platform + ") -");
  EXPECT_EQ(cfg->qps, 0);
  EXPECT_EQ(cfg->burst, 0);
  // The burst comes before the rate in the arguments: 50 ends up as burst and 20 as qps. Swapping
  // them would still compile.
  auto set = Config(path, "", "kessaro", 50, 20);
  EXPECT_EQ(set->qps, 20);
  EXPECT_EQ(set->burst, 50);
  // Negative limits are raised to 0, the value that leaves the choice to the REST client's
  // defaults.
  auto negative = Config(path, "", "kessaro", -3, -1);
  EXPECT_EQ(negative->qps, 0);
  EXPECT_EQ(negative->burst, 0);

  auto f = NewFactory("kessaro", KessaroConfig());
  CLI::App app;
  f->BindFlags(app);
  std::string flag = "--kubeconfig=" + path;
  const char* argv[] = {"prog", flag.c_str()};
  app.parse(2, argv);
  f->SetClientQPS(0);
  f->SetClientBurst(-1);
  EXPECT_EQ(f->ClientConfig()->host, "https://h:1");  // read at call time, after parsing
  EXPECT_EQ(f->ClientConfig()->burst, 0);
  // The name is read when the config is built, so changing it affects the next ClientConfig call
  // without a new factory.
  f->SetBasename("other");
  EXPECT_EQ(f->ClientConfig()->user_agent, "other/ (" + platform + ") -");
  // A clean tree adds nothing after the commit, while another state is appended with a dash, as in
  // abc-dirty.
  EXPECT_EQ(BuildUserAgent("b", "v1", "linux", "amd64", "abc", "clean"), "b/v1 (linux/amd64) abc");
  EXPECT_EQ(BuildUserAgent("b", "v1", "linux", "amd64", "abc", "dirty"), "b/v1 (linux/amd64) abc-dirty");
}

}  // namespace
}  // namespace kl::kube::engine
