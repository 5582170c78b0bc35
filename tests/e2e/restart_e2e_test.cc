// The simulator restarted on the same port under the operator's watches, once keeping its store and
// once losing it (a fresh, empty server whose objects are then put back, as a restore would: new
// identities and resource versions). Each restart straddles a step of the lifecycle: the step's
// change is made while the operator cannot watch its KessaroService, so it reaches the operator only
// through a resumed watch (store kept) or a relist (store lost). Install, "Completed", change
// tracking on, uninstall and the release must all still happen, with the phase never moving backwards
// and nothing created twice.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/faults_fixture.h"

namespace kl::e2e {
namespace {

using nlohmann::json;

struct RestartCase {
  std::string name;
  bool keep_store;
};

class SimulatorRestart : public FaultsTest, public ::testing::WithParamInterface<RestartCase> {
 protected:
  // Every stored object but events: definitions first, then namespaces, then the rest.
  static std::vector<json> Snapshot() {
    std::vector<json> defs, namespaces, rest;
    std::set<std::string> seen;
    for (const auto& type : sim_->store().ServedTypes()) {
      if (type.resource == "events" || !seen.insert(type.Key()).second) continue;
      for (auto& o : sim_->store().List(type.ApiVersion(), type.kind)) {
        auto& into = type.resource == "customresourcedefinitions" ? defs
                     : type.resource == "namespaces"             ? namespaces
                                                                 : rest;
        into.push_back(std::move(o));
      }
    }
    defs.insert(defs.end(), namespaces.begin(), namespaces.end());
    defs.insert(defs.end(), rest.begin(), rest.end());
    return defs;
  }

  // Puts the objects back into the emptied store: created anew (new uid, first resourceVersion),
  // their status written after (a status subresource drops it on create), owner references pointed
  // at the owners' new identities. Objects every cluster starts with are already there and kept.
  static void Reseed(const std::vector<json>& objects) {
    std::map<std::string, std::string> new_uid;
    std::vector<json> created;
    for (json o : objects) {
      auto& md = o["metadata"];
      std::string old_uid = md.value("uid", "");
      for (const char* field : {"uid", "resourceVersion", "creationTimestamp", "generation", "managedFields"}) {
        md.erase(field);
      }
      auto made = sim_->store().Create(o);
      if (!made) {
        ASSERT_EQ(made.error().code, 409) << o.dump();
        continue;
      }
      if (o.contains("status") && (*made).value("status", json()) != o["status"]) {
        (*made)["status"] = o["status"];
        made = sim_->store().UpdateStatus(*made);
        ASSERT_TRUE(made) << o.dump();
      }
      new_uid[old_uid] = (*made)["metadata"]["uid"];
      created.push_back(*made);
    }
    for (auto& o : created) {
      auto& owners = o["metadata"]["ownerReferences"];
      if (!owners.is_array()) continue;
      for (auto& owner : owners) owner["uid"] = new_uid[owner.value("uid", "")];
      ASSERT_TRUE(sim_->store().Update(o)) << o.dump();
    }
  }

  // Requests of the operator after the first `from` entries of the log that match.
  static int OperatorRequestsSince(size_t from, const std::string& verb, const std::string& resource, int code = 0) {
    auto log = sim_->Requests();
    int n = 0;
    for (size_t i = from; i < log.size(); ++i) {
      const auto& r = log[i];
      n += r.user == kOperatorUser && r.verb == verb && r.resource == resource && (code == 0 || r.code == code);
    }
    return n;
  }

  // The simulator restarts with `change` made while the operator's watches of KessaroService are
  // answered 503: from before the restart until the operator tried again after the change. With the
  // store lost, the objects are put back once the operator has listed what the empty server holds.
  void RestartAround(const std::function<void()>& change) {
    const bool keep = GetParam().keep_store;
    sim_->InjectFault({.user = kOperatorUser, .verb = "watch", .resource = "kessaroservices", .count = -1,
                       .status = 503});
    std::vector<json> objects;
    if (!keep) {
      objects = Snapshot();
      CloseHistory();
    }
    size_t log_at = sim_->Requests().size();
    sim_->Restart(keep);
    ++restarts_;
    if (!keep) {
      // The operator's Deployment watch finds its history gone and relists the empty server.
      ASSERT_TRUE(WaitFor([&] { return OperatorRequestsSince(log_at, "list", "deployments", 200) > 0; }))
          << ErrorLines();
      Reseed(objects);
      if (HasFatalFailure()) return;
      OpenHistory();  // after the restore: its creations are not the operator's
    }
    size_t changed_at = sim_->Requests().size();
    change();
    ASSERT_TRUE(WaitFor([&] { return OperatorRequestsSince(changed_at, "watch", "kessaroservices", 503) > 0; }))
        << ErrorLines();
    sim_->ClearFaults();
  }

