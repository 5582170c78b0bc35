// End-to-end fixture for the operator under the simulator's faults: the guest machines seeded, fault
// rules on the operator's requests for a while, and the checks every fault case ends with, read from
// the simulator's watch history (so that no write is missed however fast): the phase never moved
// backwards, nothing was created twice, the object was released. A simulator restart that loses the
// store splits that history in two; the checks join the parts.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/names.h"
#include "e2e/operator_fixture.h"

namespace kl::e2e {

// The phase may only move forward: "" to anything, "InProgress" to "Completed" or "PartiallyFailed";
// "Completed", "Failed" and "PartiallyFailed" are left only by deleting the object.
inline bool PhaseStepAllowed(const std::string& from, const std::string& to) {
  if (from == to || from.empty()) return true;
  return from == "InProgress" && (to == "Completed" || to == "PartiallyFailed");
}

inline std::string JoinPhases(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "\"" : " -> \"") + i + "\"";
  return out;
}

class FaultsTest : public OperatorTest {
 protected:
  void SetUp() override {
    OperatorTest::SetUp();
    SeedMachines();
    start_revision_ = sim_->store().CurrentRevision();
    sim_->ClearRequests();
  }
  void TearDown() override {
    if (!::testing::Test::IsSkipped()) ExpectNoSecretWritten();
    sim_->ClearFaults();
    operator_.reset();
  }

  // SIGKILL, and the process is gone.
  void KillOperator() {
    operator_->Signal(SIGKILL);
    operator_->Wait(std::chrono::seconds(10));
    operator_.reset();
  }

  bool WaitForTerminalPhase() {
    return WaitFor([&] {
      auto p = Phase();
      return p == "Completed" || p == "Failed" || p == "PartiallyFailed";
    });
  }

  // The requests of `users` fail (or wait) by `rules` from now until `hits` of them were answered
  // with the injected status (delays: answered at all) or 20 s passed, `action` running meanwhile;
  // then the faults stop. Returns the requests hit.
  int UnderFaults(std::vector<kubesim::FaultRule> rules, int hits, const std::function<void()>& action,
                  bool drop_watches = false, const std::vector<std::string>& users = {kOperatorUser}) {
    int code = rules.front().status;
    auto answered = [&] {
      int n = 0;
      for (const auto& r : sim_->Requests()) {
        n += std::count(users.begin(), users.end(), r.user) != 0 && (code == 0 || r.code == code) ? 1 : 0;
      }
      return n;
    };
    int before = answered();
    for (const auto& user : users) {
      for (auto r : rules) {
        r.user = user;
        sim_->InjectFault(r);
      }
    }
    if (drop_watches) sim_->DropWatches();
    action();
    kl::testing::WaitFor([&] { return answered() - before >= hits; }, std::chrono::seconds(20));
    sim_->ClearFaults();
    return answered() - before;
  }

  // Every install phase the KessaroService went through since the test began (consecutive repeats
  // folded), from the simulator's watch history: no write is missed, however fast.
  std::vector<std::string> PhaseHistory() {
    std::vector<std::string> phases = earlier_phases_;
    auto type = sim_->store().FindKind(kServiceApiVersion, "KessaroService");
    if (!type) return phases;
    auto watcher = sim_->store().Watch(*type, kServiceNs, {}, {}, start_revision_);
    kubesim::WatchEvent e;
    while (watcher->Next(std::chrono::milliseconds(200), &e)) {
      if (e.type != "ADDED" && e.type != "MODIFIED" && e.type != "DELETED") continue;
      std::string phase = e.object->value("status", nlohmann::json::object()).value("installphase", "");
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    sim_->store().Unwatch(watcher);
    return phases;
  }
  void ExpectPhasesForward() {
    auto phases = PhaseHistory();
    ASSERT_FALSE(phases.empty());
    for (size_t i = 1; i < phases.size(); ++i) {
      EXPECT_TRUE(PhaseStepAllowed(phases[i - 1], phases[i])) << JoinPhases(phases);
    }
  }

  // Objects added more than once since the test began (events aside), by "resource ns/name", from
  // the simulator's watch history: an object created, lost and created again shows up here.
  std::vector<std::string> CreatedTwice() {
    std::vector<std::string> out = earlier_created_twice_;
    std::set<std::string> seen;
    for (const auto& type : sim_->store().ServedTypes()) {
      if (type.resource == "events" || !seen.insert(type.Key()).second) continue;
      auto watcher = sim_->store().Watch(type, "", {}, {}, start_revision_);
      std::map<std::string, int> added;
      kubesim::WatchEvent e;
      while (watcher->Next(std::chrono::milliseconds(20), &e)) {
        if (e.type != "ADDED") continue;
        const auto& md = (*e.object)["metadata"];
        std::string key = type.resource + " " + md.value("namespace", "") + "/" + md.value("name", "");
        if (++added[key] == 2) out.push_back(key);
      }
      sim_->store().Unwatch(watcher);
    }
    return out;
  }

  // The simulator's history ends here (its store is about to be lost): what the checks above read
  // from it is kept, and they go on from the store's next revision.
  void CloseHistory() {
    earlier_phases_ = PhaseHistory();
    earlier_created_twice_ = CreatedTwice();
  }
  void OpenHistory() { start_revision_ = sim_->store().CurrentRevision(); }

  // The object released and the annotation cleared; with `removed`, everything the installation
  // created gone too (the uninstall is best effort: a deletion that fails is logged and passed over).
  void ExpectReleased(bool removed = true) {
    ASSERT_TRUE(WaitFor([&] { return !StoredService(); })) << ErrorLines();
    EXPECT_TRUE(WaitFor([&] {
      auto ns = Stored("v1", "Namespace", "", kOperatorNs);
      return ns && !(*ns)["metadata"].value("annotations", nlohmann::json::object()).contains("kessaro-service");
    })) << ErrorLines();
    if (!removed) return;
    EXPECT_FALSE(Stored("apps/v1", "Deployment", kOperatorNs, "kessaro"));
    EXPECT_FALSE(Stored("v1", "Secret", kOperatorNs, "cloud-credentials"));
    EXPECT_FALSE(Stored("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "backups.engine.kessaro.lumora"));
  }
  // The error-level log lines of `process` (the operator by default), for failure messages.
  std::string ErrorLines(const kl::testing::BackgroundProcess* process = nullptr) const {
    if (process == nullptr) process = operator_.get();
    std::string out;
    std::istringstream err(process ? process->Err() : "");
    for (std::string line; std::getline(err, line);) {
      if (line.find("level=error") != std::string::npos) out += line.substr(0, 400) + "\n";
    }
    return out;
  }

  bool HasFinalizer() {
    auto svc = StoredService();
    if (!svc) return false;
    auto f = (*svc)["metadata"].value("finalizers", nlohmann::json::array());
    return std::find(f.begin(), f.end(), nlohmann::json(std::string(api::ServiceFinalizer))) != f.end();
  }

  std::int64_t start_revision_ = 0;
  std::vector<std::string> earlier_phases_;
  std::vector<std::string> earlier_created_twice_;
};

}  // namespace kl::e2e
