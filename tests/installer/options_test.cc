/*
 * Checks how install options become engine options. NewInstallOptions supplies the defaults, a
 * test changes some fields, and AsKessaroOptions reads the named files, parses the resource
 * quantities, splits the feature list and returns either the result or the first error. The result
 * shares its maps and plugin list with the options it came from. ReadFileAbsolute and
 * ParseResourceRequirements are also tested on their own, for size limits and for the rules on
 * zero, order and bad quantities.
 */
#include "installer/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace kl::installer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Gives "<absent>" for a missing key, so a failed comparison shows what is wrong instead of
// throwing as at() would.
std::string Text(const std::map<std::string, Quantity>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "<absent>" : it->second.String();
}

// Owns a fresh directory under /tmp and deletes it with its contents on destruction, so it must
// outlive each use of a path that Write returned.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kl_installer_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // caller gets the path and reads the file. Binary mode keeps the bytes as given.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(OptionsTest, DefaultImageFromUnsetBuildSettings) { EXPECT_EQ(DefaultKessaroImage(), "kessaro/kessaro:latest"); }

TEST(OptionsTest, DefaultsConvertToTheDocumentedEngineOptions) {
  Options o = NewInstallOptions();
  auto k = o.AsKessaroOptions();
  ASSERT_TRUE(k.has_value()) << k.error().Message();
  EXPECT_EQ(k->Namespace, "kessaro");
  EXPECT_EQ(k->Image, "kessaro/kessaro:latest");
  EXPECT_EQ(Text(k->KessaroPodResources.requests, "cpu"), "500m");
  EXPECT_EQ(Text(k->KessaroPodResources.requests, "memory"), "128Mi");
  EXPECT_EQ(Text(k->KessaroPodResources.limits, "cpu"), "1");  // "1000m" as a Go client writes it
  EXPECT_EQ(Text(k->KessaroPodResources.limits, "memory"), "512Mi");
  EXPECT_THAT(k->NodeAgentPodResources.requests, IsEmpty());
  EXPECT_THAT(k->NodeAgentPodResources.limits, IsEmpty());
  EXPECT_TRUE(k->UseVolumeSnapshots);
  EXPECT_EQ(k->UploaderType, "kopia");
  // Splitting an empty feature text gives one empty piece, not an empty list.
  EXPECT_THAT(k->Features, ElementsAre(""));
  EXPECT_FALSE(k->SecretData.has_value());
  EXPECT_TRUE(k->CACertData.empty());
  EXPECT_FALSE(k->NoDefaultBackupLocation);
  EXPECT_TRUE(k->Plugins.empty());
}

TEST(OptionsTest, ConversionSharesMapsAndPlugins) {
  Options o = NewInstallOptions();
  ASSERT_TRUE(o.PodLabels.Set("team=backup"));
  auto k = o.AsKessaroOptions();
  ASSERT_TRUE(k.has_value());
  // Changes made to the options after the conversion must show through k, because both refer to
  // the same entries. Code that reuses an Options object therefore also alters results it
  // converted earlier.
  ASSERT_TRUE(o.PodLabels.Set("tier=infra"));
  o.Plugins.Items().push_back("registry/plugin:v1");
  EXPECT_THAT(*k->PodLabels, ElementsAre(Pair("team", "backup"), Pair("tier", "infra")));
  EXPECT_THAT(k->Plugins.Items(), ElementsAre("registry/plugin:v1"));
  // Each Map field of NewInstallOptions has entries of its own.
  EXPECT_THAT(*k->PodAnnotations, IsEmpty());
  EXPECT_THAT(*k->BSLConfig, IsEmpty());
}

TEST(OptionsTest, FeaturesSplitKeepsEmptyPieces) {
  Options o = NewInstallOptions();
  o.Features = "a,,b,";
  auto k = o.AsKessaroOptions();
  ASSERT_TRUE(k.has_value());
  // Three commas always give four pieces, so the trailing comma adds a last empty one.
  EXPECT_THAT(k->Features, ElementsAre("a", "", "b", ""));
}

TEST(OptionsTest, SecretAndCaFilesAreRead) {
  TempDir dir;
  Options o = NewInstallOptions();
  o.SecretFile = dir.Write("creds", "[default]\nkey=1\n");
  o.CACertFile = dir.Write("ca.pem", "PEM");
  auto k = o.AsKessaroOptions();
  ASSERT_TRUE(k.has_value()) << k.error().Message();
  // Comparing with an optional checks presence and content at once; the final newline must
  // survive, as file data is not trimmed.
  EXPECT_EQ(k->SecretData, std::optional<std::string>("[default]\nkey=1\n"));
  EXPECT_EQ(k->CACertData, "PEM");
}

