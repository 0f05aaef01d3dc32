#!/usr/bin/env bash
# Whole `velmora-agent deploy-local` runs beside what an operator would otherwise type, measured in
# the same run: medians of RUNS (default 10) runs, each with a fresh agent directory and an empty
# destination, alternating agent and peer so machine load hits both alike. Each row gives the
# wall-clock ratio and the CPU-time ratio (user + system, child programs included): on a loaded
# machine the wall clock mostly measures the wait for a core, the CPU time what each side costs.
#
#   20,000 small files (96 MB), directory bundle, all events   vs  cp -a              (<= 2.0x)
#   same, tgz                                                   vs  tar -xzf + cp -a   (<= 0.8x)
#   same, zip                                                   vs  unzip -q + cp -a   (<= 1.0x)
#   nine trivial hooks, whole deploy-local                      vs  sh loop            (<= 1.5x)
#   1 GiB tar bundle: peak RSS                                  vs  tar -xf            (<= 8 MiB)
#
# Needs the agent in $VELMORA_AGENT_BIN (scripts/bench sets it). FILES, RUNS and BIG_MIB shrink the
# workloads for a quick look. With BASELINE_AGENT_BIN (an earlier build) every row also times that
# agent in the same runs, so an optimisation's before and after share the machine's load.
set -euo pipefail
agent=${VELMORA_AGENT_BIN:?set VELMORA_AGENT_BIN (scripts/bench does)}
baseline=${BASELINE_AGENT_BIN:-}
files=${FILES:-20000}
runs=${RUNS:-10}
big_mib=${BIG_MIB:-1024}
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench-deploy.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The agent resolves nothing for deploy-local, but make sure it could only reach loopback.
export ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:9
export ULVAX_ENDPOINT_URL=http://127.0.0.1:9 VELMORA_GITHUB_API_URL=http://127.0.0.1:9
export VELMORA_GITHUB_WEB_URL=http://127.0.0.1:9
unset VELMORA_AGENT_CONFIG_FILE
mkdir -p "$work/home"
export HOME=$work/home

events=(ApplicationStop BeforeBlockTraffic AfterBlockTraffic BeforeInstall AfterInstall
  ApplicationStart BeforeAllowTraffic AfterAllowTraffic ValidateService)

# --- workloads -----------------------------------------------------------------------------------
tree=$work/files-rev
python3 - "$tree/app" "$files" <<'PY'
import os, sys
top, count = sys.argv[1], int(sys.argv[2])
block = os.urandom(4096)
for n in range(count):
    d = os.path.join(top, "dir%03d" % (n % 200))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%05d.bin" % n), "wb") as f:
        f.write(block + (b"%08d" % n) * 100)  # about 4.8 KB, 96 MB for 20,000
PY
files_appspec() {  # the AppSpec of both file workloads: app/ into the destination
  cat <<YAML
version: 0.0
os: linux
files:
  - source: app
    destination: $work/dest/app
YAML
}
files_appspec >"$tree/appspec.yml"
(cd "$tree" && tar -czf "$work/files.tgz" appspec.yml app && zip -qr "$work/files.zip" appspec.yml app)

hooks=$work/hooks-rev
mkdir -p "$hooks/scripts"
{
  printf 'version: 0.0\nos: linux\nhooks:\n'
  for e in "${events[@]}"; do
    printf '  %s:\n    - location: scripts/%s.sh\n' "$e" "$e"
    printf '#!/bin/sh\necho "hook %s ran"\n' "$e" >"$hooks/scripts/$e.sh"
    chmod +x "$hooks/scripts/$e.sh"
  done
} >"$hooks/appspec.yml"

big=$work/big-rev
mkdir -p "$big/app"
head -c $((big_mib * 1048576)) /dev/urandom >"$big/app/blob"
files_appspec >"$big/appspec.yml"
(cd "$big" && tar -cf "$work/big.tar" appspec.yml app)
rm -rf "$big"

# --- runners -------------------------------------------------------------------------------------
fresh() {  # empties the destination and gives the agent a new data directory
  rm -rf "$work/dest" "$work/programdata" "$work/peer"
  mkdir -p "$work/dest" "$work/programdata" "$work/peer"
  export PROGRAMDATA=$work/programdata
}

deploy() {  # deploy <location> <type> [agent]
  "${3:-$agent}" deploy-local --bundle-location "$1" --type "$2" --application-name bench >/dev/null
}

