// The quick JSON reader against nlohmann's parser: whatever the reader decodes, nlohmann decodes to
// the same tree, kinds of numbers included; what the reader leaves, ParseJson still answers as
// nlohmann does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_parse.h"
#include "base/json_reader.h"
#include "testing/json_same.h"

namespace {

int Depth(const nlohmann::json& j) {
  if (!j.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : j) deepest = std::max(deepest, Depth(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr int kBound = 64;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json want;
  bool nlohmann_ok = true;
  try {
    want = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    nlohmann_ok = false;
  }
  nlohmann::json fast;
  auto read = kl::ReadJson(text, kBound, fast);
  if (read == kl::JsonRead::kParsed && (!nlohmann_ok || !kl::testing::SameJson(fast, want))) std::abort();
  // The bound is only met in a document well formed up to there; a whole one must be that deep.
  if (read == kl::JsonRead::kTooDeep && nlohmann_ok && Depth(want) <= kBound) std::abort();
  auto got = kl::ParseJson(text, kBound);
  if (!nlohmann_ok && got) std::abort();
  if (nlohmann_ok && got && !kl::testing::SameJson(*got, want)) std::abort();
  if (nlohmann_ok && !got && Depth(want) <= kBound) std::abort();
  return 0;
}
