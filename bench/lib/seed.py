#!/usr/bin/env python3
"""Seed YAML for kubesim benchmarks, written to standard output.

  seed.py deployments N      N Deployments with a realistic pod template over 20 namespaces
  seed.py clusters N         N Clusters, each with the LumoraCluster its infrastructureRef names
  seed.py vms N [GUESTS]     N VirtualMachines, the first GUESTS (default N/10) labelled as guest machines
  seed.py namespaces N       N Namespaces (team-00000...), labelled with one of seven teams

Namespaces come first; several kinds can be given in one call: seed.py deployments 10000 clusters 1000.
"""
import sys

GUEST_LABEL = "infra.corvel.lumora/cluster-name"


def namespace(out, name, labels=""):
    out.write(f"---\napiVersion: v1\nkind: Namespace\nmetadata:\n  name: {name}\n{labels}")


def namespaces(out, n):
    for i in range(n):
        namespace(out, f"team-{i:05d}", f"  labels:\n    team: t{i % 7}\n")


def deployments(out, n):
    for i in range(20):
        namespace(out, f"bench-{i}")
    for i in range(n):
        out.write(f"""---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: app-{i}
  namespace: bench-{i % 20}
  labels: {{app: app-{i}, tier: backend, team: storage}}
  annotations: {{deployment.kubernetes.io/revision: "1", description: "benchmark workload number {i}"}}
spec:
  replicas: 2
  selector: {{matchLabels: {{app: app-{i}}}}}
  template:
    metadata:
      labels: {{app: app-{i}, tier: backend}}
    spec:
      containers:
      - name: server
        image: registry.example.com/storage/server:v1.16.{i % 10}
        args: ["--port=8085", "--log-level=info", "--features=EnableCSI,EnableAPIGroupVersions"]
        env:
        - {{name: NAMESPACE, value: bench-{i % 20}}}
        - {{name: GOMAXPROCS, value: "2"}}
        ports: [{{containerPort: 8085, name: metrics}}]
        resources:
          requests: {{cpu: 500m, memory: 128Mi}}
          limits: {{cpu: "1", memory: 512Mi}}
        volumeMounts: [{{name: plugins, mountPath: /plugins}}, {{name: scratch, mountPath: /scratch}}]
      volumes: [{{name: plugins, emptyDir: {{}}}}, {{name: scratch, emptyDir: {{}}}}]
""")


def clusters(out, n):
    for i in range(10):
        namespace(out, f"guests-{i}")
    for i in range(n):
        ns = f"guests-{i % 10}"
        out.write(f"""---
apiVersion: infra.corvel.lumora/v1beta1
kind: LumoraCluster
metadata:
  name: guest-{i}
  namespace: {ns}
  labels: {{cluster.x-k8s.io/cluster-name: guest-{i}}}
spec:
  controlPlaneEndpoint: {{host: 10.{i // 250 % 250}.{i % 250}.10, port: 6443}}
---
apiVersion: cluster.x-k8s.io/v1beta1
kind: Cluster
metadata:
  name: guest-{i}
  namespace: {ns}
  labels: {{cluster.x-k8s.io/cluster-name: guest-{i}, environment: bench}}
spec:
  clusterNetwork:
    pods: {{cidrBlocks: [192.168.0.0/16]}}
    services: {{cidrBlocks: [10.96.0.0/12]}}
    serviceDomain: cluster.local
  controlPlaneEndpoint: {{host: 10.{i // 250 % 250}.{i % 250}.10, port: 6443}}
  infrastructureRef: {{apiVersion: infra.corvel.lumora/v1beta1, kind: LumoraCluster, name: guest-{i}, namespace: {ns}}}
  topology:
    class: tanzukubernetescluster
    version: v1.26.5
    controlPlane: {{replicas: 3}}
    workers:
      machineDeployments:
      - {{class: node-pool, name: workers, replicas: 3}}
""")


def vms(out, n, guests):
    for i in range(10):
        namespace(out, f"guests-{i}")
    for i in range(n):
        ns = f"guests-{i % 10}"
        labels = f"{{{GUEST_LABEL}: guest-{i % 1000}, app: vm-{i}}}" if i < guests else f"{{app: vm-{i}}}"
        out.write(f"""---
apiVersion: vm.oxel.lumora/v1alpha1
kind: VirtualMachine
metadata:
  name: vm-{i}
  namespace: {ns}
  labels: {labels}
spec:
  className: best-effort-small
  imageName: ubuntu-22.04-{i % 4}
  powerState: poweredOn
  storageClass: gold
  networkInterfaces: [{{networkName: primary, networkType: overlay}}]
  volumes: [{{name: data, persistentVolumeClaim: {{claimName: data-{i}}}}}]
""")


def main(args):
    out = sys.stdout
    i = 0
    while i < len(args):
        kind, n = args[i], int(args[i + 1])
        i += 2
        if kind == "deployments":
            deployments(out, n)
        elif kind == "clusters":
            clusters(out, n)
        elif kind == "namespaces":
            namespaces(out, n)
        elif kind == "vms":
            guests = n // 10
            if i < len(args) and args[i].isdigit():
                guests = int(args[i])
                i += 1
            vms(out, n, guests)
        else:
            sys.exit(f"unknown kind {kind}: deployments, clusters, vms or namespaces")


if __name__ == "__main__":
    main(sys.argv[1:])
