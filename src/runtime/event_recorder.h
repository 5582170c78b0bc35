// Kubernetes Events (core/v1) about objects. Recording never blocks or fails the caller: events go
// into a bounded queue that a background thread writes to the API server, and are dropped when the
// queue is full. An event repeating an earlier one (same source, object, type, reason and message)
// within the window updates that Event's count and lastTimestamp instead of creating another.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/logger.h"
#include "runtime/api_client.h"
#include "base/clock.h"

namespace kl::runtime {

inline constexpr const char* kEventTypeNormal = "Normal";
inline constexpr const char* kEventTypeWarning = "Warning";

struct EventBroadcasterOptions {
  std::string host;  // source.host; empty: this machine's host name
  std::shared_ptr<Clock> clock = DefaultClock();
  size_t queue_size = 1000;
  size_t cache_size = 4096;  // remembered events for counting repeats
  Duration repeat_window = std::chrono::minutes(10);
  int max_tries = 12;  // per event, for failures that are not API answers
  Duration retry_interval = std::chrono::seconds(10);
  log::Logger logger;
};

class EventRecorder;

class EventBroadcaster {
 public:
  // Events are only ever written (created, or patched with a higher count), so a Writer is all it takes.
  EventBroadcaster(std::shared_ptr<Writer> client, EventBroadcasterOptions options);
  ~EventBroadcaster();  // Shutdown
  EventBroadcaster(const EventBroadcaster&) = delete;
  EventBroadcaster& operator=(const EventBroadcaster&) = delete;

  // A recorder whose events carry `component` as their source.
  EventRecorder NewRecorder(const std::string& component);
  // Stops the writer; queued events not yet written are dropped.
  void Shutdown();
  // Waits until the queue is empty and the writer idle (tests, clean stops). False on time-out.
  bool Flush(Duration timeout);
  [[nodiscard]] std::uint64_t dropped() const;

 private:
  friend class EventRecorder;
  struct Pending;
  void Enqueue(Pending p);
  void Loop();
  void Write(const Pending& p);

  std::shared_ptr<Writer> client_;
  EventBroadcasterOptions opt_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::uint64_t dropped_ = 0;
  struct Seen {
    std::string name;
    std::string namespace_name;
    int count;
    std::string first_timestamp;
    Clock::TimePoint last;
  };
  std::map<std::string, std::list<std::pair<std::string, Seen>>::iterator> seen_index_;
  std::list<std::pair<std::string, Seen>> seen_;  // most recent first
  std::thread thread_;
};

class EventRecorder {
 public:
  EventRecorder() = default;
  // type is "Normal" or "Warning"; other types are dropped with a log line.
  void Event(const nlohmann::json& object, const std::string& type, const std::string& reason,
             const std::string& message) const;
  template <class... Args>
  void Eventf(const nlohmann::json& object, const std::string& type, const std::string& reason, const char* format,
              Args... args) const {
    int n = std::snprintf(nullptr, 0, format, args...);
    std::string msg(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) std::snprintf(msg.data(), msg.size() + 1, format, args...);
    Event(object, type, reason, msg);
  }

 private:
  friend class EventBroadcaster;
  EventRecorder(EventBroadcaster* b, std::string component) : broadcaster_(b), component_(std::move(component)) {}
  EventBroadcaster* broadcaster_ = nullptr;
  std::string component_;
};

}  // namespace kl::runtime
