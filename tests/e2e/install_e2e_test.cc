// `install` end to end: the real binary against the API server simulator.
#include <gtest/gtest.h>

#include <set>

#include "e2e/cli_fixture.h"
#include "installer/map.h"
#include "kube/base64.h"

namespace kl::e2e {
namespace {

using kl::testing::TempDir;

// Credentials with bytes that must survive unchanged: NUL, a high byte, CR/LF, no final newline.
const std::string kCredentials = std::string("[default]\r\naws_access_key_id=AKIAEXAMPLEKEYID\n") +
                                  std::string("aws_secret_access_key=s3cr3t/Value+") + std::string("\0\xff", 2) +
                                  std::string("tail");

// Splits on each comma and knows nothing of quoting, so it suits values without embedded commas.
// "a=1,b=2" gives {"a=1", "b=2"}. The set drops order and duplicates, which lets callers compare
// entries without relying on the order they were stored in.
std::set<std::string> Entries(const std::string& text) {
  std::set<std::string> out;
  size_t start = 0;
  // The bound is <= so that a trailing comma still yields its empty last entry: for "a," start
  // becomes 2, equal to the size, and substr(2) is a valid empty string. Empty text likewise gives
  // one empty entry, so it never equals an empty set.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    out.insert(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Adds the two sensitive parts of kCredentials to the secrets the base fixture holds.
class InstallTest : public CliTest {
 protected:
  // The base SetUp runs first, so the entries are added to a fixture that is already prepared.
  // Both values are substrings of kCredentials and have to change together with it.
  void SetUp() override {
    CliTest::SetUp();
    secrets_.push_back({"credential key id", "AKIAEXAMPLEKEYID"});
    secrets_.push_back({"credential secret", "s3cr3t/Value+"});
  }
};

TEST_F(InstallTest, WritesTheSecretAndTheKessaroService) {
  TempDir dir;
  std::string creds = dir.Write("credentials", kCredentials);
  // --backup-location-config is given twice on purpose: the two occurrences must be merged into
  // one field, not replace each other. --use-volume-snapshots is left out, so the expected spec
  // below also pins its default of true.
  auto r = Cli({"install", "--provider", "aws", "--bucket", "backups", "--secret-file", creds,
                "--backup-location-config", "region=us-west-1", "--backup-location-config", "s3Url=http://minio:9000",
                "--snapshot-location-config", "region=us-west-1", "--enable-cbt-in-guests", "--upgrade-option",
                "automatic"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Send the request to the operator about installing Kessaro in namespace kessaro-svc\n");
  EXPECT_EQ(r.err, "");
  for (const auto& text : {r.out, r.err}) {
    EXPECT_EQ(text.find("AKIAEXAMPLEKEYID"), std::string::npos) << "credentials never reach any output";
  }

  auto secret = StoredSecret();
  // The tests assert presence before dereferencing, because a missing object would otherwise be
  // read through an empty result.
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)["type"], "Opaque");
  EXPECT_EQ((*secret)["metadata"]["labels"], (nlohmann::json{{"component", "kessaro"}}));
  // The entry count is pinned first, so a stray extra key in the data fails the test even when
  // "cloud" is right.
  ASSERT_EQ((*secret)["data"].size(), 1U);
  // Compares the decoded bytes with the whole input, including the NUL and the bytes after it. A
  // path that treated the file as a C string would stop at the NUL and lose the tail.
  EXPECT_EQ(kube::Base64Decode((*secret)["data"]["cloud"].get<std::string>()), kCredentials);

  auto svc = StoredService();
  ASSERT_TRUE(svc);
  EXPECT_EQ((*svc)["metadata"]["finalizers"], nlohmann::json::array({"operator.kessaro.lumora/kessaroservice-cleanup"}));
  // Both a missing status and an empty one are accepted; only a status with content fails, since
  // the install is not expected to fill it in.
  EXPECT_FALSE(svc->contains("status") && !(*svc)["status"].empty());
  nlohmann::json spec = (*svc)["spec"];
  // This field is compared as a set and then erased from the local copy, so the rest of the spec
  // can be compared exactly.
  EXPECT_EQ(Entries(spec["backuplocationconfig"]),
            (std::set<std::string>{"region=us-west-1", "s3Url=http://minio:9000"}));
  spec.erase("backuplocationconfig");
  // Whole-object equality also fails on fields that should not be there. The upgrade option is
  // stored as typed, in lower case, unlike the default "Manual" in the next test.
  EXPECT_EQ(spec, (nlohmann::json{{"plugins", {kl::testing::kAwsPlugin, kl::testing::kLumoraPlugin}},
                                  {"version", "v1.15.2_zentavo.1"},
                                  {"image", kl::testing::kEngineImage},
                                  {"objectstoreprovider", "aws"},
                                  {"bucket", "backups"},
                                  {"namespace", kOperatorNs},
                                  {"snapshotlocationconfig", "region=us-west-1"},
                                  {"usevolumesnapshots", true},
                                  {"guestcbtenabled", true},
                                  {"upgradeoption", "automatic"}}));
}

TEST_F(InstallTest, NoSecretWritesOnlyTheObjectWithDefaults) {
  auto r = Cli({"install", "--no-secret", "--no-default-backup-location", "--use-volume-snapshots=false"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(StoredSecret());
  auto svc = StoredService();
  ASSERT_TRUE(svc);
  // usevolumesnapshots is expected to be absent rather than false, and there is no provider or
  // bucket key at all: settings that are off or not given are left out of the spec. The AWS plugin
  // is listed even though no provider was named.
  EXPECT_EQ((*svc)["spec"],
            (nlohmann::json{{"plugins", {kl::testing::kAwsPlugin, kl::testing::kLumoraPlugin}},
                            {"version", "v1.15.2_zentavo.1"},
                            {"image", kl::testing::kEngineImage},
                            {"namespace", kOperatorNs},
                            {"nodefaultbackuplocation", true},
                            {"nosecret", true},
                            {"upgradeoption", "Manual"}}));
}

// Seeds a secret with its own label, annotation and a second data entry, then installs over it.
// Metadata is preserved while data is replaced as a whole, not merged.
TEST_F(InstallTest, ExistingSecretKeepsItsMetadataAndHoldsOnlyTheNewCredentials) {
  kl::testing::MustCreate(*sim_, {{"apiVersion", "v1"},
                                  {"kind", "Secret"},
                                  {"metadata",
                                   {{"name", kSecretName},
                                    {"namespace", kOperatorNs},
                                    {"labels", {{"team", "storage"}}},
                                    {"annotations", {{"note", "kept"}}}}},
                                  {"type", "Opaque"},
                                  {"data", {{"cloud", "b2xk"}, {"extra", "eA=="}}}});
  TempDir dir;
  dir.Write("creds", kCredentials);
  kl::testing::ProcessOptions in_dir;
  // The child process runs in the temporary directory, so the bare name "creds" resolves there and
  // not in the directory of the test binary.
  in_dir.cwd = dir.path();
  auto r = Cli({"install", "--provider", "aws", "--bucket", "b", "--secret-file", "creds"}, in_dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto secret = StoredSecret();
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)["metadata"]["labels"], (nlohmann::json{{"team", "storage"}}));
  EXPECT_EQ((*secret)["metadata"]["annotations"], (nlohmann::json{{"note", "kept"}}));
  // Equality on the whole data object proves both that "cloud" was replaced and that "extra" is
  // gone.
  EXPECT_EQ((*secret)["data"], (nlohmann::json{{"cloud", kube::Base64Encode(kCredentials)}}))
      << "read from the working directory; other entries dropped";
}

TEST_F(InstallTest, UnreadableSecretFileFailsBeforeAnythingIsWritten) {
  TempDir dir;
  kl::testing::ProcessOptions in_dir;
  in_dir.cwd = dir.path();
  auto r = Cli({"install", "--provider", "aws", "--bucket", "b", "--secret-file", "missing/creds"}, in_dir);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The argument is relative, but the message carries the absolute path: "missing/creds" is
  // reported with the working directory in front of it.
  EXPECT_EQ(r.err, "An error occurred: open " + dir.path() + "/missing/creds: no such file or directory\n");
  EXPECT_EQ(sim_->Writes(), 0);
  EXPECT_FALSE(StoredSecret());
  EXPECT_FALSE(StoredService());
}

TEST_F(InstallTest, TextThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  std::string creds = dir.Write("credentials", kCredentials);
  // Neither 0xff nor 0xfe can occur in valid UTF-8, so any value containing this string has to be
  // refused.
  const std::string bad = "b\xff\xfe";
  struct Case {
    std::string flag;
    std::string value;
  };
  // The config flag appears twice to cover both halves of an entry: the bad bytes sit in the value
  // first and in the key second.
  const std::vector<Case> cases = {{"--bucket", bad},
                                   {"--provider", bad},
                                   {"--upgrade-option", bad},
                                   {"--backup-location-config", "region=" + bad},
                                   {"--backup-location-config", bad + "=x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag + " " + c.value);
    std::vector<std::string> args = {"install", "--secret-file", creds};
    // The flag under test is left out of the valid arguments, so the bad value is the sole one
    // given for it and the other required flags stay valid.
    if (c.flag != "--provider") args.insert(args.end(), {"--provider", "aws"});
    if (c.flag != "--bucket") args.insert(args.end(), {"--bucket", "backups"});
    args.push_back(c.flag);
    args.push_back(c.value);
    auto r = Cli(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("for \"" + c.flag + "\" flag: not valid UTF-8"), std::string::npos) << r.err;
    // Requests are not cleared between cases, so this count covers all the runs so far and has to
    // stay at zero throughout.
    EXPECT_EQ(sim_->Writes(), 0);
    EXPECT_FALSE(StoredSecret());
  }
}

TEST_F(InstallTest, ACredentialFileLargerThanASecretIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  // 1 << 20 is 1048576, so this file is 1048577 bytes, one byte over the limit.
  const std::string over = dir.Write("over", std::string((1 << 20) + 1, 'k'));
  struct Case {
    std::string file;
    std::string want_err;
  };
  // /dev/zero never reaches an end of file, so the limit has to be applied while reading. Code
  // that read everything before checking the length would never finish here.
  const Case cases[] = {
      {over, "An error occurred: read " + over + ": file is larger than 1048576 bytes\n"},
      {"/dev/zero", "An error occurred: read /dev/zero: file is larger than 1048576 bytes\n"},
  };
  for (const auto& c : cases) {
    sim_->ClearRequests();
    auto r = Cli({"install", "--provider", "aws", "--bucket", "b", "--secret-file", c.file});
    EXPECT_EQ(r.exit_code, 1) << c.file;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(sim_->Writes(), 0) << c.file;
  }
  // The successful install below also depends on this: a service left behind by a refused run
  // would make it fail as an existing instance.
  EXPECT_FALSE(StoredSecret());
  EXPECT_FALSE(StoredService());

  // A file of exactly 1 MiB fits.
  const std::string fits = dir.Write("fits", std::string(1 << 20, 'k'));
  auto r = Cli({"install", "--provider", "aws", "--bucket", "b", "--secret-file", fits});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto secret = StoredSecret();
  ASSERT_TRUE(secret);
  // With the case of one byte more above, this fixes the limit as inclusive. The size is compared
  // instead of the content, which keeps a failure message from printing a megabyte.
  EXPECT_EQ(kube::Base64Decode((*secret)["data"]["cloud"].get<std::string>())->size(), 1U << 20);
}

TEST_F(InstallTest, AnEmptyServiceNamespaceIsRefusedBeforeAnythingIsWritten) {
  SetPluginConfig("config_namespace", "");
  auto r = Cli({"install", "--no-secret", "--provider", "aws", "--bucket", "b"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "An error occurred: The KessaroService configuration namespace is empty: \"config_namespace\" in ConfigMap "
            "kessaro-operator/kessaro-lumora-plugin-config must name the namespace of the KessaroService\n");
  EXPECT_EQ(sim_->Writes(), 0);
  // Looks in "default" because an empty namespace could easily end up there; the object must not
  // be created in a fallback location.
  EXPECT_FALSE(StoredService("default"));
}

// Pins which rule is reported when several are broken at once. Reordering the checks in the
// installer changes these messages even if the set of rules stays the same.
TEST_F(InstallTest, ValidationRulesInOrder) {
  TempDir dir;
  std::string creds = dir.Write("creds", "x");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Many cases break more than one rule. With only --secret-file, both provider and bucket are
  // missing and the provider is named; with only --provider, the bucket is named before the
  // missing secret choice. --no-default-backup-location alone still needs a provider because
  // volume snapshots default to true. The last case passes no --image, so --version conflicts with
  // the image used by default.
  const Case cases[] = {
      // A dash bucket is reported first even when everything else is wrong too.
      {{"--bucket=-b", "--no-default-backup-location", "--secret-file", creds, "--no-secret"},
       "Bucket names cannot begin with a dash. Bucket name was: -b"},
      {{"--no-default-backup-location", "--bucket", "b"},
       "Cannot use both --bucket and --no-default-backup-location at the same time"},
      {{"--no-default-backup-location", "--backup-location-config", "region=x"},
       "Cannot use both --backup-location-config and --no-default-backup-location at the same time"},
      {{"--secret-file", creds}, "--provider is required"},
      {{"--provider", "aws"}, "--bucket is required"},
      {{"--no-default-backup-location"}, "--provider is required when --use-volume-snapshots is set to true"},
      {{"--provider", "aws", "--bucket", "b", "--use-volume-snapshots=false", "--snapshot-location-config", "a=b"},
       "--snapshot-location-config must be empty when --use-volume-snapshots=false"},
      {{"--no-default-backup-location", "--use-volume-snapshots=false", "--provider", "aws", "--no-secret"},
       "--provider must be empty when using --no-default-backup-location and --use-volume-snapshots=false"},
      {{"--provider", "aws", "--bucket", "b"}, "One of --secret-file or --no-secret is required"},
      {{"--provider", "aws", "--bucket", "b", "--secret-file", creds, "--no-secret"},
       "Cannot use both --secret-file and --no-secret"},
      {{"--provider", "aws", "--bucket", "b", "--no-secret", "--version", "v1.16.0"},
       "Cannot use both --image and --version with conflicting versions"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    sim_->ClearRequests();
    auto r = Cli(args);
    EXPECT_EQ(r.exit_code, 1) << c.want;
    EXPECT_EQ(r.out, "");
    // Exact equality means one message per run: the first broken rule ends validation and later
    // ones are not appended.
    EXPECT_EQ(r.err, "An error occurred: " + c.want + "\n");
    EXPECT_EQ(sim_->Writes(), 0) << c.want;
  }
  EXPECT_FALSE(StoredService());
}

TEST_F(InstallTest, SecondInstallFindsTheExistingInstance) {
  // Has to succeed, since the rest of the test needs an instance to collide with.
  ASSERT_EQ(Cli({"install", "--no-secret", "--provider", "aws", "--bucket", "b"}).exit_code, 0);
  // Resets the request log, so the write count below belongs to the second install alone.
  sim_->ClearRequests();
  // A different bucket makes an accidental overwrite visible in the stored spec.
  auto r = Cli({"install", "--no-secret", "--provider", "aws", "--bucket", "other"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "An error occurred: The install operation failed due to there is existing Kessaro instance\n");
  EXPECT_EQ(sim_->Writes(), 0);
  EXPECT_EQ((*StoredService())["spec"]["bucket"], "b");
}

TEST_F(InstallTest, ClusterStateFailures) {
  // A forbidden read of the operator's configuration.
  sim_->Deny({.verb = "get", .resource = "configmaps"});
  auto denied = Cli({"install", "--no-secret", "--provider", "aws", "--bucket", "b"});
  EXPECT_EQ(denied.exit_code, 1);
  // rfind with position 0 matches at the start only, so this is a prefix check. The text after "is
  // forbidden" is left open.
  EXPECT_EQ(denied.err.rfind("An error occurred: The operation is forbidden due to insufficient permission: "
                             "configmaps \"kessaro-lumora-plugin-config\" is forbidden",
                             0),
            0U)
      << denied.err;
  // The denial has to be lifted, or the next install would be refused for permissions before
  // showing how it handles the namespace.
  sim_->ClearDeny();

  // The operator namespace going away: a Terminating namespace is not the operator's.
  kl::testing::MustCreate(*sim_, {{"apiVersion", "v1"},
                                  {"kind", "ConfigMap"},
                                  {"metadata", {{"name", "hold"}, {"namespace", kOperatorNs}, {"finalizers", {"t/hold"}}}}});
  // The ConfigMap's finalizer keeps the namespace from being emptied, so the delete leaves it in
  // Terminating instead of removing it.
  ASSERT_TRUE(sim_->store().Delete("v1", "Namespace", "", kOperatorNs));
  sim_->ClearRequests();
  auto terminating = Cli({"install", "--no-secret", "--provider", "aws", "--bucket", "b"});
  EXPECT_EQ(terminating.exit_code, 1);
  EXPECT_EQ(terminating.err, "An error occurred: Namespace of Kessaro App Operator not found\n");
  EXPECT_EQ(sim_->Writes(), 0);
}

TEST_F(InstallTest, AnOperatorNamespaceWithANullPhaseIsNotActive) {
  // Two shapes are tried: the status itself is null, and the status is an object whose phase is
  // null. Both must be treated as not active and give the ordinary message, not a JSON type error.
  for (const nlohmann::json& status : {nlohmann::json(nullptr), nlohmann::json{{"phase", nullptr}}}) {
    // The namespace is read again in each round, so the update starts from its current stored
    // state and not from a copy the previous round made stale.
    auto ns = Stored("v1", "Namespace", "", kOperatorNs);
    ASSERT_TRUE(ns);
    (*ns)["status"] = status;
    ASSERT_TRUE(sim_->store().UpdateStatus(*ns).has_value());
    sim_->ClearRequests();
    auto r = Cli({"install", "--no-secret", "--provider", "aws", "--bucket", "b"});
    EXPECT_EQ(r.exit_code, 1) << status.dump();
    EXPECT_EQ(r.err, "An error occurred: Namespace of Kessaro App Operator not found\n") << status.dump();
    EXPECT_EQ(sim_->Writes(), 0);
  }
}

// A value holding the entry delimiter reaches the object quoted, so the operator reads back the
// entries the administrator gave.
TEST_F(InstallTest, LocationConfigValuesWithDelimitersReachTheObjectReadable) {
  auto r = Cli({"install", "--no-secret", "--provider", "aws", "--bucket", "b", "--backup-location-config",
                "\"s3Url=http://h/a,b\",region=x", "--snapshot-location-config", "\"note=say \"\"hi\"\"\""});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto svc = StoredService();
  ASSERT_TRUE(svc);
  // region comes first although it was given second, so the text is written anew from the parsed
  // entries and not passed through. Just the entry with a comma in it is quoted.
  EXPECT_EQ((*svc)["spec"]["backuplocationconfig"], "region=x,\"s3Url=http://h/a,b\"");
  // Reads the stored text back with the installer's own parser, which understands the quoting.
  // Entries() would cut the URL at its comma.
  installer::Map bsl;
  ASSERT_TRUE(bsl.Set((*svc)["spec"]["backuplocationconfig"].get<std::string>()));
  EXPECT_EQ(bsl.Data(), (installer::StringMap{{"region", "x"}, {"s3Url", "http://h/a,b"}}));
  installer::Map vsl;
  ASSERT_TRUE(vsl.Set((*svc)["spec"]["snapshotlocationconfig"].get<std::string>()));
  EXPECT_EQ(vsl.Data(), (installer::StringMap{{"note", "say \"hi\""}}));
}

TEST_F(InstallTest, KeyValueFlagsRejectMalformedValuesAtParseTime) {
  auto r = Cli({"install", "--no-secret", "--provider", "aws", "--bucket", "b", "--backup-location-config", "region"});
  EXPECT_EQ(r.exit_code, 1);
  // "region" has no equals sign, so it cannot be split into a key and a value.
  EXPECT_NE(r.err.find("invalid argument \"region\" for \"--backup-location-config\" flag: error parsing \"region\""),
            std::string::npos)
      << r.err;
  // Stricter than checking Writes(): not even a read may reach the API server.
  EXPECT_EQ(sim_->Requests().size(), 0U) << "a parse error runs no step";
}

TEST_F(InstallTest, PluginTagsOfAnyLengthAreCompared) {
  std::string zeros;
  // Builds 40000 characters, giving a tag of 20001 components. A comparison that recursed once per
  // component could run out of stack on this.
  for (int i = 0; i < 20000; ++i) zeros += ".0";
  const std::string repo = "registry.example.com/kessaro/kessaro-plugin-for-lumora:";

  // Compared with 1.1.0, the first components are equal and the second is 0 against 1, so the tag
  // is older whatever its length.
  SetPluginConfig("lumora_plugin", repo + "1" + zeros);
  auto older = Cli({"install", "--no-secret", "--provider", "aws", "--bucket", "b"});
  EXPECT_EQ(older.exit_code, 1);
  EXPECT_EQ(older.err, "An error occurred: Actual version, 1" + zeros +
                           ", is older than the required minimum version: 1.1.0\n");
  EXPECT_EQ(sim_->Writes(), 0);

  // Here the first component decides, 2 against 1. This install can succeed only because the
  // refused one wrote no service.
  SetPluginConfig("lumora_plugin", repo + "2" + zeros);
  auto newer = Cli({"install", "--no-secret", "--provider", "aws", "--bucket", "b"});
  // The error can repeat the whole tag, so the failure output is cut to 200 characters.
  EXPECT_EQ(newer.exit_code, 0) << newer.err.substr(0, 200);
  auto svc = StoredService();
  ASSERT_TRUE(svc);
  // Index 1 is the Lumora plugin, after the AWS one. The long tag has to be stored in full,
  // without shortening or normalising.
  EXPECT_EQ((*svc)["spec"]["plugins"][1], repo + "2" + zeros);
}

}  // namespace
}  // namespace kl::e2e
