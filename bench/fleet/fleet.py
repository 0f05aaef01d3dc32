"""A fleet of real `velmora-agent worker` processes against one commands stand-in on loopback.

    python3 bench/fleet/fleet.py --agents 50 [--idle 120] [--outage 60] [--rate 50]

Each agent has its own data directory, HOME and on-premises identity. Phases, each printed:
1. idle: polls per second per agent and in all, RSS, PSS and USS (private) and CPU per agent and
   in all (with many agents their shared library pages are shared among them too: the idle
   worker's own USS and PSS are those of --agents 1);
2. deployment: every agent gets DownloadBundle (its own small zip from the object-store
   stand-in), Install and two hooks; the time until every agent has completed all four, the
   throttled replies (429) the stand-in sent and the retries they caused, and the RSS the agents
   keep once idle again;
3. outages: the service resets every connection for --outage seconds; then (hold) it holds every
   request for the first half of the outage, resets them all at once and every new one for the
   second half, so the whole fleet fails at the same instant; after each, how spread the agents'
   first successful polls are (a fleet that comes back in lockstep hammers the service).
The stand-in's own busy time is printed beside the wall time, to show it is not the bottleneck.
Everything listens on 127.0.0.1; the agents are stopped at the end.
"""

import argparse
import collections
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))
import fakeserver  # noqa: E402

sys.path.insert(0, os.path.join(HERE, ".."))
import memory  # noqa: E402

