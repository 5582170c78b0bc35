#include "manager/manager_command.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "api/manager_scheme.h"
#include "api/names.h"
#include "base/check_error.h"
#include "controllers/components.h"
#include "kube/get_config.h"
#include "manager/manager_options.h"
#include "runtime/kube_api_client.h"
#include "runtime/release_memory.h"
#include "runtime/signals.h"
#include "webhooks/cbt_webhook.h"

namespace kl::manager {

namespace {

[[noreturn]] void Die(const log::Logger& setup, const Error& error, const char* message, const log::Fields& kv = {}) {
  setup.Error(error, message, kv);
  std::exit(1);
}

// /healthz answers as soon as the endpoint is up; /readyz once every informer has synced and, in
// webhook mode, the webhook server listens.
void AddProbes(runtime::Manager& mgr, bool webhook_mode) {
  mgr.AddHealthzCheck("ping", [] { return Result<void>(); });
  mgr.AddReadyzCheck("informers", [&mgr]() -> Result<void> {
    if (!mgr.GetCache().WaitForCacheSync(std::stop_token(), Duration::zero())) {
      return Fail("informers not synced");
    }
    return {};
  });
  if (webhook_mode) {
    mgr.AddReadyzCheck("webhook", [&mgr]() -> Result<void> {
      if (mgr.GetWebhookServer().port() == 0) return Fail("webhook server not listening");
      return {};
    });
  }
}

// Tests only (tests/e2e/guest_e2e_test.cc): KL_TEST_GUEST_CONNECT_TIMEOUT_SECONDS and
// KL_TEST_GUEST_READ_TIMEOUT_SECONDS shorten the time-outs of the connections to guest clusters, so
// that a guest API server that never answers fails a pass within seconds rather than the client's
// 30 s and 90 s. A whole number of seconds, at least 1; unset, the client's default stays.
Result<std::optional<std::chrono::milliseconds>> TestTimeout(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::optional<std::chrono::milliseconds>();
  const std::string value(text);
  long seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size() || seconds < 1) {
    return Fail(std::string(name) + "=" + value + ": not a whole number of seconds from 1 up");
  }
  return std::optional<std::chrono::milliseconds>(std::chrono::seconds(seconds));
}

}  // namespace

Result<void> ManagerOptions::Run() {
  // 1. The process logger: logfmt, development mode, standard error.
  log::Logger root(log::DevelopmentSink());
  log::SetProcessLogger(root);
  auto setup = root.WithName("setup");

  // Controller mode waits on the API server far more than it computes: one allocator arena keeps it
  // smaller. Webhook mode keeps an arena per thread for its request handlers.
  if (WebhookPort == 0) runtime::UseOneAllocatorArena();

  // 2. The connection (the loader ends the process when there is none).
  kube::RestConfig config = kube::GetConfigOrDie();
  config.qps = api::ClientQps;
  config.burst = api::ClientBurst;

  // 3. The manager's options.
  auto options = createManagerBuildOptions(config);
  if (!options) Die(setup, options.error(), "unable to configure the build options");
  // Benchmarks only (bench/run_all.sh): KL_BENCH_WHOLE_OBJECT_CACHES=1 makes every informer keep
  // whole objects, the reference the reduced caches are measured against.
  if (const char* whole = std::getenv("KL_BENCH_WHOLE_OBJECT_CACHES"); whole != nullptr && std::string(whole) == "1") {
    options->whole_object_caches = true;
  }

  // 4. The manager, over a client of the connection.
  auto client = kube::Client::New(config, {std::shared_ptr<const void>(), &api::ManagerScheme()});
  if (!client) Die(setup, client.error(), "unable to start manager");
  auto api_client = std::make_shared<runtime::KubeApiClient>(*client, config.host);
  auto created = runtime::Manager::New(api_client, std::move(*options));
  if (!created) Die(setup, created.error(), "unable to start manager");
  std::unique_ptr<runtime::Manager> mgr = std::move(*created);

  // 5. The components of one mode.
  bool webhook_mode = WebhookPort != 0;
  if (webhook_mode) {
    webhooks::CBTWebhook hook;
    hook.Client = mgr->GetClient();
    hook.Log = root.WithName("webhook").WithName(webhooks::kCBTWebhookName);
    hook.Scheme = mgr->GetScheme();
    hook.Recorder = mgr->GetEventRecorderFor("cbt-webhook");
    if (auto r = hook.SetupWebhookWithManager(*mgr); !r) {
      Die(setup, r.error(), "unable to create webhook", {{"webhook", webhooks::kCBTWebhookName}});
    }
  } else {
    controllers::Components components{*mgr, *client, root};
    for (auto [name, timeout] : {std::pair{"KL_TEST_GUEST_CONNECT_TIMEOUT_SECONDS", &components.guest_connect_timeout},
                                 std::pair{"KL_TEST_GUEST_READ_TIMEOUT_SECONDS", &components.guest_read_timeout}}) {
      auto set = TestTimeout(name);
      if (!set) Die(setup, set.error(), "unable to configure the guest cluster time-outs");
      if (*set) *timeout = **set;
    }
    if (auto r = controllers::SetupKessaroServiceReconciler(components); !r) {
      Die(setup, r.error(), "unable to create controller", {{"controller", "KessaroService"}});
    }
    if (auto r = controllers::SetupGuestClusterReconciler(components); !r) {
      Die(setup, r.error(), "unable to create controller", {{"controller", "KessaroOperatorGuestCluster"}});
    }
  }
  AddProbes(*mgr, webhook_mode);

  // 6 and 7. The signal handler is in place before the start is announced, so a signal sent by
  // whoever saw the announcement always stops the manager cleanly.
  std::stop_token stop = runtime::SetupSignalHandler();
  setup.Info("starting manager");
  if (auto r = mgr->Start(stop); !r) {
    setup.Error(r.error(), "problem running manager");
    mgr.reset();
    std::exit(1);
  }
  return {};
}

cli::Command NewCommand() {
  auto app = cli::NewSubcommandApp("manager", "start manager", /*hidden=*/true);
  auto options = std::make_shared<ManagerOptions>();
  options->BindFlags(*app);
  return {app, [options] { CheckError(options->Run()); }};
}

}  // namespace kl::manager
