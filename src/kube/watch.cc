#include "kube/watch.h"

#include <string>

#include "base/json_parse.h"
#include "kube/go_json.h"
#include "kube/object.h"

namespace kl::kube {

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
    // A type other than the five a server sends is as undecodable as a missing one: no handler could
    // apply it.
    std::optional<WatchEventType> type;
    if (j.is_object()) {
      if (auto it = j.find("type"); it != j.end() && it->is_string()) {
        type = ParseWatchEventType(it->get_ref<const std::string&>());
      }
    }
    if (!type) {
      return Fail(Error::OfKind(ErrorKind::kDecode, "watch: unable to decode an event from the watch stream"));
    }
    WatchEvent ev;
    ev.type = *type;
    if (auto it = j.find("object"); it != j.end()) ev.object = std::move(*it);
    if (metadata_only_ && ev.type != WatchEventType::kError) ToPartialObjectMetadata(ev.object);
    ++events_;
    return std::optional<WatchEvent>(std::move(ev));
  }
}

void Watcher::Stop() { stream_->Stop(); }

}  // namespace kl::kube
