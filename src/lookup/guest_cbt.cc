/*
 * Switches changed-block tracking on guest machines by listing them page by page, flipping the
 * flag on an in-memory copy of each, and sending the difference as a merge patch.
 * SetGuestClustersCBTFlag drives the run: getVirtualMachines must deliver the complete list before
 * the first patch goes out, and UpdateOxelCbtFlag decides whether a machine needs one.
 * EnableOxelCbtPatch stands apart from that run and returns JSON patch operations without sending
 * anything.
 */
#include "lookup/guest_cbt.h"

#include <optional>

#include "api/names.h"
#include "api/platform_types.h"
#include "kube/patch.h"

namespace kl::lookup {
namespace {

using nlohmann::json;

const kube::GroupVersionKind kVirtualMachineGvk{std::string(api::VirtualMachineApiGroup), "v1alpha1",
                                                std::string(api::VirtualMachineKind)};
constexpr std::int64_t kPageSize = 500;

// JSON text of a machine; fails on what JSON cannot carry (invalid UTF-8).
Result<std::string> Serialise(const json& object) {
  // dump() reports bad text by throwing. As an error value it costs the caller's loop one machine
  // instead of ending the run.
  try {
    return object.dump();
  } catch (const json::exception& e) {
    return Fail(std::string(e.what()));
  }
}

}  // namespace

bool UpdateOxelCbtFlag(json& virtual_machine, bool flag) {
  // contains() comes before each [] because [] on a mutable object would insert the missing key as
  // null, and the object would change even when the answer is false.
  json* spec = virtual_machine.is_object() && virtual_machine.contains("spec") ? &virtual_machine["spec"] : nullptr;
  json* adv = spec != nullptr && spec->is_object() && spec->contains("advancedOptions") ? &(*spec)["advancedOptions"]
                                                                                           : nullptr;
  if (adv != nullptr && !adv->is_object()) adv = nullptr;  // null: no advanced options
  json* cbt = adv != nullptr && adv->contains("changeBlockTracking") ? &(*adv)["changeBlockTracking"] : nullptr;
  // A flag that is not a boolean counts as off: turning on overwrites it with true, turning off
  // leaves it alone.
  bool on = cbt != nullptr && cbt->is_boolean() && cbt->get<bool>();
  if (flag) {
    if (on) return false;
    if (adv == nullptr) {
      // A spec that is absent or no object is replaced whole, so {"spec": null} ends as {"spec":
      // {"advancedOptions": {"changeBlockTracking": true}}}.
      if (spec == nullptr || !spec->is_object()) virtual_machine["spec"] = json::object();
      virtual_machine["spec"]["advancedOptions"] = json::object();
      adv = &virtual_machine["spec"]["advancedOptions"];
    }
    (*adv)["changeBlockTracking"] = true;
    return true;
  }
  if (!on) return false;
  *cbt = false;
  return true;
}

std::vector<kube::JsonPatchOperation> EnableOxelCbtPatch(const json& virtual_machine) {
  return kube::JsonPatchToSet(virtual_machine, {"spec", "advancedOptions", "changeBlockTracking"}, true);
}

Result<std::vector<json>> getVirtualMachines(const kube::Client& client, const std::vector<std::string>& label_keys) {
  kube::ListOptions options;
  // A bare key in a label selector means "label exists" and a comma means "and": keys a and b give
  // "a,b". With no keys the selector stays empty and filters nothing.
  for (const auto& key : label_keys) {
    if (!options.label_selector.empty()) options.label_selector += ",";
    options.label_selector += key;
  }
  options.limit = kPageSize;
  std::vector<json> machines;
  do {
    auto page = client.List(kVirtualMachineGvk, "", options);
    if (!page) return Fail(page.error().Wrap("Error getting virtualmachines in cluster"));
    if (auto items = page->find("items"); items != page->end() && items->is_array()) {
      for (auto& item : *items) {
        // A machine that does not decode fails the whole list, as a typed list would.
        if (auto vm = api::VirtualMachine::FromJson(item); !vm) {
          return Fail(vm.error().Wrap("Error getting virtualmachines in cluster"));
        }
        // The decoded value was only a check; the list keeps the raw JSON, moved out of the page.
        machines.push_back(std::move(item));
      }
    }
    // Cleared before the page's own token is read, so a last page without one ends the loop
    // instead of asking for the same page again.
    options.continue_token.clear();
    if (auto md = page->find("metadata"); md != page->end() && md->is_object()) {
      if (auto c = md->find("continue"); c != md->end() && c->is_string()) options.continue_token = c->get<std::string>();
    }
  } while (!options.continue_token.empty());
  return machines;
}

Result<void> SetGuestClustersCBTFlag(const kube::Client& client, bool enable, const log::Logger& log) {
  auto machines = getVirtualMachines(client, {std::string(api::GuestClusterNameLabel)});
  if (!machines) return Fail(machines.error().Wrap("Failed to get VirtualMachines"));
  log.Info("Update CBT", {{"flag", enable}, {"QZV virtual machine count", machines->size()}});

  auto resource = client.For(kVirtualMachineGvk);
  if (!resource) return Fail(resource.error());
  std::optional<Error> last;
  for (const auto& machine : *machines) {
    // The untouched machine stays as the baseline that the patch is computed against.
    json changed = machine;
    // Machines already in the requested state cost no request, so a repeated run after a partial
    // failure patches just those still to be changed.
    if (!UpdateOxelCbtFlag(changed, enable)) continue;
    std::string name = api::MetaString(machine, "name");
    auto failed = [&](const Error& e, const char* msg) {
      log.Error(e, msg, {{"VirtualMachine", name}});
      last = e;
    };
    auto new_raw = Serialise(changed);
    if (!new_raw) {
      failed(new_raw.error(), "Failed to get new raw VirtualMachine");
      continue;
    }
    auto old_raw = Serialise(machine);
    if (!old_raw) {
      failed(old_raw.error(), "Failed to get originsl raw VirtualMachine");
      continue;
    }
    // The two texts differ in the flag and any parents created for it, so the patch carries
    // nothing else and leaves the machine's other fields as the server has them.
    auto patch = kube::CreateMergePatch(std::string_view(*old_raw), std::string_view(*new_raw));
    if (!patch) {
      failed(patch.error(), "Failed to creat json merge patch");
      continue;
    }
    auto sent = resource->Namespace(api::MetaString(machine, "namespace")).Patch(name, kube::PatchType::kMerge, *patch);
    if (!sent) failed(sent.error(), "Failed to apply patch");
  }
  if (last) return Fail(*last);
  return {};
}

}  // namespace kl::lookup
