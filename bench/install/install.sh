#!/usr/bin/env bash
# Installing a 20,000-file revision (200 directories of small files) with the agent's installer,
# beside `cp -a` of the same tree in the same run. Target: at most 1.5x. Also prints the planning
# time for 20,000 and 40,000 files, which should grow no faster than linearly.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$root/${BUILD_DIR:-build-bench}/bench/install/velmora-bench-install
[ -x "$bin" ] || { echo "missing $bin (run scripts/bench)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_tree() {  # make_tree <dir> <files>
  python3 - "$1" "$2" <<'PY'
import os, sys
top, count = sys.argv[1], int(sys.argv[2])
for n in range(count):
    d = os.path.join(top, "dir%03d" % (n % 200))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%05d.txt" % n), "wb") as f:
        f.write((b"line %d\n" % n) * 16)
PY
}
make_tree "$work/tree20k" 20000
make_tree "$work/tree40k" 40000

best() {  # best of three wall-clock runs of "$@", in seconds, each into an empty $work/out
  local best=
  for _ in 1 2 3; do
    rm -rf "$work/out"
    mkdir -p "$work/out/instructions"
    sync
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    best=$(python3 -c "b='$best'; t=$t1-$t0; print(t if not b else min(float(b), t))")
  done
  echo "$best"
}

peer=$(best cp -a "$work/tree20k" "$work/out/app")
agent=$(best "$bin" install "$work/tree20k" "$work/out/instructions" "$work/out/app")
[ "$(find "$work/out/app" -type f | wc -l)" -eq 20000 ] || { echo "install incomplete"; exit 1; }
plan20=$("$bin" plan "$work/tree20k" "$work/out/planned")
plan40=$("$bin" plan "$work/tree40k" "$work/out/planned")
rm -rf "$work/out"
python3 - "$peer" "$agent" "$plan20" "$plan40" <<'PY'
import sys
peer, agent = float(sys.argv[1]), float(sys.argv[2])
p20, n20 = sys.argv[3].split()
p40, n40 = sys.argv[4].split()
print("install 20,000 small files: cp -a %.3fs" % peer)
print("  agent installer      %.3fs  ratio %.2fx (target <= 1.5x)" % (agent, agent / peer))
print("  planning: %s instructions %.3fs, %s instructions %.3fs (growth %.2fx for 2x files)"
      % (n20, float(p20), n40, float(p40), float(p40) / max(float(p20), 1e-9)))
PY
