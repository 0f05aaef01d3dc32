#!/usr/bin/env python3
"""Memory of a process as the host pays it, from /proc/<pid>/smaps_rollup.

RSS counts every page the process has mapped in, shared library pages included; PSS divides each
shared page among the processes that map it; USS (private, clean and dirty) is what the process
alone costs: what the host gets back when it ends. The clean part of USS is library and program
code no other process maps at that moment, so it moves with the neighbours; the dirty part (heap,
stacks, written data) is the process's own whatever runs beside it.

    memory.py pid PID        one sample of PID: "rss pss uss dirty" in KiB
    memory.py run OUT CMD... runs CMD, samples it every 10 ms, writes the largest of each
                             ("rss pss uss dirty" in KiB) to the file OUT; exits with CMD's
                             status
"""
import subprocess
import sys
import time


def sample(pid):
    """(RSS, PSS, USS, private dirty) of `pid` in KiB, or None when it has gone."""
    fields = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2] == "kB":
                    fields[parts[0].rstrip(":")] = int(parts[1])
    except OSError:
        return None
    if "Rss" not in fields:
        return None
    dirty = fields.get("Private_Dirty", 0)
    return (fields["Rss"], fields["Pss"], fields.get("Private_Clean", 0) + dirty, dirty)


def peak(command):
    """Runs `command`; (exit status, the largest RSS, PSS and USS seen) in KiB."""
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    most = (0, 0, 0, 0)
    while child.poll() is None:
        now = sample(child.pid)
        if now:
            most = tuple(max(a, b) for a, b in zip(most, now))
        time.sleep(0.01)
    return child.returncode, most


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "pid":
        now = sample(int(sys.argv[2]))
        if now is None:
            return 1
        print("%d %d %d %d" % now)
        return 0
    if len(sys.argv) > 3 and sys.argv[1] == "run":
        status, most = peak(sys.argv[3:])
        with open(sys.argv[2], "w") as f:
            f.write("%d %d %d %d\n" % most)
        return status
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
