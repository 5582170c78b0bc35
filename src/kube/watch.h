// A watch stream: one JSON event per line, decoded as it arrives. Events can be pulled with Next()
// or pushed to a callback with Run(). Stop() (from any thread) ends the stream cleanly; a
// connection that breaks mid-stream is reported as an error saying the stream was interrupted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "kube/rest_client.h"
#include "kube/watch_event.h"

namespace kl::kube {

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
