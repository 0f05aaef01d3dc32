"""velmora-agent.exe worker under Wine against the commands-service, object-store and
instance-metadata stand-ins on 127.0.0.1: a whole deployment of the Windows sample from
DownloadBundle through ValidateService with every request signed, then the agent killed in the
middle of a hook and the crash-recovery report after its restart."""

import json
import os
import random
import shutil
import signal
import tarfile
import tempfile
import unittest

import wine_agent
from agent_harness import wait_for
from fakes import fakeserver
from fakes.commands_service import CommandsService
from wine_agent import WineAgent, winpath

ROLE = "windows-worker-role"
KEY = "AKIDWINDOWSWORKER"
SECRET = "windows-worker-secret"
TOKEN = "windows-worker-session-token"
REGION = "eu-west-3"
HOST = "qrn:ulvax:nimbrel:eu-west-3:210987654321:instance/i-0feedface0000002"
RESTART_DIAGNOSTICS = ('{"error_code":7,"log":"","message":"Failed: Failing in-progress lifecycle '
                       'event after an agent restart.","script_name":""}')
EVENTS = ["ApplicationStop", "DownloadBundle", "BeforeInstall", "Install", "AfterInstall",
          "ApplicationStart", "ValidateService"]


def setUpModule():
    if wine_agent.SKIP_REASON is None:
        wine_agent.keep_wine_running()


