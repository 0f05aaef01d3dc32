#!/usr/bin/env bash
# Object download on loopback: the agent's BluvoClient beside `curl -o` for the same object from
# the same stand-in in the same run (target: at least 100% of curl's throughput), then a 1 GiB
# object streamed with the agent's peak RSS reported (target: at most 16 MB).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$root/${BUILD_DIR:-build-bench}/bench/download/velmora-bench-download
[ -x "$bin" ] || { echo "missing $bin (run scripts/bench)"; exit 1; }
work=$(mktemp -d)
size_mb=${BENCH_DOWNLOAD_MB:-256}
gib=$((1 << 30))

# The stand-in runs until its stdin closes; a FIFO held open by this script keeps it alive.
mkfifo "$work/stdin"
python3 "$root/tests/fakes/object_store.py" --key BENCHAKID:benchsecret --allow-unsigned \
  --zeros bkt obj $((size_mb << 20)) --zeros bkt big $gib <"$work/stdin" >"$work/port" &
server=$!
exec 3>"$work/stdin"
trap 'exec 3>&-; wait $server 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do grep -q PORT "$work/port" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/PORT/ {print $2}' "$work/port")
url=http://127.0.0.1:$port
export ULVAX_ACCESS_KEY_ID=BENCHAKID ULVAX_SECRET_ACCESS_KEY=benchsecret

# One wall-clock run of "$@" into a fresh output file, in seconds.
timed() {
  rm -f "$work/out"
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  python3 -c "print($t1 - $t0)"
}

# Both clients hit the same object from the same stand-in, turn about, so a change in the
# machine's load strikes both alike; a first unmeasured run warms the page cache. On a shared
# machine single runs scatter widely, so each side's median counts, not its luckiest run.
reps=${BENCH_DOWNLOAD_REPS:-7}
timed curl -sf -o "$work/out" "$url/bkt/obj" >/dev/null
peer=
agent=
for _ in $(seq "$reps"); do
  peer="$peer $(timed curl -sf -o "$work/out" "$url/bkt/obj")"
  agent="$agent $(timed "$bin" "$url" bkt obj "$work/out")"
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
peer=$(median $peer)
agent=$(median $agent)
rss_kib=$("$bin" "$url" bkt big "$work/out" | awk '/peak_rss_kib/ {print $2}')
big_size=$(stat -c %s "$work/out")
python3 - "$size_mb" "$peer" "$agent" "$rss_kib" "$big_size" <<'PY'
import sys
mb, peer, agent, rss, big = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
print("load average %s" % open("/proc/loadavg").read().split()[0])
print("download %d MiB on loopback: curl -o %.1f MiB/s, agent %.1f MiB/s, ratio %.0f%% (target >= 100%%)"
      % (mb, mb / peer, mb / agent, 100 * peer / agent))
print("1 GiB object streamed (%d bytes written): agent peak RSS %.1f MB (target <= 16 MB)"
      % (big, rss * 1024 / 1e6))
PY