children_cpu() {  # user + system seconds of the shell's waited-for children, from `times`
  awk 'NR == 2 {for (i = 1; i <= 2; i++) {split($i, p, /[ms]/); s += p[1] * 60 + p[2]}}
       END {print s}' "$1"
}

timed() {  # prints the wall-clock and the CPU seconds (user + system, children included) of "$@"
  local t0 t1
  times >"$work/times0"
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  times >"$work/times1"
  echo "$(echo "$t1 - $t0" | bc -l) $(echo "$(children_cpu "$work/times1") - \
    $(children_cpu "$work/times0")" | bc -l)"
}

median() {  # median of column ${1:-1}
  awk -v c="${1:-1}" '{print $c}' | sort -g |
    awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'
}

peer_dir() { cp -a "$tree/app" "$work/peer/app"; }
peer_tgz() { tar -xzf "$work/files.tgz" -C "$work/peer" && cp -a "$work/peer/app" "$work/dest/app"; }
peer_zip() { unzip -q "$work/files.zip" -d "$work/peer" && cp -a "$work/peer/app" "$work/dest/app"; }
peer_hooks() {
  for e in "${events[@]}"; do "$hooks/scripts/$e.sh" >>"$work/peer/hooks.log" 2>&1; done
}

compare() {  # compare <label> <target> <agent location> <type> <peer function>
  local label=$1 target=$2 location=$3 type=$4 peer=$5
  fresh && deploy "$location" "$type" && fresh && $peer  # warm the page cache for both
  local agent_times=() peer_times=() baseline_times=()
  for ((r = 0; r < runs; r++)); do
    fresh && agent_times+=("$(timed deploy "$location" "$type")")
    fresh && peer_times+=("$(timed "$peer")")
    if [ -n "$baseline" ]; then
      fresh && baseline_times+=("$(timed deploy "$location" "$type" "$baseline")")
    fi
  done
  local a p b ac pc bc
  a=$(printf '%s\n' "${agent_times[@]}" | median 1)
  p=$(printf '%s\n' "${peer_times[@]}" | median 1)
  ac=$(printf '%s\n' "${agent_times[@]}" | median 2)
  pc=$(printf '%s\n' "${peer_times[@]}" | median 2)
  printf '%-44s agent %7.3f s  peer %7.3f s  ratio %5.2fx (target %s)\n' \
    "$label" "$a" "$p" "$(echo "$a / $p" | bc -l)" "$target"
  printf '%-44s   CPU %7.3f s   CPU %7.3f s  ratio %5.2fx\n' \
    "" "$ac" "$pc" "$(echo "$ac / $pc" | bc -l)"
  if [ -n "$baseline" ]; then
    b=$(printf '%s\n' "${baseline_times[@]}" | median 1)
    bc=$(printf '%s\n' "${baseline_times[@]}" | median 2)
    printf '%-44s before %6.3f s  ratio %5.2fx; CPU %6.3f s  ratio %5.2fx\n' "" "$b" \
      "$(echo "$b / $p" | bc -l)" "$bc" "$(echo "$bc / $pc" | bc -l)"
  fi
}

peak_kib() {  # peak resident set of "$@" in KiB
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null
  cat "$work/rss"
}

# --- the table -----------------------------------------------------------------------------------
echo "deploy-local, medians of $runs runs, $files files ($(du -sh "$tree/app" | cut -f1))"
compare "$files files, directory bundle vs cp -a" "<= 2.0x" "$tree" directory peer_dir
compare "$files files, tgz vs tar -xzf + cp -a" "<= 0.8x" "$work/files.tgz" tgz peer_tgz
compare "$files files, zip vs unzip -q + cp -a" "<= 1.0x" "$work/files.zip" zip peer_zip
compare "nine trivial hooks vs sh loop" "<= 1.5x" "$hooks" directory peer_hooks

fresh
agent_kib=$(peak_kib "$agent" deploy-local --bundle-location "$work/big.tar" --type tar \
  --application-name bench)
fresh
peer_kib=$(peak_kib tar -xf "$work/big.tar" -C "$work/peer")
printf '%-44s agent %7.1f MiB  tar -xf %5.1f MiB (target <= 8 MiB)\n' \
  "$big_mib MiB tar bundle, peak RSS" "$(echo "$agent_kib / 1024" | bc -l)" \
  "$(echo "$peer_kib / 1024" | bc -l)"
# What loading the program alone costs: the floor under every row's RSS.
floor_kib=$(peak_kib "$agent" --version)
printf '%-44s agent %7.1f MiB\n' "peak RSS of 'velmora-agent --version'" \
  "$(echo "$floor_kib / 1024" | bc -l)"