TEST(OptionsTest, EmptySecretFileGivesPresentEmptyData) {
  TempDir dir;
  Options o = NewInstallOptions();
  o.SecretFile = dir.Write("empty", "");
  auto k = o.AsKessaroOptions();
  ASSERT_TRUE(k.has_value());
  // Naming a file is what makes the data present, whatever its length. This keeps an empty secret
  // apart from no secret, which gives nullopt.
  ASSERT_TRUE(k->SecretData.has_value());
  EXPECT_EQ(*k->SecretData, "");
}

TEST(OptionsTest, NoSecretSkipsTheFileEvenIfMissing) {
  Options o = NewInstallOptions();
  o.SecretFile = "/no/such/secret";
  o.NoSecret = true;
  auto k = o.AsKessaroOptions();
  ASSERT_TRUE(k.has_value());
  EXPECT_FALSE(k->SecretData.has_value());
}

TEST(OptionsTest, FileErrorsReadLikeGo) {
  TempDir dir;
  Options o = NewInstallOptions();
  // The path is cleaned as text before it is opened: "such/.." cancels out, and the message shows
  // "/no/secret" instead of the path as typed.
  o.SecretFile = "/no/such/../secret";
  auto missing = o.AsKessaroOptions();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open /no/secret: no such file or directory");

  // A directory can be opened but not read, so the failure comes one step later and the message
  // starts with "read", not "open".
  o.SecretFile = dir.path();
  auto directory = o.AsKessaroOptions();
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "read " + dir.path() + ": is a directory");

  // Starts again from the defaults; otherwise SecretFile would still name a directory and its
  // error could hide the one from the CA file.
  o = NewInstallOptions();
  o.CACertFile = "relative-missing-ca.pem";
  auto relative = o.AsKessaroOptions();
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(),
            "open " + std::filesystem::current_path().string() + "/relative-missing-ca.pem: no such file or directory");
}

