// The secret scan finds a secret in the clear and inside base64 text at any offset, and only there.
#include "testing/secret_scan.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "kube/base64.h"

namespace kl::testing {
namespace {

TEST(SecretScanTest, FindsTheSecretInsideBase64OfAnyTextHoldingIt) {
  for (const char* before : {"", "a", "ab", "abc", "[default]\naws_secret_access_key="}) {
    for (const char* after : {"", "\n", "xy"}) {
      SCOPED_TRACE(std::string("before \"") + before + "\", after \"" + after + "\"");
      EXPECT_NONFATAL_FAILURE(ExpectNoSecretIn("data: " + kube::Base64Encode(std::string(before) + kCredentialSecret + after),
                                               {{"credential key", kCredentialSecret}}),
                              "credential key in base64 written");
    }
  }
}

TEST(SecretScanTest, FindsTheSecretInTheClearAndNothingWhereItIsNot) {
  EXPECT_NONFATAL_FAILURE(ExpectNoSecretIn(std::string("msg=\"read\" key=") + kCredentialSecret + " done",
                                           {{"credential key", kCredentialSecret}}),
                          "credential key written: ...msg=\"read\" key=kl-e2e-credential-4f1c9a done");
  // A file with another key, in the clear and in base64, and the key's own prefix.
  const std::string other = "[default]\naws_secret_access_key=kl-e2e-CREDENTIAL-4f1c9a\n";
  ExpectNoSecretIn(other + kube::Base64Encode(other) + "kl-e2e-credential-4f1c",
                   {{"credential key", kCredentialSecret}});
}

}  // namespace
}  // namespace kl::testing
