#include "kube/watch.h"

#include <limits>

#include "base/json_parse.h"
#include "kube/go_json.h"
#include "kube/object.h"

namespace kl::kube {

ApiStatus ErrorEventStatus(const nlohmann::json& object) {
  ApiStatus st;
  if (!object.is_object()) return st;
  // The Status comes from the server: a member of the wrong type or a code out of range reads as
  // absent rather than throwing.
  if (auto it = object.find("code"); it != object.end() && it->is_number_integer()) {
    const bool fits = it->is_number_unsigned()
                          ? it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                          : it->get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                it->get<std::int64_t>() <= std::numeric_limits<int>::max();
    if (fits) st.code = it->get<int>();
  }
  st.reason = StringOr(object, "reason");
  st.message = StringOr(object, "message");
  return st;
}

Error WatchEvent::AsError() const {
  ApiStatus st = ErrorEventStatus(object);
  if (st.code == 0) st.code = 500;
  return Error::FromStatus(std::move(st));
}

Watcher::Watcher(std::unique_ptr<ResponseStream> stream, bool metadata_only)
    : stream_(std::move(stream)), metadata_only_(metadata_only) {}

Result<std::optional<WatchEvent>> Watcher::Next() {
  for (;;) {
    auto line = stream_->NextLine();
    if (!line) return Fail(line.error().Wrap("watch"));
    if (!*line) return std::optional<WatchEvent>{};
    if ((*line)->find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = ParseJson(**line);  // depth-bounded: events come from outside
    nlohmann::json j = parsed ? std::move(*parsed) : nlohmann::json();
    if (!parsed || !j.is_object() || !j.contains("type") || !j["type"].is_string()) {
      return Fail(Error::OfKind(ErrorKind::kDecode, "watch: unable to decode an event from the watch stream"));
    }
    WatchEvent ev;
    ev.type = j["type"].get<std::string>();
    if (auto it = j.find("object"); it != j.end()) ev.object = std::move(*it);
    if (metadata_only_ && ev.type != "ERROR") ToPartialObjectMetadata(ev.object);
    ++events_;
    return std::optional<WatchEvent>(std::move(ev));
  }
}

void Watcher::Stop() { stream_->Stop(); }

}  // namespace kl::kube
