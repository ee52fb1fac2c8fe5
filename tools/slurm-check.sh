#!/bin/sh
# Runs the tiled fit on a one-node Slurm started on this machine, through
# future.batchtools::batchtools_slurm and the package's Slurm template, then
# the prediction to a file and the radius curve from files, and checks each
# against memory. Run from a clean clone:
#
#   sh tools/slurm-check.sh [rows = 600] [cols = 600] [tile_rows = 150] [jobs = 2]
#
# Installs Debian's slurm-wlm and munge where missing (needs root or sudo),
# starts munged, slurmctld and slurmd by hand with a minimal configuration
# for this one node (its CPUs as the node's), everything under a temporary
# folder and on ports of their own, and stops them all when it ends. Prints
# the jobs Slurm was given and the wall time of each call. Not part of
# the tests: it needs root for the daemons.
set -eu
cd "$(dirname "$0")/.."
. tools/prelude.sh
install_missing_deps slurm-wlm munge

rows="${1:-600}"
cols="${2:-600}"
tile_rows="${3:-150}"
jobs="${4:-2}"

work="$(mktemp -d /tmp/quillmar-slurm-XXXXXX)"
chmod 755 "$work"
pids=""
stop_all() {
  # Jobs first, while slurmd still runs to end their steps: a step left
  # behind outlives the daemons.
  if [ -n "${SLURM_CONF:-}" ] && [ -n "$pids" ]; then
    scancel --partition=quillmar 2>/dev/null || true
    i=0
    while [ -n "$(squeue -h -o '%i' 2>/dev/null)" ] && [ "$i" -lt 50 ]; do
      i=$(( i + 1 ))
      sleep 0.2
    done
  fi
  for pid in $pids; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $pids; do
    while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
  done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

echo "installing the package into a temporary library"
install_package "$work/library"

# munge: a key of its own and a socket in the folder; as root, munged must
# be told that this is wanted.
mkdir -p "$work/munge"
chmod 700 "$work/munge"
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 2>/dev/null
chmod 400 "$work/munge/munge.key"
munged --foreground --force \
  --key-file="$work/munge/munge.key" \
  --socket="$work/munge/munge.socket" \
  --pid-file="$work/munge/munged.pid" \
  --seed-file="$work/munge/munged.seed" \
  --log-file="$work/munge/munged.log" > "$work/munge/stdout.log" 2>&1 &
pids="$pids $!"

node="$(hostname -s)"
cpus="$(nproc)"
memory_mb="$(awk '/^MemTotal:/ { printf "%d", $2 / 1024 * 0.9 }' /proc/meminfo)"
ports="$(( 20000 + $$ % 20000 ))"
mkdir -p "$work/state" "$work/spool"
cat > "$work/slurm.conf" <<CONF
ClusterName=quillmar
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ports
SlurmdPort=$(( ports + 1 ))
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge/munge.socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory_mb State=UNKNOWN
PartitionName=quillmar Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
SLURM_CONF="$work/slurm.conf"
export SLURM_CONF
# batchtools asks squeue for the jobs of `--user=$USER`; where USER is unset
# (a root shell in a container) it would see none and take every running
# job for a lost one.
USER="${USER:-$(id -un)}"
export USER

i=0
until munge -S "$work/munge/munge.socket" -n > /dev/null 2>&1; do
  i=$(( i + 1 ))
  if [ "$i" -gt 50 ]; then cat "$work/munge/munged.log"; exit 1; fi
  sleep 0.1
done
slurmctld -D -i > "$work/slurmctld.out" 2>&1 &
pids="$pids $!"
slurmd -D -N "$node" > "$work/slurmd.out" 2>&1 &
pids="$pids $!"

i=0
until sinfo -h -N -o '%T' 2>/dev/null | grep -q '^idle'; do
  i=$(( i + 1 ))
  if [ "$i" -gt 60 ]; then
    echo "Slurm did not come up:"
    cat "$work/slurmctld.log" "$work/slurmd.log" 2>/dev/null | tail -30
    exit 1
  fi
  sleep 0.5
done
echo "Slurm is up: node $node, $cpus CPUs, partition quillmar"

status=0
R_LIBS="$work/library${R_LIBS:+:$R_LIBS}" QUILLMAR_SLURM_DIR="$work" \
  Rscript tools/slurm-check.R "$rows" "$cols" "$tile_rows" "$jobs" || status=$?
submitted="$(grep -c '_slurm_rpc_submit_batch_job' "$work/slurmctld.log" || true)"
echo "jobs submitted to Slurm: $submitted"
if [ "$status" -ne 0 ]; then
  echo "--- the end of slurmd's log"
  tail -n 30 "$work/slurmd.log" 2>/dev/null || true
  echo "--- the end of slurmctld's log"
  tail -n 15 "$work/slurmctld.log" 2>/dev/null || true
  for log in $(find "$work/futures" -name '*.log' 2>/dev/null); do
    echo "--- $log"
    tail -n 20 "$log"
  done
fi
exit "$status"