KEY, SECRET, REGION = "AKIDFLEET", "fleet-secret", "us-east-1"
HOOKS = ("ApplicationStart", "ValidateService")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def control(service, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(service.url() + path, data=data,
                                     method="GET" if data is None else "POST")
    with urllib.request.urlopen(request, timeout=30) as reply:
        return json.loads(reply.read())


def host_id(n):
    return "qrn:ulvax:iam::123456789012:user/fleet-%04d" % n


def make_bundle(path, destination):
    with zipfile.ZipFile(path, "w") as z:
        hooks = "".join("  %s:\n    - location: scripts/hook.sh\n      timeout: 60\n" % h
                        for h in HOOKS)
        z.writestr("appspec.yml", "version: 0.0\nos: linux\nfiles:\n  - source: site\n"
                   "    destination: %s\nhooks:\n%s" % (destination, hooks))
        for n in range(20):
            z.writestr("site/page%02d.html" % n, "<p>page %d</p>\n" % n * 50)
        info = zipfile.ZipInfo("scripts/hook.sh")
        info.external_attr = 0o755 << 16
        z.writestr(info, "#!/bin/sh\necho \"$LIFECYCLE_EVENT done\"\n")


def proc_sample(pids):
    """(RSS, CPU seconds, PSS, USS, USS's dirty part) per live pid, memory in KiB."""
    out = {}
    for pid in pids:
        try:
            kib = memory.sample(pid)
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if kib:
                out[pid] = (kib[0], (int(fields[11]) + int(fields[12])) / CLOCK_TICKS, kib[1],
                            kib[2], kib[3])
        except OSError:
            pass
    return out


def deploy(service, args, agents):
    """Queues one deployment per agent and prints how long the fleet takes to finish them."""
    stats0 = control(service, "/__stats")
    t0 = time.monotonic()
    for n in range(args.agents):
        execution = "dx-%04d" % n
        document = {"DeploymentId": "d-%04d" % n, "DeploymentGroupId": "g-fleet",
                    "DeploymentGroupName": "fleet", "ApplicationName": "fleet-app",
                    "Revision": {"RevisionType": "Bluvo", "BluvoRevision": {
                        "Bucket": "fleet", "Key": "bundle-%04d.zip" % n,
                        "BundleType": "zip"}}}
        reply = {"DeploymentSystem": "Velmora", "DeploymentSpecification": {
            "GenericEnvelope": {"Format": "JSON", "Payload": json.dumps(document)}}}
        commands = [{"HostCommandIdentifier": "hc-%04d-%d" % (n, i),
                     "HostIdentifier": host_id(n), "DeploymentExecutionId": execution,
                     "CommandName": name}
                    for i, name in enumerate(("DownloadBundle", "Install") + HOOKS)]
        control(service, "/__queue", {"host": host_id(n), "commands": commands,
                                      "specifications": {execution: reply}})
    while True:
        stats = control(service, "/__stats")
        done = stats["completed"] - stats0["completed"]
        expected = 4 * sum(agent.poll() is None for agent in agents)
        if done >= expected or time.monotonic() - t0 > 1800:
            break
        time.sleep(1)
    elapsed = time.monotonic() - t0
    calls = sum(stats["calls"].values()) - sum(stats0["calls"].values())
    throttled = stats["throttled"] - stats0["throttled"]
    print("deployment (download, install, %d hooks) on every agent: %.1f s, %d of %d commands"
          " completed %s" % (len(HOOKS), elapsed, done, expected,
                             json.dumps(stats["completions"])))
    for failure in stats["failures"]:
        print("  failed: %s" % json.dumps(failure))
    print("  service calls %d, of them throttled (429) and retried by the agents %d" %
          (calls, throttled))
    print("  stand-in busy %.1f s of %.1f s wall (%.0f%%)" %
          (stats["busy_seconds"] - stats0["busy_seconds"], elapsed,
           100 * (stats["busy_seconds"] - stats0["busy_seconds"]) / elapsed))


def outage(service, args, mode):
    """Runs one outage and prints how spread the agents' first polls after it are."""
    control(service, "/__outage",
            {"seconds": args.outage, "hold": args.outage / 2 if mode == "hold" else 0})
    outage_end = time.time() + args.outage
    time.sleep(args.outage)
    deadline = time.monotonic() + 100  # the longest back-off step is 90 s
    while True:
        stats = control(service, "/__stats")
        firsts = sorted(
            polls[0] - outage_end
            for polls in ([t for t in stats["polls"].get(host_id(n), []) if t >= outage_end]
                          for n in range(args.agents))
            if polls)
        if len(firsts) == args.agents or time.monotonic() > deadline:
            break
        time.sleep(1)
    what = {"reset": "connections reset",
            "hold": "requests held for half of it, then all reset at once"}[mode]
    if not firsts:
        print("after a %.0f s outage (%s): no agent polled again within 100 s" %
              (args.outage, what))
        return
    per_second = collections.Counter(int(t) for t in firsts)
    print("after a %.0f s outage (%s): %d of %d agents back; first polls %.1f..%.1f s after it"
          " ended (spread %.1f s), busiest second %d polls" %
          (args.outage, what, len(firsts), args.agents, firsts[0], firsts[-1],
           firsts[-1] - firsts[0], max(per_second.values())))
    # Let every agent finish its back-off step before the next phase.
    time.sleep(30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agents", type=int, default=50)
    parser.add_argument("--idle", type=float, default=120)
    parser.add_argument("--outage", type=float, default=60)
    parser.add_argument("--rate", type=float, default=50)
    parser.add_argument("--outage-modes", default="reset,hold",
                        help="reset: connections reset for the outage; hold: requests held for"
                        " its first half, then all reset at once")
    parser.add_argument("--no-deployment", action="store_true",
                        help="skip the deployment phase (for a quick look at the outages)")
    parser.add_argument("--agent", default=os.environ.get("VELMORA_AGENT_BIN",
                                                          os.path.join(ROOT, "build",
                                                                       "velmora-agent")))
    args = parser.parse_args()
    # An interrupted bench still stops its agents and removes their directories.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = tempfile.mkdtemp(prefix="velmora-fleet.")
    agents = []
    stand_ins = []
    try:
        objects = []
        for n in range(args.agents):
            bundle = os.path.join(work, "bundle-%04d.zip" % n)
            make_bundle(bundle, os.path.join(work, "apps", "%04d" % n))
            objects += ["--object", "fleet", "bundle-%04d.zip" % n, bundle]
        store = fakeserver.Fake("object_store.py", "--key", "%s:%s" % (KEY, SECRET),
                                "--region", REGION, *objects)
        stand_ins.append(store)
        service = fakeserver.Fake(os.path.join(HERE, "fleet_service.py"), "--rate",
                                  str(args.rate), "--burst", str(int(args.rate)))
        stand_ins.append(service)
        for n in range(args.agents):
            home = os.path.join(work, "agent-%04d" % n)
            os.makedirs(os.path.join(home, "home"))
            onprem = os.path.join(home, "conf.onpremises.yml")
            with open(onprem, "w") as f:
                f.write("region: %s\niam_user_qrn: %s\nulvax_access_key_id: %s\n"
                        "ulvax_secret_access_key: %s\n" % (REGION, host_id(n), KEY, SECRET))
            config = os.path.join(home, "conf.yml")
            with open(config, "w") as f:
                f.write("deploy_control_endpoint: %s\non_premises_config_file: %s\n"
                        % (service.url(), onprem))
            env = {k: v for k, v in os.environ.items()
                   if not k.startswith(("ULVAX_", "VELMORA_"))}
            env.update(PROGRAMDATA=os.path.join(home, "pd"), HOME=os.path.join(home, "home"),
                       VELMORA_DEVELOPER_MODE="true", ULVAX_ENDPOINT_URL_BLUVO=store.url(),
                       ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT="http://127.0.0.1:9")
            agents.append(subprocess.Popen([args.agent, "--config-file", config, "worker"],
                                           env=env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        pids = [a.pid for a in agents]
        print("fleet of %d agents, service rate limit %.0f requests/s" % (args.agents, args.rate))

        # 1. Idle: skip the start-up (crash recovery, first poll), then measure a window.
        time.sleep(10)
        ended = sum(agent.poll() is not None for agent in agents)
        if ended:
            print("%d agents ended at start-up (see their logs)" % ended)
        before, stats0, t0 = proc_sample(pids), control(service, "/__stats"), time.monotonic()
        time.sleep(args.idle)
        after, stats1, t1 = proc_sample(pids), control(service, "/__stats"), time.monotonic()
        window = t1 - t0
        polls = stats1["calls"].get("PollHostCommand", 0) - stats0["calls"].get(
            "PollHostCommand", 0)
        rss = [after[p][0] for p in after]
        cpu = [after[p][1] - before[p][1] for p in after if p in before]
        print("idle %.0f s: %.3f polls/s per agent, %.2f polls/s in all" %
              (window, polls / window / args.agents, polls / window))
        print("  RSS per agent: median %.1f MiB, max %.1f MiB; in all %.1f MiB" %
              (statistics.median(rss) / 1024, max(rss) / 1024, sum(rss) / 1024))
        for name, column in (("PSS", 2), ("USS", 3), ("USS, dirty part", 4)):
            kib = [after[p][column] for p in after]
            print("  %s per agent: median %.1f MiB, max %.1f MiB; in all %.1f MiB" %
                  (name, statistics.median(kib) / 1024, max(kib) / 1024, sum(kib) / 1024))
        print("  CPU per agent: median %.4f%%, max %.4f%%; in all %.3f%% of one core" %
              (100 * statistics.median(cpu) / window, 100 * max(cpu) / window,
               100 * sum(cpu) / window))

        # 2. One deployment per agent, then what the idle agents keep of it.
        if not args.no_deployment:
            deploy(service, args, agents)
            time.sleep(10)
            again = proc_sample(pids).values()
            print("  idle again after it, per agent: RSS median %.1f MiB, max %.1f MiB; PSS "
                  "median %.1f MiB; USS median %.1f MiB (dirty %.1f MiB)" %
                  (statistics.median(s[0] for s in again) / 1024,
                   max(s[0] for s in again) / 1024, statistics.median(s[2] for s in again) / 1024,
                   statistics.median(s[3] for s in again) / 1024,
                   statistics.median(s[4] for s in again) / 1024))

        # 3. Outages, then how the fleet comes back.
        for mode in filter(None, args.outage_modes.split(",")):
            outage(service, args, mode)
    finally:
        for agent in agents:
            if agent.poll() is None:
                agent.send_signal(signal.SIGTERM)
        for agent in agents:
            try:
                agent.wait(timeout=30)
            except subprocess.TimeoutExpired:
                agent.kill()
        for stand_in in stand_ins:
            stand_in.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
