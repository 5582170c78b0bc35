// A watch stream: one JSON event per line, decoded as it arrives. Events can be pulled with Next()
// or pushed to a callback with Run(). Stop() (from any thread) ends the stream cleanly; a
// connection that breaks mid-stream is reported as an error saying the stream was interrupted.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "kube/rest_client.h"

namespace kl::kube {

struct WatchEvent {
  std::string type;  // ADDED, MODIFIED, DELETED, BOOKMARK or ERROR
  nlohmann::json object;

  [[nodiscard]] bool IsError() const { return type == "ERROR"; }
  // The Status of an ERROR event as a classified error (410 Expired reads as IsGone).
  [[nodiscard]] Error AsError() const;
};

// The Status object of an ERROR event; members that are absent or malformed (a code that is not an
// int, a reason that is not a string) are left zero or empty.
ApiStatus ErrorEventStatus(const nlohmann::json& object);

class Watcher {
 public:
  // `metadata_only`: event objects (but error Status objects) are given in their PartialObjectMetadata
  // form whatever the server sent.
  Watcher(std::unique_ptr<ResponseStream> stream, bool metadata_only);

  // The next event; nullopt once the server ended the stream or Stop() was called. ERROR events
  // are returned like the others (the server ends the stream after one).
  Result<std::optional<WatchEvent>> Next();
  // Delivers events until the stream ends, Stop() is called or `on_event` returns false.
  template <class F>
  Result<void> Run(F&& on_event) {
    for (;;) {
      auto ev = Next();
      if (!ev) return Fail(ev.error());
      if (!*ev) return {};
      if (!on_event(**ev)) return {};
    }
  }
  // Thread-safe; a blocked Next() returns promptly.
  void Stop();
  [[nodiscard]] std::uint64_t events() const { return events_; }

 private:
  std::unique_ptr<ResponseStream> stream_;
  bool metadata_only_;
  std::uint64_t events_ = 0;
};

}  // namespace kl::kube
