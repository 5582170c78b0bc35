// One event of a watch stream, as every layer sees it: the kind of change and the object it carries.
// The event owns its object, so a handler may move it into a store without copying.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace kl::kube {

enum class WatchEventType { kAdded, kModified, kDeleted, kBookmark, kError };

// The wire name: "ADDED", "MODIFIED", "DELETED", "BOOKMARK" or "ERROR".
const char* WatchEventTypeName(WatchEventType type);
// The type a wire name stands for; nullopt for any other text (names are case-sensitive).
std::optional<WatchEventType> ParseWatchEventType(std::string_view name);

struct WatchEvent {
  WatchEventType type = WatchEventType::kAdded;
  nlohmann::json object;

  [[nodiscard]] bool IsError() const { return type == WatchEventType::kError; }
  // The Status of an ERROR event as a classified error (410 Expired reads as IsGone).
  [[nodiscard]] Error AsError() const;
};

// The Status object of an ERROR event; members that are absent or malformed (a code that is not an
// int, a reason that is not a string) are left zero or empty.
ApiStatus ErrorEventStatus(const nlohmann::json& object);

}  // namespace kl::kube
