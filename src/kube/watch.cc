#include "kube/watch.h"

#include "kube/go_json.h"
#include "kube/object.h"

namespace kl::kube {

Error WatchEvent::AsError() const {
  ApiStatus st;
  if (object.is_object()) {
    st.code = object.contains("code") && object["code"].is_number_integer() ? object["code"].get<int>() : 500;
    st.reason = object.value("reason", "");
    st.message = object.value("message", "");
  }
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