TEST(ReadFileAbsoluteTest, ALimitRefusesLongerFilesAndEndlessOnes) {
  TempDir dir;
  const std::string at_limit = dir.Write("at-limit", std::string(40000, 'x'));
  const std::string over = dir.Write("over", std::string(40001, 'x'));
  struct Case {
    std::string path;
    std::size_t limit;
    std::string want_error;  // empty: read whole
  };
  // The limit is inclusive: 40000 bytes pass and 40001 fail. A limit of 0 means zero bytes, not
  // "no limit"; leaving the argument out gives that. /dev/zero never ends, so the check has to
  // count bytes while reading and stop soon after 1 << 20 = 1048576.
  const Case cases[] = {
      {at_limit, 40000, ""},
      {over, 40000, "read " + over + ": file is larger than 40000 bytes"},
      {over, 0, "read " + over + ": file is larger than 0 bytes"},
      {dir.Write("empty", ""), 0, ""},
      {"/dev/zero", 1 << 20, "read /dev/zero: file is larger than 1048576 bytes"},
      {"/no/such/file", 10, "open /no/such/file: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = ReadFileAbsolute(c.path, c.limit);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().Message();
      // Only regular files are expected to succeed here, so the size on disk is a valid measure
      // that the file was read whole.
      EXPECT_EQ(r->size(), std::filesystem::file_size(c.path)) << c.path;
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
  }
  EXPECT_EQ(ReadFileAbsolute(over)->size(), 40001U) << "no limit by default";
}

TEST(OptionsTest, ConversionStopsAtTheFirstBadQuantity) {
  Options o = NewInstallOptions();
  // Two fields are bad, and only the server pod's error is reported, because its resources are
  // parsed before the node agent's.
  o.KessaroPodMemRequest = "lots";
  o.NodeAgentPodCPURequest = "also bad";
  auto k = o.AsKessaroOptions();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Message(),
            "couldn't parse memory request \"lots\": quantities must match the regular expression "
            "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  // A failed conversion must leave the options as the user typed them.
  EXPECT_EQ(o.KessaroPodMemRequest, "lots");
}

struct RequirementsCase {
  // Becomes part of the test's name through the lambda at the end of the suite, so it must be
  // unique and use only letters, digits and underscores.
  std::string name;
  std::array<std::string, 4> input;  // cpu request, memory request, cpu limit, memory limit
  std::string error;                 // empty: accepted
  std::map<std::string, std::string> requests;
  std::map<std::string, std::string> limits;
};

class ParseResourceRequirementsTest : public ::testing::TestWithParam<RequirementsCase> {};

TEST_P(ParseResourceRequirementsTest, Parses) {
  const RequirementsCase& c = GetParam();
  auto r = ParseResourceRequirements(c.input[0], c.input[1], c.input[2], c.input[3]);
  if (!c.error.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::map<std::string, std::string> requests;
  std::map<std::string, std::string> limits;
  // Quantities are compared in their canonical text, so an input of "1000m" is expected as "1" and
  // "1024Mi" as "1Gi".
  for (const auto& [k, v] : r->requests) requests[k] = v.String();
  for (const auto& [k, v] : r->limits) limits[k] = v.String();
  EXPECT_EQ(requests, c.requests);
  EXPECT_EQ(limits, c.limits);
}

// Exactly "0" means unbounded and makes no entry, while "0m" is a real zero: as a limit it refuses
// a request of 500m. A request may equal its limit. In "cpu_over_limit" memory is too large as
// well (9Gi over 1Mi), and in "bad_cpu_request" all four inputs are bad, yet the CPU request is
// reported first each time. "x" fails the number pattern, whereas "1K" and "1i" fit it and fail on
// the unknown suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseResourceRequirementsTest,
    ::testing::Values(RequirementsCase{"all_zero", {"0", "0", "0", "0"}, "", {}, {}},
                      RequirementsCase{"server_defaults",
                                       {"500m", "128Mi", "1000m", "512Mi"},
                                       "",
                                       {{"cpu", "500m"}, {"memory", "128Mi"}},
                                       {{"cpu", "1"}, {"memory", "512Mi"}}},
                      RequirementsCase{"unbounded_cpu_limit", {"2", "0", "0", "0"}, "", {{"cpu", "2"}}, {}},
                      RequirementsCase{"cpu_over_limit",
                                       {"2", "9Gi", "1", "1Mi"},
                                       "CPU request \"2\" must be less than or equal to CPU limit \"1\"",
                                       {},
                                       {}},
                      RequirementsCase{"zero_milli_limit_is_bounded",
                                       {"500m", "0", "0m", "0"},
                                       "CPU request \"500m\" must be less than or equal to CPU limit \"0m\"",
                                       {},
                                       {}},
                      RequirementsCase{"zero_milli_request", {"0m", "0", "0", "0"}, "", {{"cpu", "0"}}, {}},
                      RequirementsCase{"memory_over_limit",
                                       {"1", "1Gi", "2", "512Mi"},
                                       "Memory request \"1Gi\" must be less than or equal to Memory limit \"512Mi\"",
                                       {},
                                       {}},
                      RequirementsCase{"equal_is_fine",
                                       {"1", "1Gi", "1000m", "1024Mi"},
                                       "",
                                       {{"cpu", "1"}, {"memory", "1Gi"}},
                                       {{"cpu", "1"}, {"memory", "1Gi"}}},
                      RequirementsCase{"bad_cpu_request",
                                       {"x", "y", "z", "w"},
                                       "couldn't parse CPU request \"x\": quantities must match the regular expression "
                                       "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'",
                                       {},
                                       {}},
                      RequirementsCase{"bad_cpu_limit",
                                       {"1", "1Mi", "1K", "2Mi"},
                                       "couldn't parse CPU limit \"1K\": unable to parse quantity's suffix",
                                       {},
                                       {}},
                      RequirementsCase{"bad_memory_limit",
                                       {"1", "1Mi", "1", "1i"},
                                       "couldn't parse memory limit \"1i\": unable to parse quantity's suffix",
                                       {},
                                       {}}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace kl::installer

namespace kl::installer {
namespace {

TEST(ParseResourceRequirementsZeroTest, ZeroMilliRequestIsKeptAsAnOrdinaryZero) {
  auto r = ParseResourceRequirements("0m", "0", "0", "0");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->requests.count("cpu"), 1U);
  // source() keeps the text as typed, while String() would give the canonical "0".
  EXPECT_EQ(r->requests.at("cpu").source(), "0m");
  EXPECT_TRUE(r->requests.at("cpu").IsZero());
  EXPECT_EQ(r->requests.count("memory"), 0U);
}

}  // namespace
}  // namespace kl::installer
