// Field numbers of the built-in kinds read from protobuf bodies, with the JSON names and the Go
// field shapes (pointer, omitempty) that decide what JSON the decoded object gives. Fields not
// listed here are skipped.
#include <map>

#include "kubesim/proto_decode.h"

namespace kl::kubesim::proto {
namespace {

// A plain scalar with FieldDef's defaults: not repeated, not a pointer, and left out of the JSON
// when zero. The other helpers and Always() each return a changed copy, so they can be nested
// around one another in the tables.
FieldDef Scalar(std::uint32_t n, const char* name, Type t) { return {n, name, t}; }
FieldDef Str(std::uint32_t n, const char* name) { return Scalar(n, name, Type::kString); }
FieldDef Strs(std::uint32_t n, const char* name) {
  FieldDef f = Str(n, name);
  f.repeated = true;
  return f;
}
// Marks a field whose absence differs in meaning from its zero value. I32(1, "replicas") sent as 0
// would be dropped as a zero scalar, while Ptr(I32(1, "replicas")) sent as 0 gives "replicas":0
// and loses the key only when the field was not sent.
FieldDef Ptr(FieldDef f) {
  f.pointer = true;
  return f;
}
FieldDef I32(std::uint32_t n, const char* name) { return Scalar(n, name, Type::kInt32); }
FieldDef I64(std::uint32_t n, const char* name) { return Scalar(n, name, Type::kInt64); }
FieldDef Bool(std::uint32_t n, const char* name) { return Scalar(n, name, Type::kBool); }
FieldDef Time(std::uint32_t n, const char* name) { return Scalar(n, name, Type::kTime); }
FieldDef Micro(std::uint32_t n, const char* name) { return Scalar(n, name, Type::kMicroTime); }
// Keeps the address of m and not a copy, so m has to outlive the table that names it. A
// namespace-scope constant does; a temporary would bind to the reference and leave a dangling
// pointer.
FieldDef Msg(std::uint32_t n, const char* name, const Message& m) { return {n, name, Type::kMessage, &m}; }
FieldDef Msgs(std::uint32_t n, const char* name, const Message& m) {
  FieldDef f = Msg(n, name, m);
  f.repeated = true;
  return f;
}

// meta/v1
const Message kOwnerReference{"OwnerReference",
                              {Str(1, "kind").Always(), Str(3, "name").Always(), Str(4, "uid").Always(),
                               Str(5, "apiVersion").Always(), Ptr(Bool(6, "controller")),
                               Ptr(Bool(7, "blockOwnerDeletion"))}};
// time is a pointer, so an entry without one has no time key, where a plain Time would be written
// as null. fieldsV1 carries JSON text that is inlined as a nested value; declared as a string it
// would come out quoted.
const Message kManagedFieldsEntry{"ManagedFieldsEntry",
                                  {Str(1, "manager"), Str(2, "operation"), Str(3, "apiVersion"), Ptr(Time(4, "time")),
                                   Str(6, "fieldsType"), Ptr(Scalar(7, "fieldsV1", Type::kFieldsV1)),
                                   Str(8, "subresource")}};
// Shared by every kind in KindMessage and by the pod template, so a change here alters them all.
// creationTimestamp is a plain Time, whose zero form is null. deletionTimestamp is a pointer
// because its mere presence marks an object as being deleted. The numbers jump from 14 to 17, and
// a field sent as 15 or 16 is skipped.
const Message kObjectMeta{"ObjectMeta",
                          {Str(1, "name"), Str(2, "generateName"), Str(3, "namespace"), Str(4, "selfLink"),
                           Str(5, "uid"), Str(6, "resourceVersion"), I64(7, "generation"), Time(8, "creationTimestamp"),
                           Ptr(Time(9, "deletionTimestamp")), Ptr(I64(10, "deletionGracePeriodSeconds")),
                           Scalar(11, "labels", Type::kStringMap), Scalar(12, "annotations", Type::kStringMap),
                           Msgs(13, "ownerReferences", kOwnerReference), Strs(14, "finalizers"),
                           Msgs(17, "managedFields", kManagedFieldsEntry)}};
const Message kLabelSelectorRequirement{"LabelSelectorRequirement",
                                        {Str(1, "key").Always(), Str(2, "operator").Always(), Strs(3, "values")}};
const Message kLabelSelector{"LabelSelector",
                             {Scalar(1, "matchLabels", Type::kStringMap),
                              Msgs(2, "matchExpressions", kLabelSelectorRequirement)}};
// Used by the Service and PodDisruptionBudget status. It writes reason and message even when
// empty, unlike the Namespace and Deployment conditions, which omit them, so the three tables
// cannot be merged.
const Message kCondition{"Condition",
                         {Str(1, "type").Always(), Str(2, "status").Always(), I64(3, "observedGeneration"),
                          Time(4, "lastTransitionTime"), Str(5, "reason").Always(), Str(6, "message").Always()}};

// core/v1
const Message kNamespaceCondition{"NamespaceCondition",
                                  {Str(1, "type").Always(), Str(2, "status").Always(), Time(4, "lastTransitionTime"),
                                   Str(5, "reason"), Str(6, "message")}};
const Message kNamespaceSpec{"NamespaceSpec", {Strs(1, "finalizers")}};
const Message kNamespaceStatus{"NamespaceStatus", {Str(1, "phase"), Msgs(2, "conditions", kNamespaceCondition)}};
// spec and status are plain messages, so a Namespace sent with only metadata still gives "spec":{}
// and "status":{}.
const Message kNamespace{"Namespace",
                         {Msg(1, "metadata", kObjectMeta), Msg(2, "spec", kNamespaceSpec),
                          Msg(3, "status", kNamespaceStatus)}};

// data is text, and binaryData holds raw bytes that JSON carries as base64. immutable is a pointer
// so that an explicit false survives.
const Message kConfigMap{"ConfigMap",
                         {Msg(1, "metadata", kObjectMeta), Scalar(2, "data", Type::kStringMap),
                          Scalar(3, "binaryData", Type::kBytesMap), Ptr(Bool(4, "immutable"))}};
// Field 2 is a bytes map here and a string map in ConfigMap, though both are named data. The three
// bytes abc appear as "YWJj" in data; the same text in stringData stays abc.
const Message kSecret{"Secret",
                      {Msg(1, "metadata", kObjectMeta), Scalar(2, "data", Type::kBytesMap), Str(3, "type"),
                       Scalar(4, "stringData", Type::kStringMap), Ptr(Bool(5, "immutable"))}};

const Message kObjectReference{"ObjectReference",
                               {Str(1, "kind"), Str(2, "namespace"), Str(3, "name"), Str(4, "uid"),
                                Str(5, "apiVersion"), Str(6, "resourceVersion"), Str(7, "fieldPath")}};
const Message kLocalObjectReference{"LocalObjectReference", {Str(1, "name")}};
const Message kServiceAccount{"ServiceAccount",
                              {Msg(1, "metadata", kObjectMeta), Msgs(2, "secrets", kObjectReference),
                               Msgs(3, "imagePullSecrets", kLocalObjectReference),
                               Ptr(Bool(4, "automountServiceAccountToken"))}};

const Message kContainerPort{"ContainerPort",
                             {Str(1, "name"), I32(2, "hostPort"), I32(3, "containerPort").Always(), Str(4, "protocol"),
                              Str(5, "hostIP")}};
const Message kEnvVar{"EnvVar", {Str(1, "name").Always(), Str(2, "value")}};
const Message kVolumeMount{"VolumeMount",
                           {Str(1, "name").Always(), Bool(2, "readOnly"), Str(3, "mountPath").Always(),
                            Str(4, "subPath"), Ptr(Str(5, "mountPropagation")), Str(6, "subPathExpr")}};
const Message kResourceClaim{"ResourceClaim", {Str(1, "name").Always(), Str(2, "request")}};
// Quantities come out in canonical form however the client spelled them, so a cpu limit of 1000m
// appears as 1.
const Message kResourceRequirements{"ResourceRequirements",
                                    {Scalar(1, "limits", Type::kQuantityMap), Scalar(2, "requests", Type::kQuantityMap),
                                     Msgs(3, "claims", kResourceClaim)}};
// resources is a plain message and is written as {} when no limits or requests were sent. The
// numbers have gaps, namely 10 to 12, 15 and 19, and a field sent with one of those is skipped.
const Message kContainer{"Container",
                         {Str(1, "name").Always(), Str(2, "image"), Strs(3, "command"), Strs(4, "args"),
                          Str(5, "workingDir"), Msgs(6, "ports", kContainerPort), Msgs(7, "env", kEnvVar),
                          Msg(8, "resources", kResourceRequirements), Msgs(9, "volumeMounts", kVolumeMount),
                          Str(13, "terminationMessagePath"), Str(14, "imagePullPolicy"), Bool(16, "stdin"),
                          Bool(17, "stdinOnce"), Bool(18, "tty"), Str(20, "terminationMessagePolicy")}};
// containers is written even when the list is empty, while initContainers, read through the same
// table, is then left out. terminationGracePeriodSeconds is a pointer because 0 asks for immediate
// termination and must not be lost as a zero value.
const Message kPodSpec{"PodSpec",
                       {Msgs(2, "containers", kContainer).Always(), Str(3, "restartPolicy"),
                        Ptr(I64(4, "terminationGracePeriodSeconds")), Ptr(I64(5, "activeDeadlineSeconds")),
                        Str(6, "dnsPolicy"), Scalar(7, "nodeSelector", Type::kStringMap), Str(8, "serviceAccountName"),
                        Str(9, "serviceAccount"), Str(10, "nodeName"), Bool(11, "hostNetwork"),
                        Msgs(15, "imagePullSecrets", kLocalObjectReference), Str(16, "hostname"), Str(17, "subdomain"),
                        Str(19, "schedulerName"), Msgs(20, "initContainers", kContainer),
                        Ptr(Bool(21, "automountServiceAccountToken"))}};
const Message kPodTemplateSpec{"PodTemplateSpec", {Msg(1, "metadata", kObjectMeta), Msg(2, "spec", kPodSpec)}};

// Go's IntOrString is a struct, which omitempty does not drop, so targetPort is written as 0 when
// the client sent none. port is written even when 0, and a nodePort of 0 is left out.
const Message kServicePort{"ServicePort",
                           {Str(1, "name"), Str(2, "protocol"), I32(3, "port").Always(),
                            Scalar(4, "targetPort", Type::kIntOrString), I32(5, "nodePort"), Ptr(Str(6, "appProtocol"))}};
const Message kServiceSpec{"ServiceSpec",
                           {Msgs(1, "ports", kServicePort), Scalar(2, "selector", Type::kStringMap), Str(3, "clusterIP"),
                            Str(4, "type"), Strs(5, "externalIPs"), Str(7, "sessionAffinity"), Str(10, "externalName"),
                            Strs(18, "clusterIPs"), Strs(19, "ipFamilies")}};
const Message kLoadBalancerIngress{"LoadBalancerIngress", {Str(1, "ip"), Str(2, "hostname")}};
const Message kLoadBalancerStatus{"LoadBalancerStatus", {Msgs(1, "ingress", kLoadBalancerIngress)}};
const Message kServiceStatus{"ServiceStatus",
                             {Msg(1, "loadBalancer", kLoadBalancerStatus), Msgs(2, "conditions", kCondition)}};
const Message kService{"Service",
                       {Msg(1, "metadata", kObjectMeta), Msg(2, "spec", kServiceSpec), Msg(3, "status", kServiceStatus)}};

const Message kEventSource{"EventSource", {Str(1, "component"), Str(2, "host")}};
const Message kEventSeries{"EventSeries", {I32(1, "count"), Micro(2, "lastObservedTime")}};
// Two time formats live side by side: firstTimestamp and lastTimestamp carry whole seconds,
// eventTime six fraction digits, and each is null when zero. source is written as {} when empty,
// series and related only when sent, and the two reporting fields even as empty strings.
const Message kEvent{"Event",
                     {Msg(1, "metadata", kObjectMeta), Msg(2, "involvedObject", kObjectReference), Str(3, "reason"),
                      Str(4, "message"), Msg(5, "source", kEventSource), Time(6, "firstTimestamp"),
                      Time(7, "lastTimestamp"), I32(8, "count"), Str(9, "type"), Micro(10, "eventTime"),
                      Ptr(Msg(11, "series", kEventSeries)), Str(12, "action"), Ptr(Msg(13, "related", kObjectReference)),
                      Str(14, "reportingComponent").Always(), Str(15, "reportingInstance").Always()}};

// apps/v1
const Message kRollingUpdateDeployment{"RollingUpdateDeployment",
                                       {Ptr(Scalar(1, "maxUnavailable", Type::kIntOrString)),
                                        Ptr(Scalar(2, "maxSurge", Type::kIntOrString))}};
// rollingUpdate is a pointer because it does not apply to the Recreate type. Its maxUnavailable
// and maxSurge are pointers too: a sent 0 and an unset value are different requests, and
// Kubernetes defaults only the unset one.
const Message kDeploymentStrategy{"DeploymentStrategy",
                                  {Str(1, "type"), Ptr(Msg(2, "rollingUpdate", kRollingUpdateDeployment))}};
// replicas is a pointer because Kubernetes defaults an unset count to 1, so a Deployment scaled to
// 0 must keep "replicas":0. The same holds for revisionHistoryLimit, where 0 keeps no old
// ReplicaSets and unset means 10. minReadySeconds and paused default to their zero values, so
// leaving them out loses nothing.
const Message kDeploymentSpec{"DeploymentSpec",
                              {Ptr(I32(1, "replicas")), Ptr(Msg(2, "selector", kLabelSelector)),
                               Msg(3, "template", kPodTemplateSpec), Msg(4, "strategy", kDeploymentStrategy),
                               I32(5, "minReadySeconds"), Ptr(I32(6, "revisionHistoryLimit")), Bool(7, "paused"),
                               Ptr(I32(9, "progressDeadlineSeconds"))}};
// The numbers differ from the shared Condition: field 4 is the reason here and lastTransitionTime
// there, so reading these through kCondition would take the reason text for a timestamp.
const Message kDeploymentCondition{"DeploymentCondition",
                                   {Str(1, "type").Always(), Str(2, "status").Always(), Str(4, "reason"),
                                    Str(5, "message"), Time(6, "lastUpdateTime"), Time(7, "lastTransitionTime")}};
const Message kDeploymentStatus{"DeploymentStatus",
                                {I64(1, "observedGeneration"), I32(2, "replicas"), I32(3, "updatedReplicas"),
                                 I32(4, "availableReplicas"), I32(5, "unavailableReplicas"),
                                 Msgs(6, "conditions", kDeploymentCondition), I32(7, "readyReplicas"),
                                 Ptr(I32(8, "collisionCount"))}};
const Message kDeployment{"Deployment",
                          {Msg(1, "metadata", kObjectMeta), Msg(2, "spec", kDeploymentSpec),
                           Msg(3, "status", kDeploymentStatus)}};

// policy/v1
const Message kPodDisruptionBudgetSpec{"PodDisruptionBudgetSpec",
                                       {Ptr(Scalar(1, "minAvailable", Type::kIntOrString)),
                                        Ptr(Msg(2, "selector", kLabelSelector)),
                                        Ptr(Scalar(3, "maxUnavailable", Type::kIntOrString)),
                                        Ptr(Str(4, "unhealthyPodEvictionPolicy"))}};
// Unlike the Deployment counts, these four are written at 0: a budget that allows no disruptions
// shows "disruptionsAllowed":0. Number 2 has no entry, so the counts start at 3.
const Message kPodDisruptionBudgetStatus{"PodDisruptionBudgetStatus",
                                         {I64(1, "observedGeneration"), I32(3, "disruptionsAllowed").Always(),
                                          I32(4, "currentHealthy").Always(), I32(5, "desiredHealthy").Always(),
                                          I32(6, "expectedPods").Always(), Msgs(7, "conditions", kCondition)}};
const Message kPodDisruptionBudget{"PodDisruptionBudget",
                                   {Msg(1, "metadata", kObjectMeta), Msg(2, "spec", kPodDisruptionBudgetSpec),
                                    Msg(3, "status", kPodDisruptionBudgetStatus)}};

// autoscaling/v1
const Message kScaleSpec{"ScaleSpec", {I32(1, "replicas")}};
// status.replicas is written at 0 but spec.replicas is not, so a scale to zero arrives as
// "spec":{}. Code that reads the decoded Scale has to take a missing spec.replicas as 0, not as
// unchanged.
const Message kScaleStatus{"ScaleStatus", {I32(1, "replicas").Always(), Str(2, "selector")}};
const Message kScale{"Scale", {Msg(1, "metadata", kObjectMeta), Msg(2, "spec", kScaleSpec), Msg(3, "status", kScaleStatus)}};

// coordination.k8s.io/v1
const Message kLeaseSpec{"LeaseSpec",
                         {Ptr(Str(1, "holderIdentity")), Ptr(I32(2, "leaseDurationSeconds")), Ptr(Micro(3, "acquireTime")),
                          Ptr(Micro(4, "renewTime")), Ptr(I32(5, "leaseTransitions")), Ptr(Str(6, "strategy")),
                          Ptr(Str(7, "preferredHolder"))}};
const Message kLease{"Lease", {Msg(1, "metadata", kObjectMeta), Msg(2, "spec", kLeaseSpec)}};

// rbac.authorization.k8s.io/v1
const Message kPolicyRule{"PolicyRule",
                          {Strs(1, "verbs").Always(), Strs(2, "apiGroups"), Strs(3, "resources"),
                           Strs(4, "resourceNames"), Strs(5, "nonResourceURLs")}};
const Message kAggregationRule{"AggregationRule", {Msgs(1, "clusterRoleSelectors", kLabelSelector)}};
const Message kRole{"Role", {Msg(1, "metadata", kObjectMeta), Msgs(2, "rules", kPolicyRule).Always()}};
// aggregationRule has to stay a pointer. RbacAuthorizer::CheckEscalation tests whether the key is
// present, and a plain message would be written as {} into every decoded ClusterRole, so an
// ordinary one would be held to the rules for aggregated roles.
const Message kClusterRole{"ClusterRole",
                           {Msg(1, "metadata", kObjectMeta), Msgs(2, "rules", kPolicyRule).Always(),
                            Ptr(Msg(3, "aggregationRule", kAggregationRule))}};
// namespace is left out when empty, and GrantsFor in rbac.cc then uses the binding's own namespace
// for a ServiceAccount subject.
const Message kSubject{"Subject",
                       {Str(1, "kind").Always(), Str(2, "apiGroup"), Str(3, "name").Always(), Str(4, "namespace")}};
const Message kRoleRef{"RoleRef", {Str(1, "apiGroup").Always(), Str(2, "kind").Always(), Str(3, "name").Always()}};
const Message kRoleBinding{"RoleBinding",
                           {Msg(1, "metadata", kObjectMeta), Msgs(2, "subjects", kSubject), Msg(3, "roleRef", kRoleRef)}};
const Message kClusterRoleBinding{"ClusterRoleBinding",
                                  {Msg(1, "metadata", kObjectMeta), Msgs(2, "subjects", kSubject),
                                   Msg(3, "roleRef", kRoleRef)}};

// authentication.k8s.io/v1
const Message kBoundObjectReference{"BoundObjectReference",
                                    {Str(1, "kind"), Str(2, "apiVersion"), Str(3, "name"), Str(4, "uid")}};
// audiences is written even when empty. expirationSeconds is a pointer so that an unset lifetime
// can be told from one of 0. Number 2 has no entry.
const Message kTokenRequestSpec{"TokenRequestSpec",
                                {Strs(1, "audiences").Always(), Ptr(Msg(3, "boundObjectRef", kBoundObjectReference)),
                                 Ptr(I64(4, "expirationSeconds"))}};
const Message kTokenRequestStatus{"TokenRequestStatus", {Str(1, "token").Always(), Time(2, "expirationTimestamp")}};
const Message kTokenRequest{"TokenRequest",
                            {Msg(1, "metadata", kObjectMeta), Msg(2, "spec", kTokenRequestSpec),
                             Msg(3, "status", kTokenRequestStatus)}};
const Message kTokenReviewSpec{"TokenReviewSpec", {Str(1, "token"), Strs(2, "audiences")}};
const Message kTokenReview{"TokenReview", {Msg(1, "metadata", kObjectMeta), Msg(2, "spec", kTokenReviewSpec)}};
const Message kSelfSubjectReview{"SelfSubjectReview", {Msg(1, "metadata", kObjectMeta)}};

// authorization.k8s.io/v1
const Message kResourceAttributes{"ResourceAttributes",
                                  {Str(1, "namespace"), Str(2, "verb"), Str(3, "group"), Str(4, "version"),
                                   Str(5, "resource"), Str(6, "subresource"), Str(7, "name")}};
const Message kNonResourceAttributes{"NonResourceAttributes", {Str(1, "path"), Str(2, "verb")}};
// allowed is written even when false, so a refusal is explicit; denied appears only when true.
const Message kSubjectAccessReviewStatus{"SubjectAccessReviewStatus",
                                         {Bool(1, "allowed").Always(), Str(2, "reason"), Str(3, "evaluationError"),
                                          Bool(4, "denied")}};
// Both parts are pointers because a review asks about one or the other: the key that is present
// tells a resource question from a path question. Plain messages would write both keys every time.
const Message kSelfSubjectAccessReviewSpec{"SelfSubjectAccessReviewSpec",
                                           {Ptr(Msg(1, "resourceAttributes", kResourceAttributes)),
                                            Ptr(Msg(2, "nonResourceAttributes", kNonResourceAttributes))}};
const Message kSelfSubjectAccessReview{"SelfSubjectAccessReview",
                                       {Msg(1, "metadata", kObjectMeta), Msg(2, "spec", kSelfSubjectAccessReviewSpec),
                                        Msg(3, "status", kSubjectAccessReviewStatus)}};
// Adds a subject to the attributes, as this kind of review can ask about someone other than the
// caller. The numbers go from 4 to 6, and a field sent as 5 is skipped.
const Message kSubjectAccessReviewSpec{"SubjectAccessReviewSpec",
                                       {Ptr(Msg(1, "resourceAttributes", kResourceAttributes)),
                                        Ptr(Msg(2, "nonResourceAttributes", kNonResourceAttributes)), Str(3, "user"),
                                        Strs(4, "groups"), Str(6, "uid")}};
const Message kSubjectAccessReview{"SubjectAccessReview",
                                   {Msg(1, "metadata", kObjectMeta), Msg(2, "spec", kSubjectAccessReviewSpec),
                                    Msg(3, "status", kSubjectAccessReviewStatus)}};
const Message kLocalSubjectAccessReview{"LocalSubjectAccessReview",
                                        {Msg(1, "metadata", kObjectMeta), Msg(2, "spec", kSubjectAccessReviewSpec),
                                         Msg(3, "status", kSubjectAccessReviewStatus)}};
const Message kSelfSubjectRulesReviewSpec{"SelfSubjectRulesReviewSpec", {Str(1, "namespace")}};
const Message kSelfSubjectRulesReview{"SelfSubjectRulesReview",
                                      {Msg(1, "metadata", kObjectMeta), Msg(2, "spec", kSelfSubjectRulesReviewSpec)}};

}  // namespace

// Joins group and kind with a slash and looks the result up exactly, including case. The core
// group is the empty string, so a Secret is found under "/Secret" and a Deployment under
// "apps/Deployment". The API version plays no part. The returned table lives as long as the
// program and is not the caller's to free.
const Message* KindMessage(const std::string& group, const std::string& kind) {
  // Built once, on the first call, and then only read; C++ makes that first initialisation
  // thread-safe. A new kind needs both its table above and an entry here, since without the entry
  // the lookup gives nullptr.
  static const std::map<std::string, const Message*> kinds = {
      {"/Namespace", &kNamespace},
      {"/ConfigMap", &kConfigMap},
      {"/Secret", &kSecret},
      {"/ServiceAccount", &kServiceAccount},
      {"/Service", &kService},
      {"/Event", &kEvent},
      {"apps/Deployment", &kDeployment},
      {"autoscaling/Scale", &kScale},
      {"policy/PodDisruptionBudget", &kPodDisruptionBudget},
      {"coordination.k8s.io/Lease", &kLease},
      {"rbac.authorization.k8s.io/Role", &kRole},
      {"rbac.authorization.k8s.io/ClusterRole", &kClusterRole},
      {"rbac.authorization.k8s.io/RoleBinding", &kRoleBinding},
      {"rbac.authorization.k8s.io/ClusterRoleBinding", &kClusterRoleBinding},
      {"authentication.k8s.io/TokenRequest", &kTokenRequest},
      {"authentication.k8s.io/TokenReview", &kTokenReview},
      {"authentication.k8s.io/SelfSubjectReview", &kSelfSubjectReview},
      {"authorization.k8s.io/SelfSubjectAccessReview", &kSelfSubjectAccessReview},
      {"authorization.k8s.io/SubjectAccessReview", &kSubjectAccessReview},
      {"authorization.k8s.io/LocalSubjectAccessReview", &kLocalSubjectAccessReview},
      {"authorization.k8s.io/SelfSubjectRulesReview", &kSelfSubjectRulesReview},
  };
  auto it = kinds.find(group + "/" + kind);
  return it == kinds.end() ? nullptr : it->second;
}

}  // namespace kl::kubesim::proto
