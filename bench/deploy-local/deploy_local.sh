#!/usr/bin/env bash
# Whole `velmora-agent deploy-local` runs beside what an operator would otherwise type, measured in
# the same run: medians of RUNS (default 10) runs, each with a fresh agent directory and an empty
# destination, alternating agent and peer so machine load hits both alike. Each row gives the
# wall-clock ratio and the CPU-time ratio (user + system, child programs included): on a loaded
# machine the wall clock mostly measures the wait for a core, the CPU time what each side costs.
#
#   20,000 small files (96 MB), directory bundle, all events   vs  cp -a              (<= 1.3x)
#   same                                                        vs  rsync -a           (<= 0.9x)
#   same, tgz                                                   vs  tar -xzf + cp -a   (<= 0.9x)
#   same, zip                                                   vs  unzip -q + cp -a   (<= 0.9x)
#   200,000 files, directory bundle (scaling)                   vs  cp -a  (within 10% of 20,000)
#   nine trivial hooks, whole deploy-local                      vs  sh loop            (no worse)
#   1 GiB tar bundle and the directory bundle: peak RSS, PSS and USS (private) of the agent
#
# Needs the agent in $VELMORA_AGENT_BIN (scripts/bench sets it). FILES, RUNS and BIG_MIB shrink the
# workloads for a quick look; SCALE_FILES (default 200000, 0 skips the row) and SCALE_RUNS
# (default 3) size the scaling row. With BASELINE_AGENT_BIN (an earlier build) every row also times
# that agent in the same runs, so an optimisation's before and after share the machine's load.
# COPY_THREADS sets the agent's copy_threads (the baseline reads the same file). Each row prints
# the load average before it: on a loaded machine compare the CPU columns, not the wall clock.
#
# Each run starts after a `sync`, and each row also gives the page cache each side dirtied and how
# much of it the kernel wrote back during the run. The kernel starts writing back in the background
# once the dirty pages pass a share of memory (vm.dirty_background_ratio); a side that passes it
# pays for that writeback in the run, one that stays below pays for it later, outside the timing.
# HOLD_WRITEBACK=1 (root only) raises that share for the whole bench, and restores it at the end,
# so that every row measures the copies themselves rather than where the machine's threshold lies.
set -euo pipefail
agent=${VELMORA_AGENT_BIN:?set VELMORA_AGENT_BIN (scripts/bench does)}
baseline=${BASELINE_AGENT_BIN:-}
files=${FILES:-20000}
runs=${RUNS:-10}
big_mib=${BIG_MIB:-1024}
scale_files=${SCALE_FILES:-200000}
scale_runs=${SCALE_RUNS:-3}
copy_threads=${COPY_THREADS:-}
hold_writeback=${HOLD_WRITEBACK:-}
memory=$(dirname "$0")/../memory.py
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench-deploy.XXXXXX")
saved_background=$(sysctl -n vm.dirty_background_ratio) saved_foreground=$(sysctl -n vm.dirty_ratio)
cleanup() {
  rm -rf "$work"
  if [ -n "$hold_writeback" ]; then
    sysctl -q -w vm.dirty_background_ratio="$saved_background" vm.dirty_ratio="$saved_foreground"
  fi
}
trap cleanup EXIT
[ -z "$hold_writeback" ] || sysctl -q -w vm.dirty_background_ratio=50 vm.dirty_ratio=80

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
make_tree() {  # make_tree <revision> <files>: 100 files of about 4.8 KB per directory
  python3 - "$1/app" "$2" <<'PY'
import os, sys
top, count = sys.argv[1], int(sys.argv[2])
block = os.urandom(4096)
directories = max(200, count // 100)
for n in range(count):
    d = os.path.join(top, "dir%04d" % (n % directories))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%06d.bin" % n), "wb") as f:
        f.write(block + (b"%08d" % n) * 100)  # about 4.8 KB, 96 MB for 20,000
PY
}
tree=$work/files-rev
make_tree "$tree" "$files"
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
scale=$work/scale-rev
if [ "$scale_files" -gt 0 ]; then
  make_tree "$scale" "$scale_files"
  files_appspec >"$scale/appspec.yml"
fi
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
sync  # the new trees' pages are written now, not by the kernel in the middle of a row

# --- runners -------------------------------------------------------------------------------------
fresh() {  # empties the destination and gives the agent a new data directory
  rm -rf "$work/dest" "$work/programdata" "$work/peer"
  mkdir -p "$work/dest" "$work/programdata" "$work/peer"
  sync  # no run inherits the writeback of the one before
  export PROGRAMDATA=$work/programdata
  if [ -n "$copy_threads" ]; then
    mkdir -p "$PROGRAMDATA/Tandrel/Velmora"
    echo "copy_threads: $copy_threads" >"$PROGRAMDATA/Tandrel/Velmora/conf.yml"
  fi
}

deploy() {  # deploy <location> <type> [agent]
  "${3:-$agent}" deploy-local --bundle-location "$1" --type "$2" --application-name bench >/dev/null
}

children_cpu() {  # user + system seconds of the shell's waited-for children, from `times`
  awk 'NR == 2 {for (i = 1; i <= 2; i++) {split($i, p, /[ms]/); s += p[1] * 60 + p[2]}}
       END {print s}' "$1"
}

pages() {  # the kernel's running counts of pages dirtied and pages written back
  awk '$1 == "nr_dirtied" {d = $2} $1 == "nr_written" {w = $2} END {print d, w}' /proc/vmstat
}

timed() {  # prints the wall-clock and CPU seconds (user + system, children included) of "$@",
  # then the MiB of page cache dirtied and written back while it ran
  local t0 t1 d0 w0 d1 w1
  read -r d0 w0 < <(pages)
  times >"$work/times0"
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  times >"$work/times1"
  read -r d1 w1 < <(pages)
  echo "$(echo "$t1 - $t0" | bc -l) $(echo "$(children_cpu "$work/times1") - \
    $(children_cpu "$work/times0")" | bc -l) $(((d1 - d0) / 256)) $(((w1 - w0) / 256))"
}

median() {  # median of column ${1:-1}
  awk -v c="${1:-1}" '{print $c}' | sort -g |
    awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'
}

peer_dir() { cp -a "$tree/app" "$work/peer/app"; }
peer_rsync() { rsync -a "$tree/app" "$work/peer/"; }
peer_scale() { cp -a "$scale/app" "$work/peer/app"; }
peer_tgz() { tar -xzf "$work/files.tgz" -C "$work/peer" && cp -a "$work/peer/app" "$work/dest/app"; }
peer_zip() { unzip -q "$work/files.zip" -d "$work/peer" && cp -a "$work/peer/app" "$work/dest/app"; }
peer_hooks() {
  for e in "${events[@]}"; do "$hooks/scripts/$e.sh" >>"$work/peer/hooks.log" 2>&1; done
}

compare() {  # compare <label> <target> <agent location> <type> <peer function> [runs]
  local label=$1 target=$2 location=$3 type=$4 peer=$5 count=${6:-$runs}
  echo "load average before the row: $(cut -d' ' -f1-3 /proc/loadavg)"
  fresh && deploy "$location" "$type" && fresh && $peer  # warm the page cache for both
  local agent_times=() peer_times=() baseline_times=()
  for ((r = 0; r < count; r++)); do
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
  printf '%-44s dirtied %5d MiB (%d written back)  peer %5d MiB (%d written back)\n' "" \
    "$(printf '%s\n' "${agent_times[@]}" | median 3)" "$(printf '%s\n' "${agent_times[@]}" | median 4)" \
    "$(printf '%s\n' "${peer_times[@]}" | median 3)" "$(printf '%s\n' "${peer_times[@]}" | median 4)"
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

memory_row() {  # memory_row <label> <command...>: the agent's largest RSS, PSS and USS, sampled
  local label=$1
  shift
  fresh
  local rss pss uss dirty
  python3 "$memory" run "$work/memory" "$@"
  read -r rss pss uss dirty <"$work/memory"
  printf '%-44s RSS %5.1f  PSS %5.1f  USS %5.1f (dirty %5.1f) MiB, largest of samples every 10 ms\n' \
    "$label" "$(echo "$rss / 1024" | bc -l)" "$(echo "$pss / 1024" | bc -l)" \
    "$(echo "$uss / 1024" | bc -l)" "$(echo "$dirty / 1024" | bc -l)"
}

# --- the table -----------------------------------------------------------------------------------
echo "background writeback starts at $(($(awk '$1 == "nr_dirty_background_threshold" {print $2}' \
  /proc/vmstat) / 256)) MiB of dirty pages (vm.dirty_background_ratio $(sysctl -n \
  vm.dirty_background_ratio))"
echo "deploy-local, medians of $runs runs, $files files ($(du -sh "$tree/app" | cut -f1))," \
  "copy_threads ${copy_threads:-default}, $(nproc) cores"
compare "$files files, directory bundle vs cp -a" "<= 1.3x" "$tree" directory peer_dir
compare "$files files, directory bundle vs rsync -a" "<= 0.9x" "$tree" directory peer_rsync
compare "$files files, tgz vs tar -xzf + cp -a" "<= 0.9x" "$work/files.tgz" tgz peer_tgz
compare "$files files, zip vs unzip -q + cp -a" "<= 0.9x" "$work/files.zip" zip peer_zip
if [ "$scale_files" -gt 0 ]; then
  compare "$scale_files files, directory bundle vs cp -a" "the $files-file ratio + 10%" \
    "$scale" directory peer_scale "$scale_runs"
fi
compare "nine trivial hooks vs sh loop" "no worse" "$hooks" directory peer_hooks

fresh
agent_kib=$(peak_kib "$agent" deploy-local --bundle-location "$work/big.tar" --type tar \
  --application-name bench)
fresh
peer_kib=$(peak_kib tar -xf "$work/big.tar" -C "$work/peer")
printf '%-44s agent %7.1f MiB  tar -xf %5.1f MiB (target <= 8 MiB)\n' \
  "$big_mib MiB tar bundle, peak RSS" "$(echo "$agent_kib / 1024" | bc -l)" \
  "$(echo "$peer_kib / 1024" | bc -l)"
for who in agent before; do
  bin=$agent
  if [ "$who" = before ]; then
    [ -n "$baseline" ] || continue
    bin=$baseline
  fi
  memory_row "$big_mib MiB tar bundle, $who" "$bin" deploy-local --bundle-location \
    "$work/big.tar" --type tar --application-name bench
  memory_row "$files files, directory bundle, $who" "$bin" deploy-local \
    --bundle-location "$tree" --type directory --application-name bench
done
# What loading the program alone costs: the floor under every row's RSS.
floor_kib=$(peak_kib "$agent" --version)
printf '%-44s agent %7.1f MiB\n' "peak RSS of 'velmora-agent --version'" \
  "$(echo "$floor_kib / 1024" | bc -l)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
