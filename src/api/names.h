// The names, keys, groups and numbers that the operator, the command-line tool, the backup engine
// and the platform agree on. Every other file names these constants rather than their values.
#pragma once

#include <chrono>
#include <string_view>

namespace kl::api {

// API groups.
inline constexpr std::string_view OperatorApiGroup = "operator.kessaro.lumora";
// Joined to the group with a slash to form the resource's apiVersion. Objects already stored carry
// that text, and the platform kinds spell out their own versions, so a change here reaches
// neither.
inline constexpr std::string_view OperatorApiVersion = "v1alpha1";
inline constexpr std::string_view BackupEngineApiGroup = "engine.kessaro.lumora";
inline constexpr std::string_view VirtualMachineApiGroup = "vm.oxel.lumora";
inline constexpr std::string_view GuestInfraApiGroup = "infra.corvel.lumora";
inline constexpr std::string_view CapabilitiesApiGroup = "capabilities.corvel.lumora";
inline constexpr std::string_view BackupDriverApiGroup = "backupdriver.kessaro.lumora";
inline constexpr std::string_view ClusterApiGroup = "cluster.x-k8s.io";

// Labels, annotations and finalizers.
inline constexpr std::string_view ServiceFinalizer = "operator.kessaro.lumora/kessaroservice-cleanup";
inline constexpr std::string_view ServiceIdAnnotation = "zentavo-system-service-id";
inline constexpr std::string_view ServiceIdValue = "kessaro-lumora";
inline constexpr std::string_view ServiceNamespaceAnnotation = "kessaro-service";
inline constexpr std::string_view ComponentLabelKey = "component";
inline constexpr std::string_view ComponentLabelValue = "kessaro";
// Must stay equal to ComponentLabelKey, an equals sign and ComponentLabelValue. It is a separate
// literal, so changing either part without this one makes the selector miss objects labelled with
// the new pair.
inline constexpr std::string_view ComponentLabelSelector = "component=kessaro";
inline constexpr std::string_view GuestEnabledLabel = "kessaro.lumora/install-in-guest";
inline constexpr std::string_view GuestVersionLabel = "kessaro.lumora/installed-version";
// Shares its prefix with GuestInfraApiGroup but is spelled out in full, so changing the group does
// not change this label or the next.
inline constexpr std::string_view GuestClusterNameLabel = "infra.corvel.lumora/cluster-name";
inline constexpr std::string_view AggregateToManagerLabel = "infra.corvel.lumora/aggregate-to-manager";

// Object names.
inline constexpr std::string_view DefaultServiceName = "default";
inline constexpr std::string_view PluginConfigMapName = "kessaro-lumora-plugin-config";
inline constexpr std::string_view OperatorRegcredSecretName = "kessaro-lumora-regcred";
inline constexpr std::string_view ServiceRegcredSecretName = "kessaro-regcred";
inline constexpr std::string_view ObjectStoreSecretName = "kessaro-lumora-operator-object-store-secret";
inline constexpr std::string_view ObjectStoreSecretKey = "cloud";
inline constexpr std::string_view ServiceTokenSecretName = "kessaro-token";
inline constexpr std::string_view BackupDriverName = "backup-driver";
inline constexpr std::string_view PluginFeatureStatesConfigMapName = "kessaro-lumora-plugin-feature-states";
inline constexpr std::string_view PluginBlockedResourcesConfigMapName = "kessaro-lumora-plugin-blocked-resources-list";
inline constexpr std::string_view ServerName = "kessaro";
inline constexpr std::string_view CapabilitiesObjectName = "corvel-capabilities";
inline constexpr std::string_view GuestPsaNamespace = "kessaro-lumora-plugin-backupdriver";
inline constexpr std::string_view BackupDriverRoleName = "pvbackupdriver-providerserviceaccount-aggregatedrole";
inline constexpr std::string_view BackupDriverPsaSuffix = "pvbackupdriver";
inline constexpr std::string_view BackupDriverCredsSecretName = "pvbackupdriver-provider-creds";

// Keys of the plugin ConfigMap.
inline constexpr std::string_view ConfigNamespaceKey = "config_namespace";
// Kubernetes accepts underscores in ConfigMap keys, though not in object names, so these keys
// cannot double as names of objects.
inline constexpr std::string_view KessaroImageKey = "kessaro_image";
inline constexpr std::string_view AwsPluginKey = "aws_plugin";
inline constexpr std::string_view LumoraPluginKey = "lumora_plugin";

// Versions, images and other texts.
inline constexpr std::string_view QualifiedVersion = "v1.15.2_zentavo.1";
// Same text as ServerName, ComponentLabelValue and DefaultCommandNamespace, but each is a separate
// constant, so changing one leaves the others as they are.
inline constexpr std::string_view KessaroContainerName = "kessaro";
inline constexpr std::string_view PluginContainerName = "kessaro-plugin-for-lumora";
// Written without the leading v that QualifiedVersion has, so the two forms cannot be compared as
// plain text.
inline constexpr std::string_view MinimumPluginVersion = "1.1.0";
inline constexpr std::string_view DefaultCommandNamespace = "kessaro";
inline constexpr std::string_view WebhookAuthCapability = "supports_apiserver_to_webhook_authentication";
inline constexpr std::string_view WebhookClientCAFile = "client-ca/ca.crt";
inline constexpr std::string_view WebhookClientCommonName = "apiserver-webhook-client";
// The leading slash is part of the value, the same form as the path the bench server registers.
inline constexpr std::string_view CBTWebhookPath = "/cbt-mutate-oxel-vm";

// Numbers.
inline constexpr float ClientQps = 20;
// With ClientQps at 20, a spent burst of 50 takes 2.5 seconds to earn back in a token-bucket
// limiter, the scheme Kubernetes clients use.
inline constexpr int ClientBurst = 50;
inline constexpr std::chrono::seconds PostInstallRequeueDelay{5};
// Against the 60-second timeout below, one poll a second leaves room for about 60 checks.
inline constexpr std::chrono::seconds CrdReadyPollInterval{1};
inline constexpr std::chrono::seconds CrdReadyTimeout{60};
// A plain integer in seconds, as Kubernetes takes grace periods, unlike the chrono constants
// above, which carry their unit in the type.
inline constexpr long UninstallGracePeriodSeconds = 30;

}  // namespace kl::api