@unittest.skipIf(wine_agent.SKIP_REASON, wine_agent.SKIP_REASON)
class WorkerWindowsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmora-win-worker-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.agent = WineAgent(self.tmp)
        self.target = os.path.join(self.tmp, "app")
        # The sample, with an AfterAllowTraffic hook that runs until the agent is killed.
        self.ping_count = random.randrange(100000, 999999)
        self.started = os.path.join(self.tmp, "linger-started.txt")
        revision = wine_agent.sample_revision(os.path.join(self.tmp, "revision"),
                                              winpath(self.target))
        with open(os.path.join(revision, "scripts", "linger.bat"), "w", newline="\r\n") as f:
            f.write("@echo off\necho started>\"%s\"\nping -n %d 127.0.0.1 >nul\n"
                    % (winpath(self.started), self.ping_count))
        self.addCleanup(wine_agent.kill_processes, "ping", str(self.ping_count))
        appspec = os.path.join(revision, "appspec.yml")
        with open(appspec) as f:
            text = f.read()
        with open(appspec, "w") as f:
            f.write(text.replace("  AfterAllowTraffic:\n    - location: scripts\\record_event.bat",
                                 "  AfterAllowTraffic:\n    - location: scripts\\linger.bat"))
        bundle = os.path.join(self.tmp, "sample.tgz")
        with tarfile.open(bundle, "w:gz") as t:
            for name in os.listdir(revision):
                t.add(os.path.join(revision, name), name)

        self.imds = fakeserver.Fake("imds.py", "--region", REGION, "--account-id", "210987654321",
                                    "--instance-id", "i-0feedface0000002", "--role", ROLE,
                                    "--access-key-id", KEY, "--secret-access-key", SECRET,
                                    "--session-token", TOKEN, "--require-token")
        self.addCleanup(self.imds.stop)
        self.store_log = os.path.join(self.tmp, "store.log")
        self.store = fakeserver.Fake("object_store.py", "--key", "%s:%s:%s" % (KEY, SECRET, TOKEN),
                                     "--region", REGION, "--object", "win-bucket", "app/sample.tgz",
                                     bundle, "--log", self.store_log)
        self.addCleanup(self.store.stop)
        self.service = CommandsService("--key", "%s:%s:%s" % (KEY, SECRET, TOKEN),
                                       "--region", REGION)
        self.addCleanup(self.service.stop)
        self.config = os.path.join(self.tmp, "conf.yml")
        with open(self.config, "w") as f:
            f.write("deploy_control_endpoint: %s\nwait_between_runs: 1\n"
                    "kill_agent_max_wait_time_seconds: 5\nhttp_read_timeout: 10\nverbose: true\n"
                    % self.service.url())
        self.agent.env.update(VELMORA_DEVELOPER_MODE="true",
                              ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT=self.imds.url(),
                              ULVAX_ENDPOINT_URL_BLUVO=self.store.url())
        self.service.set_specification("dx-win", {
            "DeploymentSystem": "Velmora",
            "DeploymentSpecification": {"GenericEnvelope": {"Format": "JSON", "Payload": json.dumps({
                "DeploymentId": "d-win",
                "DeploymentGroupId": "g-win",
                "DeploymentGroupName": "windows-group",
                "ApplicationName": "windows-app",
                "Revision": {"RevisionType": "Bluvo",
                             "BluvoRevision": {"Bucket": "win-bucket", "Key": "app/sample.tgz",
                                               "BundleType": "tgz"}},
            })}}})

    def start_worker(self):
        process = self.agent.start("--config-file", winpath(self.config), "worker")
        self.addCleanup(self.stop, process)
        return process

    def worker_pids(self):
        """The agent's own process (the started one is cmd.exe, its parent)."""
        return wine_agent.wine_processes("velmora-agent.exe", "worker", self.tmp.split("/")[-1])

    def stop(self, process):
        for pid in self.worker_pids():
            os.kill(pid, signal.SIGKILL)
        if process.poll() is None:
            process.kill()
        process.wait()

    def completions(self):
        return [(c["request"]["HostCommandIdentifier"], c["request"]["CommandStatus"])
                for c in self.service.calls("PutHostCommandComplete")]

    def run_command(self, number, event):
        """Queues one host command and waits for its completion report."""
        self.service.queue_command("hc-%d" % number, HOST, "dx-win", event)
        try:
            return wait_for(lambda: len(self.completions()) > number
                            and self.completions()[number], timeout=180.0)
        except AssertionError:
            self.fail("%s was not completed: %s" % (event, self.log_text()[-4000:]))

    def log_text(self):
        try:
            with open(os.path.join(self.agent.base, "log", "velmora-agent.log"),
                      encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_a_whole_deployment_then_a_crash_in_a_hook_and_the_report_after_restart(self):
        process = self.start_worker()
        for number, event in enumerate(EVENTS):
            self.assertEqual(self.run_command(number, event), ("hc-%d" % number, "Succeeded"),
                             (event, self.service.calls("PutHostCommandComplete")[-1]))
        calls = [c for c in self.service.calls() if not c["operation"].startswith("IMDS")]
        self.assertTrue(all(c["signature_ok"] and c["access_key_id"] == KEY for c in calls),
                        [c["reason"] for c in calls if not c["signature_ok"]])
        with open(self.store_log) as f:
            self.assertEqual(f.read().splitlines(), ["GET /win-bucket/app/sample.tgz SIGNED"])
        with open(os.path.join(self.target, "status.html")) as f:
            page = f.read()
        self.assertIn('<p id="state">running</p>', page)
        self.assertIn("<h1>windows-app</h1>", page)
        self.assertIn("Version 1.0.0, deployment d-win in group windows-group.", page)
        # No tar program under Wine: the built-in reader unpacked the bundle.
        self.assertIn("System tar binary not found, using native tar extraction", self.log_text())

        self.service.queue_command("hc-linger", HOST, "dx-win", "AfterAllowTraffic")
        tracking = os.path.join(self.agent.base, "ongoing-deployment", "d-win")
        wait_for(lambda: os.path.exists(self.started) and os.path.exists(tracking), timeout=120.0)
        with open(tracking) as f:
            self.assertEqual(f.read().splitlines()[0], "hc-linger")
        # Killed while cmd.exe is still creating ping, the agent would leave Wine's half-made
        # process behind: it is killed once the hook's ping runs.
        wait_for(lambda: wine_agent.running_wine_processes("ping", str(self.ping_count)),
                 timeout=120.0)
        (pid,) = self.worker_pids()
        os.kill(pid, signal.SIGKILL)
        process.wait(timeout=60)
        self.assertEqual(len(self.completions()), len(EVENTS))
        # The hook's job ended with the agent: nothing of it runs on.
        wait_for(lambda: not wine_agent.wine_processes("ping", str(self.ping_count)),
                 timeout=60.0)

        self.start_worker()
        report = wait_for(lambda: [c for c in self.service.calls("PutHostCommandComplete")
                                   if c["request"]["HostCommandIdentifier"] == "hc-linger"],
                          timeout=120.0)
        self.assertEqual(report[0]["request"]["CommandStatus"], "Failed")
        self.assertTrue(report[0]["signature_ok"])
        self.assertEqual(report[0]["request"]["Diagnostics"],
                         {"Format": "JSON", "Payload": RESTART_DIAGNOSTICS})
        wait_for(lambda: not os.path.exists(tracking))


if __name__ == "__main__":
    unittest.main()
