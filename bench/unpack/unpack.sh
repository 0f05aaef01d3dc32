#!/usr/bin/env bash
# Unpacking a 20,000-file tgz: the agent with the host tar and with its built-in reader, beside
# `tar -xzf` on the same archive in the same run. Targets: host tar within 1.2x, built-in within 2x.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$root/${BUILD_DIR:-build-bench}/bench/unpack/velmora-bench-unpack
[ -x "$bin" ] || { echo "missing $bin (run scripts/bench)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/bundle.tgz" <<'PY'
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as t:
    for n in range(20000):
        data = (b"line %d\n" % n) * 16
        i = tarfile.TarInfo("app/dir%03d/file%05d.txt" % (n % 200, n))
        i.size = len(data)
        t.addfile(i, io.BytesIO(data))
    i = tarfile.TarInfo("app/appspec.yml"); i.size = 4
    t.addfile(i, io.BytesIO(b"x: 1"))
PY
mkdir -p "$work/nobin"

best() {  # best of three wall-clock runs of "$@", in seconds
  local best=
  for _ in 1 2 3; do
    rm -rf "$work/out"
    mkdir -p "$work/out"
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    best=$(python3 -c "b='$best'; t=$t1-$t0; print(t if not b else min(float(b), t))")
  done
  echo "$best"
}

peer=$(best tar -xzf "$work/bundle.tgz" -C "$work/out")
host=$(best "$bin" "$work/bundle.tgz" "$work/out/deployment-archive" tgz)
builtin=$(best env PATH="$work/nobin" "$bin" "$work/bundle.tgz" "$work/out/deployment-archive" tgz)
python3 - "$peer" "$host" "$builtin" <<'PY'
import sys
peer, host, builtin = map(float, sys.argv[1:])
print("unpack 20,000-file tgz: tar -xzf %.3fs" % peer)
print("  agent, host tar     %.3fs  ratio %.2fx (target <= 1.2x)" % (host, host / peer))
print("  agent, built-in     %.3fs  ratio %.2fx (target <= 2.0x)" % (builtin, builtin / peer))
PY
