/*
 * Turns call options into what goes on the wire: query parameters for list, watch and write calls,
 * a JSON body for deletes. Unset fields are left out, so the server's defaults apply. Values are
 * added as they are, with no percent-encoding, and metadata_only adds nothing here because an
 * Accept header carries it.
 */
#include "kube/options.h"

#include <nlohmann/json.hpp>

namespace kl::kube {

const char* ContentType(PatchType type) {
  switch (type) {
    case PatchType::kMerge:
      return "application/merge-patch+json";
    case PatchType::kJson:
      return "application/json-patch+json";
    case PatchType::kStrategicMerge:
      return "application/strategic-merge-patch+json";
    case PatchType::kApply:
      return "application/apply-patch+yaml";
  }
  return "application/merge-patch+json";
}

QueryParams ToQuery(const ListOptions& o) {
  QueryParams q;
  if (!o.label_selector.empty()) q.emplace_back("labelSelector", o.label_selector);
  if (!o.field_selector.empty()) q.emplace_back("fieldSelector", o.field_selector);
  if (!o.resource_version.empty()) q.emplace_back("resourceVersion", o.resource_version);
  if (!o.resource_version_match.empty()) q.emplace_back("resourceVersionMatch", o.resource_version_match);
  if (o.limit > 0) q.emplace_back("limit", std::to_string(o.limit));
  if (!o.continue_token.empty()) q.emplace_back("continue", o.continue_token);
  return q;
}

QueryParams ToQuery(const WatchOptions& o) {
  QueryParams q;
  if (o.allow_watch_bookmarks) q.emplace_back("allowWatchBookmarks", "true");
  if (!o.field_selector.empty()) q.emplace_back("fieldSelector", o.field_selector);
  if (!o.label_selector.empty()) q.emplace_back("labelSelector", o.label_selector);
  if (!o.resource_version.empty()) q.emplace_back("resourceVersion", o.resource_version);
  if (o.timeout_seconds > 0) q.emplace_back("timeoutSeconds", std::to_string(o.timeout_seconds));
  // Added whatever the options hold, since this parameter is what makes a list request a watch.
  q.emplace_back("watch", "true");
  return q;
}

QueryParams ToQuery(const WriteOptions& o) {
  QueryParams q;
  if (o.dry_run) q.emplace_back("dryRun", "All");
  if (!o.field_manager.empty()) q.emplace_back("fieldManager", o.field_manager);
  return q;
}

std::string DeleteBody(const DeleteOptions& o) {
  if (o.Empty()) return "";
  nlohmann::json b = nlohmann::json::object();
  if (!o.propagation_policy.empty()) b["propagationPolicy"] = o.propagation_policy;
  // Tests presence, not value: a period of 0 asks for deletion at once and gives
  // {"gracePeriodSeconds":0}, while an unset one is omitted.
  if (o.grace_period_seconds) b["gracePeriodSeconds"] = *o.grace_period_seconds;
  if (!o.precondition_uid.empty() || !o.precondition_resource_version.empty()) {
    // Indexing adds the member as null and the first assignment below makes it an object, so the
    // outer check keeps a bare null out of the body.
    auto& p = b["preconditions"];
    if (!o.precondition_uid.empty()) p["uid"] = o.precondition_uid;
    if (!o.precondition_resource_version.empty()) p["resourceVersion"] = o.precondition_resource_version;
  }
  if (o.dry_run) b["dryRun"] = nlohmann::json::array({"All"});
  return b.dump();
}

}  // namespace kl::kube
