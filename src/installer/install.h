// Applies a generated resource set to a cluster: definitions first, then, once the cluster has
// established them, every other object. Create only; existing objects are left as they are.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "installer/constants.h"
#include "installer/dynamic.h"

namespace kl::installer {

struct ResourceGroup {
  std::vector<const nlohmann::json*> CRDResources;
  std::vector<const nlohmann::json*> OtherResources;
};

struct PollSettings {
  std::chrono::milliseconds interval = kCrdReadyPollInterval;
  std::chrono::milliseconds timeout = kCrdReadyTimeout;
  // Tests substitute a clock whose sleeps only move its time.
  std::shared_ptr<const Clock> clock = DefaultClock();
};

// Splits a resource list into its definitions and everything else, keeping the order.
ResourceGroup GroupResources(const nlohmann::json& list);

// The plural resource name of a kind the installer creates; empty for any other kind.
std::string KindToResource(std::string_view kind);

Result<std::unique_ptr<Dynamic>> CreateClient(const nlohmann::json& object, DynamicFactory& factory, std::ostream& out);
Result<void> CreateResource(const nlohmann::json& object, DynamicFactory& factory, std::ostream& out);

// Waits until every definition is established. A time-out is an error of kind kPollTimeout.
Result<bool> CrdsAreReady(CrdGetter& client, const std::vector<const nlohmann::json*>& crds,
                          const PollSettings& poll = {});

bool IsV1CRDReady(const nlohmann::json& crd);
bool IsV1Beta1CRDReady(const nlohmann::json& crd);

// Creates the set; blocks for up to the poll time-out while the definitions settle.
Result<void> Install(DynamicFactory& factory, CrdGetter& client, const nlohmann::json& resources,
                     std::ostream& out = std::cout, const PollSettings& poll = {});

}  // namespace kl::installer
