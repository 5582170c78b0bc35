/*
 * Converts watch event types to and from their wire names and turns the object of an ERROR event
 * into a classified error. AsError reads the object through ErrorEventStatus, which tolerates
 * malformed members, and then supplies a code if none was usable. Parsing goes through the same
 * names that WatchEventTypeName gives, so the two directions agree.
 */
#include "kube/watch_event.h"

#include <cstdint>
#include <limits>

#include "base/json_parse.h"

namespace kl::kube {

const char* WatchEventTypeName(WatchEventType type) {
  switch (type) {
    case WatchEventType::kAdded:
      return "ADDED";
    case WatchEventType::kModified:
      return "MODIFIED";
    case WatchEventType::kDeleted:
      return "DELETED";
    case WatchEventType::kBookmark:
      return "BOOKMARK";
    case WatchEventType::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "ERROR";
}

std::optional<WatchEventType> ParseWatchEventType(std::string_view name) {
  // A new enumerator must be added to this list as well as to the switch, or its name will not
  // parse.
  for (auto type : {WatchEventType::kAdded, WatchEventType::kModified, WatchEventType::kDeleted,
                    WatchEventType::kBookmark, WatchEventType::kError}) {
    if (name == WatchEventTypeName(type)) return type;
  }
  return std::nullopt;
}

ApiStatus ErrorEventStatus(const nlohmann::json& object) {
  ApiStatus st;
  if (!object.is_object()) return st;
  // The Status comes from the server: a member of the wrong type or a code out of range reads as
  // absent rather than throwing.
  if (auto it = object.find("code"); it != object.end() && it->is_number_integer()) {
    // Unsigned and signed values are compared in their own type, so neither converts wrongly.
    // Without the check, 4294967706 would typically wrap to 410 and pass for an expired watch;
    // here the code stays 0.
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
  // A Status without a usable code counts as a server error; a real 410 is kept.
  if (st.code == 0) st.code = 500;
  return Error::FromStatus(std::move(st));
}

}  // namespace kl::kube
