// kubesim's request bodies: the first byte picks the media type (JSON, YAML or protobuf) and whether
// the kind is checked, the second the built-in kind addressed; the rest is the body, decoded as a
// create or update would, and an accepted object printed as the store would keep it. Only an object
// that passed CheckDecoded is ever printed: a create or update checks while decoding, and the other
// callers decode bodies that are not objects to keep (a patch is checked once applied).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kubesim/handlers.h"
#include "kubesim/resource_type.h"
#include "kubesim/validation.h"
#include "net/http_server.h"

namespace {

// Decoding never answers; a write would be a fault of this harness, not of the decoder.
class NoWriter final : public kl::net::ResponseWriter {
 public:
  bool Send(kl::net::Response) override { return false; }
  bool StartStream(int, const std::vector<kl::net::Header>&) override { return false; }
  bool WriteChunk(std::string_view) override { return false; }
  [[nodiscard]] bool Closed() const override { return true; }
  bool WaitClosed(std::chrono::milliseconds) override { return true; }
  void CloseAfter() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr const char* kMedia[] = {"application/json", "application/yaml",
                                           "application/vnd.kubernetes.protobuf", "application/json; charset=utf-8"};
  const auto& types = kl::kubesim::BuiltinTypes();
  kl::net::Request req;
  req.method = "POST";
  req.headers.push_back({"Content-Type", kMedia[data[0] & 3]});
  req.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  NoWriter writer;
  kl::kubesim::Call call{req, writer};
  const auto& type = types[data[1] % types.size()];
  auto decoded = kl::kubesim::DecodeObject(call, type, (data[0] & 4) != 0);
  if (decoded && !kl::kubesim::CheckDecoded(*decoded, type)) (void)decoded->dump();
  return 0;
}
