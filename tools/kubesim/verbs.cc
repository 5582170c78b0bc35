// The resource verbs: get, list, watch, create, update, patch, delete, deletecollection.
#include <chrono>

#include "base/json_parse.h"
#include "kubesim/handlers.h"
#include "kubesim/negotiation.h"
#include "kubesim/object_meta.h"
#include "kubesim/patch.h"
#include "kubesim/proto_decode.h"
#include "kubesim/table.h"
#include "kubesim/validation.h"
#include "kubesim/yaml_json.h"

namespace kl::kubesim {

// Cuts the header at the first ';' and trims the spaces left before it, so "application/json ;
// charset=utf-8" gives "application/json". Letter case is kept, and a missing header gives an
// empty string, which Decode reads as JSON and Patch refuses.
std::string BodyMediaType(const kl::net::Request& req) {
  std::string ct = req.HeaderValue("Content-Type");
  auto semi = ct.find(';');
  if (semi != std::string::npos) ct.resize(semi);
  while (!ct.empty() && ct.back() == ' ') ct.pop_back();
  return ct;
}

// Server-side apply is handled as a plain merge patch: both media types share one branch and no
// field ownership is recorded. Any media type not named here ends in 415.
Outcome<json> ApplyPatchAs(const std::string& media, const ResourceType& type, const json& current, const json& patch) {
  if (media == "application/merge-patch+json" || media == "application/apply-patch+yaml") {
    return ApplyMergePatch(current, patch);
  }
  if (media == "application/json-patch+json") return ApplyJsonPatch(current, patch);
  if (media == "application/strategic-merge-patch+json") {
    // Strategic merge needs per-field merge rules, which Kubernetes has for built-in types only,
    // so custom resources get 415 here.
    if (type.custom) return Err(UnsupportedMediaType());
    return ApplyStrategicMergePatch(current, patch);
  }
  return Err(UnsupportedMediaType());
}

namespace {

std::string Param(const Call& call, const char* name) { return call.req.Query(name).value_or(""); }

// Turns the request body into JSON from protobuf, YAML or JSON text. With check_kind the result is
// also matched against the type; without it the raw value comes back, which may be an array or a
// scalar, so the caller must check its shape before indexing it.
Outcome<json> Decode(const Call& call, const ResourceType& type, bool check_kind) {
  // The size is tested before any parser runs. A body of exactly max_body bytes still passes.
  if (call.req.body.size() > call.max_body) return Err(TooLarge(call.max_body));
  json body;
  const std::string media = BodyMediaType(call.req);
  // Matches any media type that mentions protobuf, so an unsupported variant is refused with 415
  // instead of falling through to the JSON parser.
  if (media.find("protobuf") != std::string::npos) {
    // Typed clients send built-in kinds as protobuf; custom resources are never read from it.
    if (type.custom || media != "application/vnd.kubernetes.protobuf") {
      return Err(ApiError{415, "UnsupportedMediaType",
                          "the body of the request was in an unknown format - accepted media types include: "
                          "application/json, application/yaml",
                          nullptr});
    }
    auto decoded = proto::DecodeBody(call.req.body, type.group, type.kind);
    if (!decoded) return decoded;
    body = std::move(*decoded);
  } else if (media.find("yaml") != std::string::npos) {
    // Server-side apply bodies come this way too, because "application/apply-patch+yaml" contains
    // "yaml".
    auto docs = YamlDocuments(call.req.body);
    if (!docs) return Err(docs.error());
    if (docs->size() != 1) return Err(BadRequest("the body must hold exactly one YAML document"));
    body = (*docs)[0];
  } else {
    // The fallback for every other media type, an empty one included. The parser throws on bad
    // input, and the catch turns that into a 400.
    try {
      body = json::parse(call.req.body);
    } catch (const std::exception& e) {
      return Err(BadRequest(std::string("couldn't get version/kind; json parse error: ") + e.what()));
    }
  }
  // Patches stop here: a JSON Patch is an array, and a merge patch need not name its kind.
  if (!check_kind) return body;
  if (!body.is_object()) return Err(BadRequest("couldn't get version/kind; json parse error: not a JSON object"));
  // Must come before the field reads below, which rely on kind and apiVersion being strings or
  // null.
  if (auto hostile = CheckDecoded(body, type)) return Err(*hostile);
  // CheckDecoded let through strings and nulls only; a null reads as empty, as Go decodes it.
  std::string kind = kl::StringOr(body, "kind");
  std::string api_version = kl::StringOr(body, "apiVersion");
  // An empty or absent kind is accepted and taken to be the type of the URL; only a kind that
  // contradicts it is refused.
  if (!kind.empty() && kind != type.kind) {
    return Err(BadRequest("the object provided is unrecognized (must be of type " + type.kind + "): kind \"" + kind +
                          "\" does not match"));
  }
  // Only the group is compared, so for a type in group "apps" both "apps/v1" and "apps/v1beta1"
  // pass, while "batch/v1" does not.
  if (!api_version.empty() && SplitApiVersion(api_version).first != type.group) {
    return Err(BadRequest("the API version in the data (" + api_version +
                          ") does not match the expected API version (" + type.ApiVersion() + ")"));
  }
  // Absent metadata is fine, but a present value must be an object, because the create path
  // indexes into it.
  if (body.contains("metadata") && !body["metadata"].is_object()) {
    return Err(BadRequest("couldn't get version/kind; json parse error: metadata must be an object"));
  }
  return body;
}

struct Selectors {
  LabelSelector labels;
  FieldSelector fields;
};

// A selector missing from the query stays default-constructed. The first one that fails to parse
// ends the request with a 400 carrying the parser's message.
Outcome<Selectors> ParseSelectors(const Call& call, const ResourceType& type) {
  Selectors s;
  std::string error;
  if (auto ls = call.req.Query("labelSelector")) {
    auto parsed = ParseLabelSelector(*ls, &error);
    if (!parsed) return Err(BadRequest(error));
    s.labels = *parsed;
  }
  if (auto fs = call.req.Query("fieldSelector")) {
    auto parsed = ParseFieldSelector(*fs, type.extra_field_labels, &error);
    if (!parsed) return Err(BadRequest(error));
    s.fields = *parsed;
  }
  // A list or watch that names one object is narrowed to it by an extra field term. This has to
  // follow the fieldSelector block, whose assignment would overwrite the term.
  if (!call.attrs.name.empty()) s.fields.terms.push_back({"metadata.name", true, call.attrs.name});
  return s;
}

// Builds the list as text, dumping items one by one, so that the stored objects need not be copied
// into one big JSON array first.
std::string ListBody(const ResourceType& type, const ListResult& list) {
  json md = {{"resourceVersion", std::to_string(list.resource_version)}};
  if (!list.continue_token.empty()) md["continue"] = list.continue_token;
  std::string out = R"({"kind":)" + json(type.list_kind).dump() + R"(,"apiVersion":)" + json(type.ApiVersion()).dump() +
                    R"(,"metadata":)" + md.dump() + R"(,"items":[)";
  bool first = true;
  for (const auto& item : list.items) {
    if (!first) out.push_back(',');
    first = false;
    // Items already in the requested version are written as they are; only those in another
    // version go through WithVersion.
    if (item->value("apiVersion", "") == type.ApiVersion()) {
      out += item->dump();
    } else {
      out += WithVersion(*item, type).dump();
    }
  }
  out += "]}";
  return out;
}

// The Table columns when the negotiated form is a Table; nullopt otherwise.
std::optional<std::vector<TableColumn>> TableColumnsFor(const Store& store, const ResourceType& type,
                                                        const OutputForm& form) {
  if (form.as != OutputForm::As::kTable) return std::nullopt;
  if (!type.custom) return BuiltinColumns(type.group, type.kind);
  // A CRD is named after its plural and group, so resource "widgets" in group "example.com" is
  // looked up as "widgets.example.com". If it is not found the result is nullopt and callers go on
  // to their other output forms.
  auto crd = store.Get("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", type.resource + "." + type.group);
  if (!crd) return std::nullopt;
  return CrdColumns(*crd, type.version);
}

// A PartialObjectMetadataList: the items' metadata only; no items is `"items":null`, as the real
// server encodes an empty list of this kind.
std::string PartialListBody(const OutputForm& form, const ListResult& list) {
  json md = {{"resourceVersion", std::to_string(list.resource_version)}};
  if (!list.continue_token.empty()) md["continue"] = list.continue_token;
  std::string out = R"({"kind":"PartialObjectMetadataList","apiVersion":)" + json(form.MetaApiVersion()).dump() +
                    R"(,"metadata":)" + md.dump() + R"(,"items":)";
  if (list.items.empty()) return out + "null}";
  out.push_back('[');
  bool first = true;
  for (const auto& item : list.items) {
    if (!first) out.push_back(',');
    first = false;
    out += AsPartialObjectMetadata(*item, form).dump();
  }
  out += "]}";
  return out;
}

// How often an idle watch that asked for bookmarks gets one.
constexpr std::chrono::seconds kBookmarkInterval{60};

// A watch asked as PartialObjectMetadata gets every event's object converted (bookmarks included,
// error Status objects never). Asked as PartialObjectMetadataList, the conversion fails for each
// single object and a real server then sends the object unchanged; so does this one.
void Watch(Store& store, const ResourceType& type, Call& call, const Selectors& sel, const OutputForm& form) {
  const bool partial = form.as == OutputForm::As::kPartialObjectMetadata;
  // Stays empty when the client sends no resourceVersion, which lets store.Watch tell that apart
  // from an explicit 0.
  std::optional<std::int64_t> from;
  std::string rv = Param(call, "resourceVersion");
  // A bad version has to be refused before the stream starts: once the 200 has gone out, no other
  // status code can be sent.
  if (!rv.empty()) {
    try {
      from = std::stoll(rv);
    } catch (...) {
      ReplyError(call, ApiError{400, "BadRequest", "invalid resource version \"" + rv + "\"", nullptr});
      return;
    }
  }
  // Half an hour by default. A timeoutSeconds that does not parse keeps this value instead of
  // failing the request.
  auto timeout = std::chrono::seconds(1800);
  if (auto ts = call.req.Query("timeoutSeconds")) {
    try {
      timeout = std::chrono::seconds(std::stoll(*ts));
    } catch (...) {
    }
  }
  const bool bookmarks = Param(call, "allowWatchBookmarks") == "true";
  // Worked out once per watch, so changes to a CRD's columns show only in watches opened later.
  const auto table_columns = TableColumnsFor(store, type, form);
  // The newest revision the client has seen everything up to; bookmarks carry it.
  std::int64_t seen = from && *from > 0 ? *from : store.CurrentRevision();
  // Registered after seen is read, so a write that lands between the two has a higher revision
  // than seen, and an early bookmark cannot claim it was delivered. From here on every way out
  // must call Unwatch.
  auto watcher = store.Watch(type, type.namespaced ? call.attrs.ns : "", sel.labels, sel.fields, from);
  call.code = 200;
  if (!call.writer.StartStream(200, {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache, private"}})) {
    store.Unwatch(watcher);
    return;
  }
  // Captures seen by reference, so each bookmark carries the latest value. Returns false when the
  // write fails, which ends the loop.
  auto bookmark = [&] {
    json obj = {{"kind", type.kind}, {"apiVersion", type.ApiVersion()},
                {"metadata", {{"resourceVersion", std::to_string(seen)}}}};
    if (partial) obj = AsPartialObjectMetadata(obj, form);
    return call.writer.WriteChunk(R"({"type":"BOOKMARK","object":)" + obj.dump() + "}\n");
  };
  // The steady clock keeps the deadline and the bookmark interval unaffected by changes to the
  // system time.
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto deadline = now() + timeout;
  // The first bookmark is due a full interval after the start, and each later one is counted from
  // the moment the previous one was sent.
  auto next_bookmark = now() + kBookmarkInterval;
  bool timed_out = false;
  // Leaves by break, not return, so that the closing bookmark and the Unwatch after the loop are
  // reached.
  while (!call.writer.Closed()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (bookmarks && now() >= next_bookmark) {
      if (!bookmark()) break;
      next_bookmark = now() + kBookmarkInterval;
    }
    WatchEvent ev;
    // Waits at most 250 ms at a time, so a quiet watch still notices a closed connection, a due
    // bookmark or the deadline. With 100 ms left it waits only 100 ms.
    if (!watcher->Next(std::min(left, std::chrono::milliseconds(250)), &ev)) {
      // Next returns false both when nothing arrived in time and when the watcher was closed; only
      // the second ends the stream.
      if (watcher->closed()) break;
      continue;
    }
    std::string line = R"({"type":")" + ev.type + R"(","object":)";
    // ERROR events carry a Status rather than an object of this type, so they are kept out of the
    // table, metadata and version conversions. Other events each become a Table of their own,
    // built from that single object.
    if (table_columns && ev.type != "ERROR") {
      json md = {{"resourceVersion", ev.object->at("metadata").value("resourceVersion", "")}};
      line += MakeTable(*table_columns, {ev.object.get()}, md, Param(call, "includeObject"),
                        std::chrono::system_clock::now())
                  .dump();
    } else if (ev.type == "ERROR") {
      line += ev.object->dump();
    } else if (partial) {
      line += AsPartialObjectMetadata(*ev.object, form).dump();
    } else if (ev.object->value("apiVersion", "") == type.ApiVersion()) {
      line += ev.object->dump();
    } else {
      line += WithVersion(*ev.object, type).dump();
    }
    // The newline ends the event: clients read the stream as one JSON document per line.
    line += "}\n";
    if (!call.writer.WriteChunk(line)) break;
    // An error is the last thing sent, and it skips the closing bookmark because timed_out stays
    // false.
    if (ev.type == "ERROR") break;
    try {
      // Advances only after the event has been written, and never backwards: with seen at 40, an
      // event at revision 25 leaves it at 40. A version that does not parse changes nothing.
      seen = std::max<std::int64_t>(seen, std::stoll(ev.object->at("metadata").value("resourceVersion", "0")));
    } catch (...) {
    }
  }
  // Like a real server, a watch that ends by its time-out says where the client can resume.
  if (timed_out && bookmarks && !call.writer.Closed()) bookmark();
  store.Unwatch(watcher);
}

// A non-empty body replaces the query parameters entirely; they are read only when the body is
// empty. On a parse failure ok is false, error is filled in, and the returned options must not be
// used.
DeleteOptions DeleteOptionsFrom(const Call& call, ApiError* error, bool* ok) {
  DeleteOptions o;
  *ok = true;
  if (!call.req.body.empty()) {
    json body;
    try {
      body = json::parse(call.req.body);
    } catch (const std::exception& e) {
      *error = BadRequest(std::string("couldn't get version/kind; json parse error: ") + e.what());
      *ok = false;
      return o;
    }
    o.propagation_policy = body.value("propagationPolicy", "");
    // The older boolean form wins over propagationPolicy when it is true; false leaves the policy
    // as given.
    if (body.contains("orphanDependents") && body["orphanDependents"].is_boolean() && body["orphanDependents"].get<bool>()) {
      o.propagation_policy = "Orphan";
    }
    if (body.contains("preconditions") && body["preconditions"].is_object()) {
      const auto& p = body["preconditions"];
      if (p.contains("uid") && p["uid"].is_string()) o.precondition_uid = p["uid"].get<std::string>();
      if (p.contains("resourceVersion") && p["resourceVersion"].is_string()) {
        o.precondition_resource_version = p["resourceVersion"].get<std::string>();
      }
    }
    // In the body dryRun is a list, so ["All"] turns it on while [] and null do not. In the query
    // it must be exactly "All".
    o.dry_run = body.contains("dryRun") && !body["dryRun"].empty();
    return o;
  }
  o.propagation_policy = Param(call, "propagationPolicy");
  o.dry_run = Param(call, "dryRun") == "All";
  return o;
}

void Patch(Store& store, AdmissionCaller& admission, const ResourceType& type, Call& call, bool status) {
  std::string media = BodyMediaType(call.req);
  bool apply = media == "application/apply-patch+yaml";
  // The mere presence of the parameter counts, so force=false is refused as well.
  if (!apply && call.req.Query("force")) {
    ReplyError(call, Invalid("PatchOptions", "meta.k8s.io", "", "force", "FieldValueForbidden",
                             "Forbidden: may not be specified for non-apply patch"));
    return;
  }
  if (apply && Param(call, "fieldManager").empty()) {
    ReplyError(call, Invalid("PatchOptions", "meta.k8s.io", "", "fieldManager", "FieldValueRequired",
                             "Required value: is required for apply patch"));
    return;
  }
  if (media != "application/merge-patch+json" && media != "application/json-patch+json" &&
      media != "application/strategic-merge-patch+json" && !apply) {
    ReplyError(call, UnsupportedMediaType());
    return;
  }
  // Decoded without the kind check, so the patched result has to go through CheckDecoded further
  // down.
  auto patch = Decode(call, type, false);
  if (!patch) return ReplyError(call, patch.error());
  if (auto deep = CheckNesting(*patch)) return ReplyError(call, *deep);
  bool dry_run = Param(call, "dryRun") == "All";
  while (true) {
    // Read afresh on each round, so a retry applies the patch to the object that won the previous
    // race.
    auto current = store.Get(type, call.attrs.ns, call.attrs.name);
    // Applying to a missing object creates it, with the patch itself as the whole object and 201
    // as the answer. Other patch types return the 404.
    if (!current && apply && current.error().code == 404) {
      json obj = *patch;
      auto admitted = admission.Admit({"CREATE", &type, "", call.attrs.ns, call.attrs.name, &obj, nullptr, &call.attrs, dry_run});
      if (!admitted) return ReplyError(call, admitted.error());
      auto valid = ValidateWrite(store, call, type, *admitted, nullptr);
      if (!valid) return ReplyError(call, valid.error());
      auto created = store.Create(type, call.attrs.ns, *valid, dry_run);
      if (!created) return ReplyError(call, created.error());
      return ReplyJson(call, 201, *created);
    }
    if (!current) return ReplyError(call, current.error());
    auto patched = ApplyPatchAs(media, type, *current, *patch);
    if (!patched) return ReplyError(call, patched.error());
    // Pinned means the patch itself names a resourceVersion. The client then wants that exact
    // revision, so a conflict is reported to it and not retried.
    bool pinned = patch->is_object() && patch->contains("metadata") && (*patch)["metadata"].is_object() &&
                  (*patch)["metadata"].contains("resourceVersion");
    // A patch can replace the whole document with an array or a scalar, which the metadata
    // indexing below could not handle.
    if (!patched->is_object()) return ReplyError(call, BadRequest("the patch produced a non-object"));
    if (auto hostile = CheckDecoded(*patched, type)) return ReplyError(call, *hostile);
    // Ties the write to the revision just read. If that was 7 and another writer has since stored
    // 8, the update conflicts and the loop starts again from 8 instead of overwriting it.
    if (!pinned) (*patched)["metadata"]["resourceVersion"] = (*current)["metadata"]["resourceVersion"];
    auto admitted = admission.Admit({"UPDATE", &type, status ? "status" : "", call.attrs.ns, call.attrs.name,
                                     &*patched, &*current, &call.attrs, dry_run});
    if (!admitted) return ReplyError(call, admitted.error());
    // ValidateWrite adds its warnings on every round, so without this a retried patch would report
    // the same ones repeatedly.
    call.warnings.clear();
    auto valid = ValidateWrite(store, call, type, *admitted, &*current, status);
    if (!valid) return ReplyError(call, valid.error());
    auto updated = store.Update(type, call.attrs.ns, call.attrs.name, *valid, status, dry_run);
    // Like a real server, a patch that does not pin a resourceVersion is retried until it applies.
    if (!updated && updated.error().code == 409 && updated.error().reason == "Conflict" && !pinned) continue;
    if (!updated) return ReplyError(call, updated.error());
    return ReplyJson(call, 200, *updated);
  }
}

}  // namespace

// Checks scope and subresource first, then the output form for reads, then runs the verb. Writes
// follow one order: decode or fetch, admission, ValidateWrite, store, with the first error sent as
// the reply.
void ServeResource(Store& store, AdmissionCaller& admission, const ResourceType& type, Call& call) {
  auto& a = call.attrs;
  // List, watch and deletecollection are left out because on a namespaced type they may run
  // without a namespace.
  bool needs_name = a.verb == "get" || a.verb == "update" || a.verb == "patch" || a.verb == "delete";
  if ((type.namespaced && needs_name && a.ns.empty() && type.resource != "namespaces") ||
      (!type.namespaced && !a.ns.empty() && type.resource != "namespaces")) {
    return Reply(call, 404, "404 page not found\n", "text/plain; charset=utf-8");
  }
  // Comes before the general subresource test, which knows only status and finalize and would
  // answer scale with 404.
  if (a.subresource == "scale" && ServesScale(type)) {
    if (a.verb != "get" && a.verb != "update" && a.verb != "patch") {
      return Reply(call, 404, "404 page not found\n", "text/plain; charset=utf-8");
    }
    return ServeScale(store, type, call);
  }
  if (!a.subresource.empty()) {
    bool ok = (a.subresource == "status" && type.status_subresource) ||
              (a.subresource == "finalize" && type.resource == "namespaces" && type.group.empty());
    if (!ok || (a.verb != "get" && a.verb != "update" && a.verb != "patch")) {
      return Reply(call, 404, "404 page not found\n", "text/plain; charset=utf-8");
    }
  }
  bool status = a.subresource == "status";
  std::string ns = type.namespaced ? a.ns : "";
  // The request may carry a namespace even for a Namespace object, which is itself stored without
  // one, so it is cleared before the lookup.
  if (type.resource == "namespaces" && type.group.empty()) ns = "";
  bool dry_run = Param(call, "dryRun") == "All";

  // Reads answer in the form the Accept header negotiates, refused before any work when none fits.
  OutputForm form;
  if (a.verb == "get" || a.verb == "list" || a.verb == "watch") {
    auto negotiated = NegotiateOutput(call.req.HeaderValue("Accept"));
    if (!negotiated) return ReplyError(call, negotiated.error());
    form = *negotiated;
  }
  if (a.verb == "get") {
    auto obj = store.Get(type, ns, a.name);
    if (!obj) return ReplyError(call, obj.error());
    if (auto columns = TableColumnsFor(store, type, form)) {
      json md = {{"resourceVersion", (*obj)["metadata"].value("resourceVersion", "")}};
      return ReplyJson(call, 200, MakeTable(*columns, {&*obj}, md, Param(call, "includeObject"),
                                            std::chrono::system_clock::now()));
    }
    // A single object cannot be shown as a list; the list branch refuses the opposite mismatch in
    // the same way.
    if (form.as == OutputForm::As::kPartialObjectMetadataList) return ReplyError(call, WrongShape(type, false));
    if (form.Partial()) return ReplyJson(call, 200, AsPartialObjectMetadata(*obj, form));
    return ReplyJson(call, 200, *obj);
  }
  if (a.verb == "list" || a.verb == "watch") {
    auto sel = ParseSelectors(call, type);
    if (!sel) return ReplyError(call, sel.error());
    if (a.verb == "watch") return Watch(store, type, call, *sel, form);
    // A limit that does not parse is treated like an absent one and stays 0.
    std::int64_t limit = 0;
    try {
      if (auto l = call.req.Query("limit")) limit = std::stoll(*l);
    } catch (...) {
    }
    auto list = store.List(type, ns, sel->labels, sel->fields, limit, Param(call, "continue"));
    if (!list) return ReplyError(call, list.error());
    if (auto columns = TableColumnsFor(store, type, form)) {
      json md = {{"resourceVersion", std::to_string(list->resource_version)}};
      if (!list->continue_token.empty()) md["continue"] = list->continue_token;
      std::vector<const json*> items;
      // These pointers borrow from list, which has to outlive the MakeTable call.
      for (const auto& item : list->items) items.push_back(item.get());
      return ReplyJson(call, 200, MakeTable(*columns, items, md, Param(call, "includeObject"),
                                            std::chrono::system_clock::now()));
    }
    if (form.as == OutputForm::As::kPartialObjectMetadata) return ReplyError(call, WrongShape(type, true));
    if (form.Partial()) return Reply(call, 200, PartialListBody(form, *list));
    return Reply(call, 200, ListBody(type, *list));
  }
  if (a.verb == "create") {
    auto obj = Decode(call, type, true);
    if (!obj) return ReplyError(call, obj.error());
    // The body may omit its namespace or repeat the one in the URL, but not contradict it. The
    // URL's value is then written into the object, so admission, validation and the store all see
    // it.
    if (type.namespaced && !ns.empty()) {
      std::string body_ns = (*obj).contains("metadata") ? (*obj)["metadata"].value("namespace", "") : "";
      if (!body_ns.empty() && body_ns != ns) {
        return ReplyError(call, BadRequest("the namespace of the provided object does not match the namespace sent on the request"));
      }
      (*obj)["metadata"]["namespace"] = ns;
    }
    // Empty when the client leaves the name out, as with generateName, and admission then sees an
    // empty name.
    std::string name = (*obj).contains("metadata") ? (*obj)["metadata"].value("name", "") : "";
    auto admitted = admission.Admit({"CREATE", &type, "", ns, name, &*obj, nullptr, &a, dry_run});
    if (!admitted) return ReplyError(call, admitted.error());
    // Validates what admission returned, not what the client sent, so changes made by mutating
    // admission are checked too. The validated, pruned result is what gets stored.
    auto valid = ValidateWrite(store, call, type, *admitted, nullptr);
    if (!valid) return ReplyError(call, valid.error());
    auto created = store.Create(type, ns, *valid, dry_run);
    if (!created) return ReplyError(call, created.error());
    return ReplyJson(call, 201, *created);
  }
  if (a.verb == "update") {
    auto obj = Decode(call, type, true);
    if (!obj) return ReplyError(call, obj.error());
    // Admission and validation both need the old object. A missing one ends the update with the
    // store's error, since update never creates, and unlike Patch a conflict is not retried.
    auto current = store.Get(type, ns, a.name);
    if (!current) return ReplyError(call, current.error());
    if (a.subresource == "finalize") status = false;
    auto admitted = admission.Admit({"UPDATE", &type, a.subresource, ns, a.name, &*obj, &*current, &a, dry_run});
    if (!admitted) return ReplyError(call, admitted.error());
    auto valid = ValidateWrite(store, call, type, *admitted, &*current, status);
    if (!valid) return ReplyError(call, valid.error());
    auto updated = store.Update(type, ns, a.name, *valid, status, dry_run);
    if (!updated) return ReplyError(call, updated.error());
    return ReplyJson(call, 200, *updated);
  }
  if (a.verb == "patch") return Patch(store, admission, type, call, status);
  if (a.verb == "delete" || a.verb == "deletecollection") {
    ApiError error;
    bool ok = true;
    // Deletes take dry_run from these options and not from the variable above, because the body
    // can ask for it as well.
    DeleteOptions options = DeleteOptionsFrom(call, &error, &ok);
    if (!ok) return ReplyError(call, error);
    if (auto bad = ValidatePropagationPolicy(options.propagation_policy)) return ReplyError(call, *bad);
    if (a.verb == "delete") {
      auto current = store.Get(type, ns, a.name);
      if (!current) return ReplyError(call, current.error());
      auto admitted = admission.Admit({"DELETE", &type, "", ns, a.name, nullptr, &*current, &a, options.dry_run});
      if (!admitted) return ReplyError(call, admitted.error());
      auto result = store.Delete(type, ns, a.name, options);
      if (!result) return ReplyError(call, result.error());
      return ReplyJson(call, 200, *result);
    }
    auto sel = ParseSelectors(call, type);
    if (!sel) return ReplyError(call, sel.error());
    // The matches are listed once, without a limit, before anything is removed. Each item is then
    // admitted and deleted separately, so an error part way leaves the earlier ones deleted.
    auto list = store.List(type, ns, sel->labels, sel->fields);
    if (!list) return ReplyError(call, list.error());
    for (const auto& item : list->items) {
      const auto& md = (*item)["metadata"];
      // Namespace and name come from the item, since ns is empty when the collection spans all
      // namespaces.
      auto admitted = admission.Admit({"DELETE", &type, "", md.value("namespace", ""), md.value("name", ""), nullptr,
                                       item.get(), &a, options.dry_run});
      if (!admitted) return ReplyError(call, admitted.error());
      auto result = store.Delete(type, md.value("namespace", ""), md.value("name", ""), options);
      // A 404 means the object went away after the listing, which is the outcome wanted, so the
      // loop carries on.
      if (!result && result.error().code != 404) return ReplyError(call, result.error());
    }
    return Reply(call, 200, ListBody(type, *list));
  }
  return ReplyError(call, ApiError{405, "MethodNotAllowed", "the server does not allow this method on the requested resource", nullptr});
}

// Gives other source files access to Decode, which is local to this one, with the same checks and
// errors.
Outcome<json> DecodeObject(const Call& call, const ResourceType& type, bool check_kind) {
  return Decode(call, type, check_kind);
}

}  // namespace kl::kubesim
