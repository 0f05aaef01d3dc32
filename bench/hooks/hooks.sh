#!/usr/bin/env bash
# Hook overhead and output capture of the agent, beside a plain shell running the same scripts.
#
# 1. Nine trivial hooks (one per standard lifecycle event), run ROUNDS times through the agent's
#    hook path and by a shell loop that appends each script's output to a file: the ratio of the
#    two times (target: at most 2).
# 2. One hook printing 1 MiB, then 100 MiB of output: the agent's peak memory for each (target:
#    flat, independent of the output size).
#
# Builds nothing: expects hook_bench in $BUILD_DIR (default build-bench, as scripts/bench builds).
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=${BUILD_DIR:-build-bench}/bench/hooks/hook_bench
if [[ ! -x $bench ]]; then
  echo "hooks bench: $bench not built (run scripts/bench hooks)" >&2
  exit 1
fi
rounds=${ROUNDS:-20}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
archive=$work/g-1/d-1/deployment-archive
mkdir -p "$archive/scripts"
events=(ApplicationStop BeforeBlockTraffic AfterBlockTraffic BeforeInstall AfterInstall
  ApplicationStart BeforeAllowTraffic AfterAllowTraffic ValidateService)
{
  echo "version: 0.0"
  echo "os: linux"
  echo "hooks:"
  for e in "${events[@]}"; do
    printf '  %s:\n    - location: scripts/%s.sh\n' "$e" "$e"
    printf '#!/bin/sh\necho "hook %s ran"\n' "$e" >"$archive/scripts/$e.sh"
    chmod +x "$archive/scripts/$e.sh"
  done
} >"$archive/appspec.yml"

agent_s=$("$bench" hooks "$work" "$rounds" | sed -n 's/^seconds=\([0-9.e-]*\).*/\1/p')

shell_log=$work/shell.log
start=$(date +%s.%N)
for ((r = 0; r < rounds; r++)); do
  for e in "${events[@]}"; do
    "$archive/scripts/$e.sh" >>"$shell_log" 2>&1
  done
done
end=$(date +%s.%N)
shell_s=$(echo "$end - $start" | bc -l)
printf 'nine hooks x %d: agent %.3f s, shell loop %.3f s, ratio %.2f (target <= 2)\n' \
  "$rounds" "$agent_s" "$shell_s" "$(echo "$agent_s / $shell_s" | bc -l)"

# Output capture: 100-byte lines, so the log's per-line work is exercised too.
flood=$work/flood
mkdir -p "$flood/g-1/d-1/deployment-archive"
cat >"$flood/g-1/d-1/deployment-archive/appspec.yml" <<'YAML'
version: 0.0
os: linux
hooks:
  ValidateService:
    - location: flood.sh
      timeout: 600
YAML
for mib in 1 100; do
  printf '#!/bin/sh\nyes "%s" | head -c %d\n' "$(printf '%099d' 0)" $((mib * 1048576)) \
    >"$flood/g-1/d-1/deployment-archive/flood.sh"
  chmod +x "$flood/g-1/d-1/deployment-archive/flood.sh"
  rm -rf "$flood/g-1/d-1/logs"
  line=$("$bench" flood "$flood" 1)
  printf '%3d MiB of output: %s\n' "$mib" "$line"
done
