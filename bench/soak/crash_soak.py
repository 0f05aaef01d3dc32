#!/usr/bin/env python3
"""Crash soak: a real `velmora-agent worker` against the soak stand-in of the commands service,
serving a stream of deployments (a tgz bundle from local disk, files installed, five hooks that
take a while), killed with SIGKILL at random moments and restarted after each kill.

    bench/soak/crash_soak.py [--agent build/velmora-agent] [--kills 100] [--seed N]
                             [--max-minutes 45]

Everything runs in a fresh temporary directory and on 127.0.0.1. The stand-in answers each
command the way the service does: the next command of a deployment once the previous one
succeeded, a new deployment after a failure, and the same command again when the agent vanished
before it acknowledged it (the service redelivers unacknowledged work; an acknowledged command it
leaves to its own time-out). At the end the agent is stopped with SIGTERM and the counts are
printed:

- kills by the phase they hit (poll, download, install, hook, report, idle);
- acknowledged without report: commands acknowledged that never got an accepted completion
  (must be 0);
- commands with two outcomes: commands reported both "Succeeded" and "Failed" (must be 0);
- duplicate successes: commands run twice and reported "Succeeded" twice (must be 0); a restart
  that sends a recorded outcome again, refused by the service as already completed, is counted
  apart as a repeated report;
- orphaned hook processes: processes of a hook still running a few seconds after the agent
  that ran them was killed and restarted (must be 0);
- tracking files left behind once the agent stopped (must be 0).
The exit status is 1 when any of the last five is not 0.
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from soak_service import SoakService  # noqa: E402

KEY, SECRET = "AKIDSOAK", "secret-soak"
HOST = "qrn:ulvax:iam::123456789012:user/soak"
LIFECYCLE = ("ApplicationStop", "DownloadBundle", "BeforeInstall", "Install", "AfterInstall",
             "ApplicationStart", "ValidateService")
PHASE = {"DownloadBundle": "download", "Install": "install"}
MARK = "VELMORA_SOAK_MARK"

HOOK = """#!/bin/sh
# Takes 0.2 to 1.4 seconds in short sleeps, so a kill often lands inside a hook; one run in four
# takes 8 seconds, longer than the agent gets to end what a killed agent left running.
r=$(od -An -N1 -tu1 /dev/urandom)
n=$(( r % 7 + 1 ))
[ $(( r % 4 )) -eq 0 ] && n=40
i=0
while [ $i -lt $n ]; do sleep 0.2; i=$((i + 1)); done
"""


def make_bundle(tmp):
    src = os.path.join(tmp, "bundle-src")
    os.makedirs(os.path.join(src, "scripts"))
    os.makedirs(os.path.join(src, "site"))
    # Enough files that unpacking and installing take a moment a kill can land in.
    for i in range(1500):
        with open(os.path.join(src, "site", "page-%d.html" % i), "w") as f:
            f.write("<p>page %d</p>\n" % i * 100)
    with open(os.path.join(src, "scripts", "hook.sh"), "w") as f:
        f.write(HOOK)
    os.chmod(os.path.join(src, "scripts", "hook.sh"), 0o755)
    hooks = "".join("  %s:\n    - location: scripts/hook.sh\n      timeout: 60\n" % e
                    for e in LIFECYCLE if e not in PHASE)
    with open(os.path.join(src, "appspec.yml"), "w") as f:
        f.write("version: 0.0\nos: linux\nfiles:\n  - source: site\n    destination: %s\n"
                "file_exists_behavior: OVERWRITE\nhooks:\n%s"
                % (os.path.join(tmp, "installed"), hooks))
    bundle = os.path.join(tmp, "bundle.tgz")
    with tarfile.open(bundle, "w:gz") as t:
        for name in sorted(os.listdir(src)):
            t.add(os.path.join(src, name), arcname=name)
    return bundle


def marked_processes():
    """Processes whose environment carries the soak's mark (the agent's and its hooks')."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read()
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except OSError:
            continue
        if (MARK + "=").encode() in env:
            found.append((int(pid), cmd))
    return found


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.tmp = tempfile.mkdtemp(prefix="velmora-crash-soak-")
        self.service = SoakService("--key", "%s:%s" % (KEY, SECRET), "--region", "us-east-1",
                                   "--seed", str(args.seed))
        self.service.soak(complete_delay=0.4)
        self.base = os.path.join(self.tmp, "pd", "Tandrel", "Velmora")
        self.tracking = os.path.join(self.base, "ongoing-deployment")
        self.bundle = make_bundle(self.tmp)
        onprem = os.path.join(self.tmp, "conf.onpremises.yml")
        with open(onprem, "w") as f:
            f.write("region: us-east-1\niam_user_qrn: %s\nulvax_access_key_id: %s\n"
                    "ulvax_secret_access_key: %s\n" % (HOST, KEY, SECRET))
        self.config = os.path.join(self.tmp, "conf.yml")
        with open(self.config, "w") as f:
            f.write("deploy_control_endpoint: %s\non_premises_config_file: %s\n"
                    "wait_between_runs: 1\nkill_agent_max_wait_time_seconds: 5\n"
                    "http_read_timeout: 5\nmax_revisions: 2\n" % (self.service.url(), onprem))
        self.env = dict(os.environ, PROGRAMDATA=os.path.join(self.tmp, "pd"),
                        HOME=os.path.join(self.tmp, "home"), VELMORA_DEVELOPER_MODE="true",
                        ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT="http://127.0.0.1:9")
        self.env[MARK] = self.tmp
        for name in ("ULVAX_REGION", "ULVAX_HOST_IDENTIFIER", "VELMORA_AGENT_CONFIG_FILE"):
            self.env.pop(name, None)
        self.agent = None
        self.issued = []
        self.phases = {}
        self.redelivered = 0
        self.orphans = 0
        self.orphan_samples = []
        self.deployments = 0
        self.crashes = 0

    # ---- agent -------------------------------------------------------------------------------

    def start(self):
        self.agent = subprocess.Popen([self.args.agent, "--config-file", self.config, "worker"],
                                      env=self.env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def check_alive(self):
        code = self.agent.poll()
        if code is not None:
            self.crashes += 1
            print("agent exited by itself with status %s; restarting" % code, flush=True)
            self.start()

    # ---- service view ------------------------------------------------------------------------

    def completes(self, hcid, stats=None):
        stats = stats or self.service.stats()
        return stats["completes"].get(hcid, [])

    def accepted(self, hcid, stats=None):
        return [status for status, code in self.completes(hcid, stats) if code == 200]

    def tracking_files(self):
        """The agent's records of commands in flight; the temporary file of a write the kill
        cut short is none."""
        if not os.path.isdir(self.tracking):
            return []
        return [name for name in os.listdir(self.tracking) if not name.startswith(".")]

    def phase_of(self, hcid, command):
        stats = self.service.stats()
        if hcid in stats["completing"]:
            return "report"
        if self.accepted(hcid, stats):
            return "idle"
        if not stats["acks"].get(hcid):
            return "poll"
        return PHASE.get(command, "hook")

    # ---- one command -------------------------------------------------------------------------

    def queue(self, deployment, hcid, command):
        self.service.queue_command(hcid, HOST, "dx-%d" % deployment, command)

    def run_command(self, deployment, command, kill_planned):
        """Issues one command and returns its accepted final status."""
        hcid = "hc-%d-%s" % (deployment, command)
        self.issued.append(hcid)
        self.queue(deployment, hcid, command)
        if kill_planned:
            self.kill_during(hcid, command)
        deadline = time.monotonic() + 120
        quiet_since = None
        while time.monotonic() < deadline:
            self.check_alive()
            stats = self.service.stats()
            accepted = self.accepted(hcid, stats)
            if accepted:
                return accepted[0]
            tracked = self.tracking_files()
            if hcid in stats["queued"] or hcid in stats["completing"] or tracked:
                quiet_since = None
            else:
                quiet_since = quiet_since or time.monotonic()
                if stats["acks"].get(hcid):
                    # Acknowledged, neither tracked nor reported: nothing will ever report it.
                    if time.monotonic() - quiet_since > 15:
                        return None
                elif time.monotonic() - quiet_since > 4:
                    # Taken off the queue and never acknowledged: the agent died before it
                    # acknowledged the command, and the service delivers it again.
                    self.redelivered += 1
                    self.queue(deployment, hcid, command)
                    quiet_since = None
            time.sleep(0.1)
        return None

    def kill_during(self, hcid, command):
        """Kills the agent once it is in a phase drawn at random for this command (its own work
        or its completion report), or at a random moment; restarts it."""
        target = self.rng.choice((PHASE.get(command, "hook"), "report", "any"))
        deadline = time.monotonic() + 15
        if target == "any":
            time.sleep(self.rng.uniform(0.0, 2.5))
        else:
            while time.monotonic() < deadline and self.phase_of(hcid, command) not in (
                    target, "idle"):
                time.sleep(0.02)
            if target == "hook":
                time.sleep(self.rng.uniform(0.0, 0.5))
        phase = self.phase_of(hcid, command)
        self.agent.kill()
        self.agent.wait()
        self.phases[phase] = self.phases.get(phase, 0) + 1
        self.start()
        self.count_orphans()

    def count_orphans(self):
        """Hook processes the killed agent left that are still running 5 seconds later. Those of
        the restarted agent (its descendants) do not count."""
        deadline = time.monotonic() + 5
        while True:
            left = [(pid, cmd) for pid, cmd in marked_processes()
                    if not self.descends_from(pid, self.agent.pid)]
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        for pid, cmd in left:
            self.orphans += 1
            if len(self.orphan_samples) < 5:
                self.orphan_samples.append(cmd)
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    @staticmethod
    def descends_from(pid, ancestor):
        while pid > 1:
            if pid == ancestor:
                return True
            try:
                with open("/proc/%d/stat" % pid) as f:
                    pid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                return False
        return False

    # ---- the soak ----------------------------------------------------------------------------

    def run(self):
        self.start()
        kills_left = self.args.kills
        stop_at = time.monotonic() + self.args.max_minutes * 60
        deployment = 0
        while kills_left > 0 and time.monotonic() < stop_at:
            deployment += 1
            self.deployments += 1
            document = {
                "DeploymentId": "d-%d" % deployment, "DeploymentGroupId": "g-soak",
                "DeploymentGroupName": "soak-group", "ApplicationName": "soak-app",
                "Revision": {"RevisionType": "Local File",
                             "LocalRevision": {"Location": self.bundle, "BundleType": "tgz"}}}
            self.service.set_specification("dx-%d" % deployment, {
                "DeploymentSystem": "Velmora", "DeploymentSpecification": {"GenericEnvelope": {
                    "Format": "JSON", "Payload": json.dumps(document)}}})
            for command in LIFECYCLE:
                kill = kills_left > 0 and self.rng.random() < 0.5
                kills_left -= kill
                status = self.run_command(deployment, command, kill)
                if status != "Succeeded":
                    break
            done = self.args.kills - kills_left
            if deployment % 5 == 0:
                print("deployment %d: %d kills so far" % (deployment, done), flush=True)
        # One clean deployment at the end: the agent still works after all that.
        deployment += 1
        self.deployments += 1
        self.service.set_specification("dx-%d" % deployment, {
            "DeploymentSystem": "Velmora", "DeploymentSpecification": {"GenericEnvelope": {
                "Format": "JSON", "Payload": json.dumps({
                    "DeploymentId": "d-%d" % deployment, "DeploymentGroupId": "g-soak",
                    "DeploymentGroupName": "soak-group", "ApplicationName": "soak-app",
                    "Revision": {"RevisionType": "Local File", "LocalRevision": {
                        "Location": self.bundle, "BundleType": "tgz"}}})}}})
        final = [self.run_command(deployment, c, False) for c in LIFECYCLE]
        self.agent.send_signal(signal.SIGTERM)
        exit_code = self.agent.wait(timeout=60)
        return self.report(exit_code, final)

    def report(self, exit_code, final):
        stats = self.service.stats()
        issued = sorted(set(self.issued))
        lost = [h for h in issued if stats["acks"].get(h) and not self.accepted(h, stats)]
        two_outcomes = [h for h in issued
                        if len({s for s, _ in self.completes(h, stats)}) > 1]
        duplicate = [h for h in issued if stats["acks"].get(h, 0) > 1 and
                     sum(1 for s, _ in self.completes(h, stats) if s == "Succeeded") > 1]
        repeated = sum(1 for h in issued for s, code in self.completes(h, stats)[1:]
                       if code != 200 and s == self.completes(h, stats)[0][0])
        outcomes = {}
        for h in set(self.issued):
            for status in self.accepted(h, stats)[:1]:
                outcomes[status] = outcomes.get(status, 0) + 1
        refused = sum(1 for h in set(self.issued) for _, code in self.completes(h, stats)
                      if code != 200)
        left = os.listdir(self.tracking) if os.path.isdir(self.tracking) else []
        print()
        print("deployments             %d" % self.deployments)
        print("commands issued         %d (%s)" % (len(set(self.issued)), ", ".join(
            "%s %d" % kv for kv in sorted(outcomes.items()))))
        print("kills                   %d (%s)" % (sum(self.phases.values()), ", ".join(
            "%s %d" % kv for kv in sorted(self.phases.items()))))
        print("agent exits on its own  %d" % self.crashes)
        print("redelivered (killed before the acknowledgement)  %d" % self.redelivered)
        print("completions refused as duplicates     %d" % refused)
        print("repeated reports of a recorded outcome %d" % repeated)
        print("final deployment        %s" % " ".join(str(s) for s in final))
        print("exit status at SIGTERM  %s" % exit_code)
        print("acknowledged without report %d %s" % (len(lost), lost[:5]))
        print("commands with two outcomes  %d %s" % (len(two_outcomes), two_outcomes[:5]))
        print("duplicate successes     %d %s" % (len(duplicate), duplicate[:5]))
        print("orphaned hook processes %d %s" % (self.orphans, self.orphan_samples))
        print("tracking files left     %d %s" % (len(left), left[:5]))
        bad = (lost or two_outcomes or duplicate or self.orphans or left or exit_code != 0 or
               self.crashes)
        return 1 if bad else 0

    def close(self):
        if self.agent and self.agent.poll() is None:
            self.agent.kill()
            self.agent.wait()
        for pid, _ in marked_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.service.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", default=os.path.join(HERE, "..", "..", "build",
                                                        "velmora-agent"))
    parser.add_argument("--kills", type=int, default=100)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--max-minutes", type=float, default=45)
    args = parser.parse_args()
    print("crash soak: %d kills, seed %d" % (args.kills, args.seed), flush=True)
    soak = Soak(args)
    try:
        return soak.run()
    finally:
        soak.close()


if __name__ == "__main__":
    sys.exit(main())
