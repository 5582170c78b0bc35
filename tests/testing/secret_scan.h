// What end-to-end suites check after every case: nothing a process wrote (its output and log, what the
// tool printed, Events, status) holds a secret the test handed it: the object-store key of a
// credential file, a bearer token of a simulator's users, a private key. A secret is looked for in
// the clear and inside any base64 text (a Secret's data printed as it is stored).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kube/base64.h"

namespace kl::testing {

// The object-store key of every credential file the suites hand out: distinctive, so that finding it
// anywhere means a copy of the file's content was written.
inline constexpr const char* kCredentialSecret = "kl-e2e-credential-4f1c9a";

// A credential file as the tool reads it (--secret-file) and as it is stored in the object-store Secret.
inline std::string CredentialFile() {
  return std::string("[default]\naws_access_key_id=x\naws_secret_access_key=") + kCredentialSecret + "\n";
}

struct Secret {
  std::string what;   // named in a failure
  std::string value;
};

// The texts that stand for `value` inside the base64 encoding of any text holding it: one per offset
// of `value` in a 3-byte group, without the characters that also depend on the bytes around it (so
// up to two bytes at either end of `value` are not looked at).
inline std::vector<std::string> Base64Forms(const std::string& value) {
  std::vector<std::string> forms;
  for (size_t lead = 0; lead < 3; ++lead) {
    std::string encoded = kube::Base64Encode(std::string(lead, '\0') + value);
    size_t from = lead == 0 ? 0 : 4;
    size_t to = (lead + value.size()) % 3 == 0 ? encoded.size() : encoded.size() - 4;
    if (to > from + 8) forms.push_back(encoded.substr(from, to - from));
  }
  return forms;
}

// A failure for every secret found in `written`, with the text around it.
inline void ExpectNoSecretIn(const std::string& written, const std::vector<Secret>& secrets) {
  for (const auto& secret : secrets) {
    ASSERT_FALSE(secret.value.empty()) << secret.what << ": nothing to look for";
    std::vector<std::pair<std::string, std::string>> forms = {{"", secret.value}};
    for (auto& form : Base64Forms(secret.value)) forms.emplace_back(" in base64", std::move(form));
    for (const auto& [how, form] : forms) {
      auto at = written.find(form);
      EXPECT_EQ(at, std::string::npos) << secret.what << how << " written: ..."
                                       << written.substr(at == std::string::npos || at < 80 ? 0 : at - 80, 200);
    }
  }
}

}  // namespace kl::testing