  // The phase moves forward as everywhere else, with one exception that a restart can cause. A pass
  // whose creation of the token Secret fails (the server stopped under it) ends "PartiallyFailed",
  // as every failed token creation does, and does not retry. A pass that validated the object from a
  // cache that had not seen that write yet (its watch was down) then reads it afresh, creates the
  // Secret or finds it, and writes "Completed" again. So a "PartiallyFailed" between two "Completed", with the failed creation in
  // the operator's log, is taken out before the forward check; anything else still fails it.
  void ExpectPhasesForwardAcrossAFailedTokenCreation() {
    auto phases = PhaseHistory();
    ASSERT_FALSE(phases.empty());
    std::vector<std::string> kept;
    for (size_t i = 0; i < phases.size(); ++i) {
      if (phases[i] == "PartiallyFailed" && i > 0 && i + 1 < phases.size() && phases[i - 1] == "Completed" &&
          phases[i + 1] == "Completed") {
        EXPECT_NE(operator_->Err().find("msg=\"error creating kessaro service token, please create it manually\""),
                  std::string::npos)
            << JoinPhases(phases) << "\n" << ErrorLines();
        std::cout << "a failed token creation taken out of the phase history: " << JoinPhases(phases) << "\n";
        continue;
      }
      if (kept.empty() || kept.back() != phases[i]) kept.push_back(phases[i]);
    }
    for (size_t i = 1; i < kept.size(); ++i) {
      EXPECT_TRUE(PhaseStepAllowed(kept[i - 1], kept[i])) << JoinPhases(phases);
    }
  }

  int restarts_ = 0;
};

TEST_P(SimulatorRestart, LifecycleCompletesAcrossRestarts) {
  StartOperator();
  Install();
  ASSERT_TRUE(WaitForTerminalPhase()) << Phase() << "\n" << ErrorLines();
  ASSERT_EQ(Phase(), "Completed") << Status().dump();

  RestartAround([&] {
    auto enable = AdminCli({"configure", "--enable-cbt-in-guests"});
    ASSERT_EQ(enable.exit_code, 0) << enable.err;
  });
  ASSERT_TRUE(WaitFor([&] { return Status().value("guestcbtenabled", false); })) << ErrorLines();
  ASSERT_TRUE(WaitFor([&] {
    return Cbt("vm-1") == json{{"changeBlockTracking", true}} && Cbt("vm-2") == json{{"changeBlockTracking", true}};
  })) << ErrorLines();
  EXPECT_EQ(Cbt("vm-unlabelled"), json());
  EXPECT_EQ(Phase(), "Completed");
  EXPECT_TRUE(HasFinalizer());

  // The command waits for the release: it runs meanwhile, and the change is its deletion.
  std::future<kl::testing::ProcessResult> uninstall;
  RestartAround([&] {
    uninstall = std::async(std::launch::async, [&] { return AdminCli({"uninstall", "-n", kServiceNs}); });
    ASSERT_TRUE(WaitFor([&] {
      auto svc = StoredService();
      return !svc || (*svc)["metadata"].contains("deletionTimestamp");
    }));
  });
  ExpectReleased();
  ASSERT_TRUE(uninstall.valid());
  auto uninstalled = uninstall.get();
  EXPECT_EQ(uninstalled.exit_code, 0) << uninstalled.err;
  ExpectPhasesForwardAcrossAFailedTokenCreation();
  EXPECT_EQ(CreatedTwice(), std::vector<std::string>());
  EXPECT_TRUE(operator_->Running()) << operator_->Err();
  std::cout << "simulator restarts survived (" << GetParam().name << "): " << restarts_ << "\n";
  RecordProperty("restarts_survived", restarts_);
}

INSTANTIATE_TEST_SUITE_P(Restarts, SimulatorRestart,
                         ::testing::Values(RestartCase{"StoreKept", true}, RestartCase{"StoreLost", false}),
                         [](const ::testing::TestParamInfo<RestartCase>& p) { return p.param.name; });

}  // namespace
}  // namespace kl::e2e
