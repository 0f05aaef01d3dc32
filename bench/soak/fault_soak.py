#!/usr/bin/env python3
"""Fault soak: a real `velmora-agent worker` against a commands stand-in that answers a random mix
of 429s, 5xx replies, garbage, truncated JSON, 50 MB bodies, stalls past the client's time limit
and connection resets, while deployments keep flowing; then the faults stop and one more
deployment must succeed.

    bench/soak/fault_soak.py [--agent build/velmora-agent] [--minutes 10] [--rate 0.5]
                             [--seed N]

Everything runs in a fresh temporary directory and on 127.0.0.1. Every 5 seconds it prints the
agent's resident memory, the CPU time it used in those 5 seconds, and the requests and faults so
far. At the end it prints the CPU the agent used over 20 idle seconds with one poll a second, the
memory of the first and last minute, and the deployments' outcomes (a command whose completion
the faults kept from the service through three issues counts as never through). The exit status is 1 when the
agent exited on its own, its memory grew by more than 25% from the first to the last minute, or
the deployment after the faults did not succeed.
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from soak_service import KINDS, SoakService  # noqa: E402
from crash_soak import HOST, KEY, LIFECYCLE, SECRET  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Deployments(threading.Thread):
    """Issues the lifecycle of one deployment after another, each command once the previous one
    was reported, re-issuing a command that got lost in the faults."""

    def __init__(self, service, revision):
        super().__init__(daemon=True)
        self.service = service
        self.revision = revision
        self.stop = threading.Event()
        self.outcomes = {}
        self.number = 0

    def deploy(self, patience):
        self.number += 1
        dx = "dx-%d" % self.number
        self.service.set_specification(dx, {
            "DeploymentSystem": "Velmora", "DeploymentSpecification": {"GenericEnvelope": {
                "Format": "JSON", "Payload": json.dumps({
                    "DeploymentId": "d-%d" % self.number, "DeploymentGroupId": "g-fault",
                    "DeploymentGroupName": "fault-group", "ApplicationName": "fault-app",
                    "Revision": {"RevisionType": "Local Directory", "LocalRevision": {
                        "Location": self.revision, "BundleType": "directory"}}})}}})
        results = []
        for command in LIFECYCLE:
            hcid = "hc-%d-%s" % (self.number, command)
            status = None
            for _ in range(3):
                if hcid not in self.service.stats()["queued"]:
                    self.service.queue_command(hcid, HOST, dx, command)
                deadline = time.monotonic() + patience
                while status is None and time.monotonic() < deadline and not self.stop.is_set():
                    time.sleep(0.3)
                    completes = self.service.stats()["completes"].get(hcid, [])
                    accepted = [s for s, code in completes if code == 200]
                    status = accepted[0] if accepted else None
                if status or self.stop.is_set():
                    break
            results.append(status)
            self.outcomes[status] = self.outcomes.get(status, 0) + 1
            if status != "Succeeded":
                break
        return results

    def run(self):
        while not self.stop.is_set():
            self.deploy(patience=60)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", default=os.path.join(HERE, "..", "..", "build",
                                                        "velmora-agent"))
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--rate", type=float, default=0.5)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    print("fault soak: %.1f minutes of faults at rate %.2f, seed %d"
          % (args.minutes, args.rate, args.seed), flush=True)

    tmp = tempfile.mkdtemp(prefix="velmora-fault-soak-")
    service = SoakService("--key", "%s:%s" % (KEY, SECRET), "--region", "us-east-1",
                          "--seed", str(args.seed))
    agent = None
    try:
        revision = os.path.join(tmp, "revision")
        os.makedirs(os.path.join(revision, "scripts"))
        with open(os.path.join(revision, "scripts", "hook.sh"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(revision, "scripts", "hook.sh"), 0o755)
        hooks = "".join("  %s:\n    - location: scripts/hook.sh\n" % e for e in LIFECYCLE
                        if e not in ("DownloadBundle", "Install"))
        with open(os.path.join(revision, "appspec.yml"), "w") as f:
            f.write("version: 0.0\nos: linux\nhooks:\n" + hooks)
        onprem = os.path.join(tmp, "conf.onpremises.yml")
        with open(onprem, "w") as f:
            f.write("region: us-east-1\niam_user_qrn: %s\nulvax_access_key_id: %s\n"
                    "ulvax_secret_access_key: %s\n" % (HOST, KEY, SECRET))
        config = os.path.join(tmp, "conf.yml")
        with open(config, "w") as f:
            f.write("deploy_control_endpoint: %s\non_premises_config_file: %s\n"
                    "wait_between_runs: 1\nkill_agent_max_wait_time_seconds: 5\n"
                    "http_read_timeout: 3\nmax_revisions: 2\n" % (service.url(), onprem))
        env = dict(os.environ, PROGRAMDATA=os.path.join(tmp, "pd"),
                   HOME=os.path.join(tmp, "home"), VELMORA_DEVELOPER_MODE="true",
                   ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT="http://127.0.0.1:9")
        for name in ("ULVAX_REGION", "ULVAX_HOST_IDENTIFIER", "VELMORA_AGENT_CONFIG_FILE"):
            env.pop(name, None)

        service.soak(fault_rate=args.rate, kinds=list(KINDS), stall=5)
        agent = subprocess.Popen([args.agent, "--config-file", config, "worker"], env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        flow = Deployments(service, revision)
        flow.start()

        print("%6s %9s %7s %9s  %s" % ("t[s]", "rss[KiB]", "cpu[s]", "requests", "faults"))
        samples = []
        start = time.monotonic()
        last_cpu = cpu_seconds(agent.pid)
        crashed = None
        while time.monotonic() - start < args.minutes * 60:
            time.sleep(5)
            if agent.poll() is not None:
                crashed = agent.returncode
                break
            cpu = cpu_seconds(agent.pid)
            rss = rss_kib(agent.pid)
            stats = service.stats()
            t = time.monotonic() - start
            samples.append((t, rss))
            print("%6.0f %9d %7.2f %9d  %s" % (
                t, rss, cpu - last_cpu, sum(stats["operations"].values()) +
                sum(stats["faults"].values()),
                " ".join("%s=%d" % kv for kv in sorted(stats["faults"].items()))), flush=True)
            last_cpu = cpu

        flow.stop.set()
        flow.join(timeout=120)
        service.soak(fault_rate=0)
        final = []
        idle_cpu = None
        if crashed is None:
            # Whatever the faults left half done is delivered again; then one clean deployment.
            time.sleep(8)
            flow.stop.clear()
            final = flow.deploy(patience=60)
            before = cpu_seconds(agent.pid)
            time.sleep(20)
            idle_cpu = cpu_seconds(agent.pid) - before
            if agent.poll() is not None:
                crashed = agent.returncode

        print()
        first = [r for t, r in samples if t <= 60]
        last = [r for t, r in samples if t >= samples[-1][0] - 60] if samples else []
        growth = (max(last) / max(first) - 1) * 100 if first and last else 0.0
        stats = service.stats()
        print("requests answered       %d, faults %d (%s)" % (
            sum(stats["operations"].values()), sum(stats["faults"].values()),
            ", ".join("%s %d" % kv for kv in sorted(stats["faults"].items()))))
        print("commands under faults   %s" % ", ".join(
            "%s %d" % (k or "never through (issued 3 times)", v) for k, v in sorted(flow.outcomes.items(),
                                                          key=lambda kv: str(kv[0]))))
        print("rss first minute        max %d KiB" % (max(first) if first else 0))
        print("rss last minute         max %d KiB (%+.1f%%)" % (max(last) if last else 0,
                                                                growth))
        print("idle cpu over 20 s      %s" % ("%.2f s" % idle_cpu if idle_cpu is not None
                                              else "-"))
        print("agent exited by itself  %s" % ("no" if crashed is None else
                                              "yes, status %s" % crashed))
        print("deployment after faults %s" % " ".join(str(s) for s in final))
        ok = crashed is None and growth <= 25 and final and all(s == "Succeeded" for s in final)
        return 0 if ok else 1
    finally:
        if agent and agent.poll() is None:
            agent.send_signal(signal.SIGTERM)
            try:
                agent.wait(timeout=30)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait()
        service.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
