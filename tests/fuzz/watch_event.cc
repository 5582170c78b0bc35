// A watch stream: the input's lines (after a first byte choosing metadata-only decoding) delivered as
// the server's stream, decoded event by event until the end or the first error; ERROR events are
// classified.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kube/watch.h"

namespace {

class LinesStream final : public kl::kube::ResponseStream {
 public:
  explicit LinesStream(std::string_view text) : rest_(text) {}
  kl::Result<std::optional<std::string>> NextLine() override {
    if (stopped_ || done_) return std::optional<std::string>{};
    auto nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      done_ = true;
      if (rest_.empty()) return std::optional<std::string>{};
      return std::optional<std::string>(std::string(rest_));
    }
    std::string line(rest_.substr(0, nl));
    rest_.remove_prefix(nl + 1);
    return std::optional<std::string>(std::move(line));
  }
  void Stop() override { stopped_ = true; }
  [[nodiscard]] bool Stopped() const override { return stopped_; }

 private:
  std::string_view rest_;
  bool done_ = false;
  bool stopped_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  kl::kube::Watcher watcher(std::make_unique<LinesStream>(text), (data[0] & 1) != 0);
  (void)watcher.Run([](const kl::kube::WatchEvent& event) {
    if (event.IsError()) (void)event.AsError();
    return true;
  });
  return 0;
}
