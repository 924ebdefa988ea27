#!/usr/bin/env bash
# Installs Slurm's Debian packages (the controller, the node daemon, the client tools and
# MUNGE) for bench/submit/compare.py only: no test and no make target needs them. The packages'
# own services are kept from starting by the install: the benchmark runs its own Slurm, on
# loopback, in a directory of its own, with a private munged.
set -euo pipefail
[[ $(id -u) == 0 ]] || { echo "run as root" >&2; exit 1; }
pkgs=(slurmctld slurmd slurm-client munge)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  # No service may start from the install: policy-rc.d refuses them for its duration.
  policy=/usr/sbin/policy-rc.d
  had_policy=0
  [[ -e $policy ]] && had_policy=1
  if ((!had_policy)); then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  ((had_policy)) || rm -f "$policy"
fi
for p in slurmctld slurmd sbatch squeue munged; do
  command -v "$p" >/dev/null || { echo "$p is missing after the install" >&2; exit 1; }
done
echo "Slurm $(slurmctld -V | awk '{print $2}') is installed"
